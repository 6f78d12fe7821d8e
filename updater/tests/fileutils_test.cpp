#include "fileutils.h"

#include "common.h"
#include "testutil.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every test works with relative paths in a fresh directory, in a child of its own.
class FileUtils : public ::testing::Test {
protected:
  void InDir(const std::function<void()> &body) {
    EXPECT_EQ(0, run_test_in_child(body, mDir.path()));
  }
  TempDir mDir;
};

TEST_F(FileUtils, WritePermissionAddsOnlyTheOwnerBit) {
  InDir([] {
    ensure_write_permissions("missing"); // nothing to do, nothing created
    EXPECT_FALSE(path_exists("missing"));
    struct {
      mode_t before, after;
    } cases[] = {{0444, 0644}, {0555, 0755}, {0600, 0600}, {0400, 0600}, {0000, 0200}};
    for (auto c : cases) {
      ASSERT_TRUE(write_file("f", "x", c.before));
      ensure_write_permissions("f");
      EXPECT_EQ(static_cast<int>(c.after), file_mode("f")) << std::oct << c.before;
    }
  });
}

TEST_F(FileUtils, EnsureOpenMakesAReadOnlyFileWritable) {
  InDir([] {
    ASSERT_TRUE(write_file("status", "an older, longer text", 0444));
    int fd = ensure_open("status", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "new", 3));
    close(fd);
    EXPECT_EQ("new", read_file("status"));
    EXPECT_EQ(0644, file_mode("status")); // the mode argument only matters on creation
    fd = ensure_open("created", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(0644, file_mode("created"));
    EXPECT_EQ(-1, ensure_open("no/dir/file", O_WRONLY | O_CREAT, 0644));
  });
}

TEST_F(FileUtils, RemoveLogsWhatItCouldNotRemove) {
  InDir([] {
    LogCapture log;
    ASSERT_TRUE(write_file("ro", "x", 0444));
    EXPECT_EQ(0, ensure_remove("ro"));
    EXPECT_FALSE(path_exists("ro"));
    ASSERT_EQ(0, mkdir("emptydir", 0755));
    EXPECT_EQ(0, ensure_remove("emptydir"));
    EXPECT_EQ("", log.text());
    EXPECT_EQ(-1, ensure_remove("never.qor-backup"));
    EXPECT_EQ("remove failed: -1,2 (never.qor-backup)\n", log.text());
  });
}

TEST_F(FileUtils, ParentDirsAreCreatedOutermostFirst) {
  InDir([] {
    EXPECT_EQ(0, ensure_parent_dir("plain"));
    EXPECT_FALSE(path_exists("plain"));
    EXPECT_EQ(0, ensure_parent_dir("a/b/c"));
    EXPECT_EQ(0755, file_mode("a"));
    EXPECT_EQ(0755, file_mode("a/b"));
    EXPECT_FALSE(path_exists("a/b/c"));
    EXPECT_EQ(0, ensure_parent_dir("a/b/c")); // they exist now
    umask(077);
    EXPECT_EQ(0, ensure_parent_dir("p/q/r"));
    EXPECT_EQ(0700, file_mode("p"));
    EXPECT_EQ(0700, file_mode("p/q"));
    // An existing entry of the name is accepted, whatever it is; below a file nothing can be
    // created.
    ASSERT_TRUE(write_file("file", "x"));
    EXPECT_EQ(7, ensure_parent_dir("file/sub/x"));
    // An absolute path reaches the empty first component.
    EXPECT_EQ(7, ensure_parent_dir("/abs/x"));
  });
}

TEST_F(FileUtils, ParentDirsOfAPathTooLongForItsBufferFail) {
  InDir([] {
    LogCapture log;
    std::string longPath = "top/" + std::string(1100, 'x');
    EXPECT_EQ(7, ensure_parent_dir(longPath.c_str()));
    EXPECT_FALSE(path_exists("top"));
    // Refused whole, and said so: a silent 7 from an add would leave nothing to go by.
    EXPECT_EQ("ensure_parent_dir: path too long: " + longPath + "\n", log.text());
    // Without a '/' there is nothing to create, whatever the length.
    log.clear();
    EXPECT_EQ(0, ensure_parent_dir(std::string(1100, 'y').c_str()));
    EXPECT_EQ("", log.text());
  });
}

TEST_F(FileUtils, CopyKeepsBytesAndGivesNewFilesTheSourceMode) {
  InDir([] {
    std::string content;
    for (int i = 0; i < 20000; i++)
      content.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(write_file("src", content, 0755));
    EXPECT_EQ(0, copy_file("src", "deep/dir/dst"));
    EXPECT_TRUE(content == read_file("deep/dir/dst"));
    EXPECT_EQ(0755, file_mode("deep/dir/dst"));

    ASSERT_TRUE(write_file("shared", "s", 0666));
    EXPECT_EQ(0, copy_file("shared", "shared.copy"));
    EXPECT_EQ(0644, file_mode("shared.copy")); // less the umask

    ASSERT_TRUE(write_file("empty", "", 0644));
    EXPECT_EQ(0, copy_file("empty", "empty.copy"));
    bool ok;
    EXPECT_EQ("", read_file("empty.copy", &ok));
    EXPECT_TRUE(ok);
  });
}

// Copies, backups and restored files take only the permission bits of the source's mode: a
// setuid, setgid or sticky bit never comes along.
TEST_F(FileUtils, OnlyThePermissionBitsAreCopied) {
  InDir([] {
    const struct {
      mode_t source, copied;
    } cases[] = {{04755, 0755}, {02750, 0750}, {01644, 0644}, {06711, 0711}};
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << std::oct << c.source);
      // Names of their own per case: a file is backed up once per run.
      ASSERT_EQ(0, mkdir(std::to_string(c.source).c_str(), 0755));
      ASSERT_EQ(0, chdir(std::to_string(c.source).c_str()));
      ASSERT_TRUE(write_file("src", "s", c.source));
      ASSERT_EQ(static_cast<int>(c.source), file_mode("src"));
      EXPECT_EQ(0, copy_file("src", "copy"));
      EXPECT_EQ(static_cast<int>(c.copied), file_mode("copy"));

      EXPECT_EQ(0, backup_create("src"));
      EXPECT_EQ(static_cast<int>(c.copied), file_mode("src.qor-backup"));

      // Restored in place from a backup that carries the bits, and as a file that was removed.
      ASSERT_TRUE(write_file("in-place", "changed", 0600));
      ASSERT_TRUE(write_file("in-place.qor-backup", "old", c.source));
      backup_finish("in-place", 7);
      EXPECT_EQ("old", read_file("in-place"));
      EXPECT_EQ(static_cast<int>(c.copied), file_mode("in-place"));
      ASSERT_TRUE(write_file("removed.qor-backup", "old", c.source));
      backup_finish("removed", 7);
      EXPECT_EQ("old", read_file("removed"));
      EXPECT_EQ(static_cast<int>(c.copied), file_mode("removed"));
      ASSERT_EQ(0, chdir(".."));
    }
  });
}

TEST_F(FileUtils, CopyOntoAReadOnlyDestinationRewritesItInPlace) {
  ASSERT_TRUE(give_to_nobody(mDir.path()));
  InDir([] {
    // The owner of a read-only file can only write it after the owner-write bit is added.
    ASSERT_TRUE(become_unprivileged());
    ASSERT_TRUE(write_file("src", "new", 0644));
    ASSERT_TRUE(write_file("dst", "old and longer", 0440));
    struct stat before;
    ASSERT_EQ(0, stat("dst", &before));
    EXPECT_EQ(0, copy_file("src", "dst"));
    EXPECT_EQ("new", read_file("dst"));
    EXPECT_EQ(0640, file_mode("dst"));
    struct stat after;
    ASSERT_EQ(0, stat("dst", &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
  });
}

TEST_F(FileUtils, CopyFailuresAndTheirLogLines) {
  InDir([] {
    LogCapture log;
    EXPECT_EQ(6, copy_file("missing", "dst"));
    EXPECT_EQ("copy_file: failed to open or stat: -1,missing,2\n", log.text());
    EXPECT_FALSE(path_exists("dst"));

    ASSERT_TRUE(write_file("src", "x"));
    ASSERT_EQ(0, mkdir("isdir", 0755));
    log.clear();
    EXPECT_EQ(7, copy_file("src", "isdir"));
    EXPECT_EQ("copy_file: failed to open: isdir," + std::to_string(EISDIR) + "\n", log.text());

    // A directory opens and examines fine but cannot be read.
    log.clear();
    EXPECT_EQ(6, copy_file("isdir", "fromdir"));
    EXPECT_EQ("copy_file: failed to read: " + std::to_string(EISDIR) + "\n", log.text());

    // No directory can be made for an absolute destination; nothing is logged for it.
    log.clear();
    EXPECT_EQ(7, copy_file("src", "/abs/dst"));
    EXPECT_EQ("", log.text());

    if (access("/dev/full", W_OK) == 0) {
      ASSERT_EQ(0, symlink("/dev/full", "full"));
      log.clear();
      EXPECT_EQ(7, copy_file("src", "full"));
      EXPECT_EQ("copy_file: failed to write: " + std::to_string(ENOSPC) + "\n", log.text());
    }
  });
}

TEST_F(FileUtils, BackupIsANamedCopyThatOverwritesAnOldOne) {
  InDir([] {
    ASSERT_TRUE(write_file("lib/x.so", "library", 0751));
    ASSERT_TRUE(write_file("lib/x.so.qor-backup", "left over from an earlier run, longer"));
    EXPECT_EQ(0, backup_create("lib/x.so"));
    EXPECT_EQ("library", read_file("lib/x.so.qor-backup"));
    EXPECT_EQ("library", read_file("lib/x.so"));
    ASSERT_TRUE(write_file("fresh", "f", 0751));
    EXPECT_EQ(0, backup_create("fresh"));
    EXPECT_EQ(0751, file_mode("fresh.qor-backup"));
  });
}

TEST_F(FileUtils, ABackupThatFailedPartWayIsRemoved) {
  InDir([] {
    LogCapture log;
    // The copy opens (and truncates) the backup, then fails to read: the backup must not stay
    // behind to be restored over the intact original later.
    ASSERT_EQ(0, mkdir("d", 0755));
    ASSERT_TRUE(write_file("d.qor-backup", "stale"));
    EXPECT_EQ(6, backup_create("d"));
    EXPECT_FALSE(path_exists("d.qor-backup"));
    EXPECT_EQ("copy_file: failed to read: " + std::to_string(EISDIR) + "\n", log.text());
    log.clear();
    backup_finish("d", 7);
    EXPECT_EQ("copy_file: failed to open or stat: -1,d.qor-backup,2\n", log.text());
    EXPECT_EQ(0755, file_mode("d"));
  });
}

TEST_F(FileUtils, BackupNamesAreNeverCutShort) {
  InDir([] {
    // Directories of 200 characters make paths close to the 1024-byte buffer.
    std::string dir;
    for (int i = 0; i < 5; i++) {
      dir += std::string(200, 'd' + i) + "/";
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    }
    // 1012 characters: the backup name takes exactly 1023.
    std::string fits = dir + std::string(1012 - dir.size(), 'f');
    ASSERT_TRUE(write_file(fits, "fits"));
    EXPECT_EQ(0, backup_create(fits.c_str()));
    EXPECT_EQ("fits", read_file(fits + ".qor-backup"));

    // One more character: the name would be cut, and a cut name can be another file.
    std::string tooLong = fits + "g";
    std::string cut = tooLong + ".qor-backu";
    ASSERT_TRUE(write_file(tooLong, "long"));
    ASSERT_TRUE(write_file(cut, "someone else's file"));
    LogCapture log;
    EXPECT_EQ(7, backup_create(tooLong.c_str()));
    EXPECT_EQ("backup_create: name too long: " + tooLong + "\n", log.text());
    EXPECT_EQ("someone else's file", read_file(cut));
    log.clear();
    backup_finish(tooLong.c_str(), 7);
    EXPECT_EQ("backup_finish: name too long: " + tooLong + "\n", log.text());
    EXPECT_EQ("long", read_file(tooLong));
    EXPECT_EQ("someone else's file", read_file(cut));
  });
}

TEST_F(FileUtils, FinishWithSuccessDropsTheBackup) {
  InDir([] {
    LogCapture log;
    ASSERT_TRUE(write_file("f", "new"));
    backup_finish("f", 0); // no backup: one line, nothing changes
    EXPECT_EQ("remove failed: -1,2 (f.qor-backup)\n", log.text());
    EXPECT_EQ("new", read_file("f"));
    ASSERT_TRUE(write_file("f.qor-backup", "old"));
    log.clear();
    backup_finish("f", 0);
    EXPECT_EQ("", log.text());
    EXPECT_FALSE(path_exists("f.qor-backup"));
    EXPECT_EQ("new", read_file("f"));
  });
}

TEST_F(FileUtils, FinishWithFailureRestoresFromTheBackup) {
  InDir([] {
    LogCapture log;
    ASSERT_TRUE(write_file("f", "untouched"));
    backup_finish("f", 7); // no backup: quiet failure, file left alone
    EXPECT_EQ("copy_file: failed to open or stat: -1,f.qor-backup,2\n", log.text());
    EXPECT_EQ("untouched", read_file("f"));

    // A changed file is rewritten in place and gets back the permission bits it had.
    ASSERT_TRUE(write_file("g", "changed, and longer than before", 0600));
    ASSERT_TRUE(write_file("g.qor-backup", "original", 0755));
    struct stat before;
    ASSERT_EQ(0, stat("g", &before));
    log.clear();
    backup_finish("g", 8);
    EXPECT_EQ("", log.text());
    EXPECT_EQ("original", read_file("g"));
    EXPECT_EQ(0755, file_mode("g"));
    struct stat after;
    ASSERT_EQ(0, stat("g", &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(path_exists("g.qor-backup"));

    // A removed file comes back with the backup's mode.
    ASSERT_TRUE(write_file("dir/x.qor-backup", "k", 0750));
    backup_finish("dir/x", 7);
    EXPECT_EQ("k", read_file("dir/x"));
    EXPECT_EQ(0750, file_mode("dir/x"));
    EXPECT_FALSE(path_exists("dir/x.qor-backup"));
  });
}

} // namespace
