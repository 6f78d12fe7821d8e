#include "backup.h"
#include "fileutils.h"
#include "undo.h"

#include "common.h"
#include "testutil.h"

#include <cerrno>
#include <cstring>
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

TEST_F(FileUtils, NothingIsChmoddedOrWrittenThroughALink) {
  TempDir outside;
  std::string target = outside / "root-only";
  ASSERT_TRUE(write_file(target, "keep me", 0400));
  InDir([&] {
    ASSERT_EQ(0, symlink(target.c_str(), "l"));
    ensure_write_permissions("l");
    EXPECT_EQ(0400, file_mode(target));
    // A rollback's copy onto a link at the target fails, and the backup stays.
    ASSERT_TRUE(write_file("backup", "old bytes", 0644));
    EXPECT_NE(0, copy_file_with_mode("backup", "l"));
    EXPECT_EQ("keep me", read_file(target));
    EXPECT_EQ(0400, file_mode(target));
    EXPECT_EQ(0, ensure_remove("l"));
    EXPECT_FALSE(path_exists("l"));
    EXPECT_EQ(0400, file_mode(target));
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
    // The errno value as a number, and then the system's text for it.
    EXPECT_EQ("remove failed: -1,2 (never.qor-backup)\nerrno 2: No such file or directory\n",
              log.text());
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

// Copies take only the permission bits of the source's mode: a setuid, setgid or sticky bit
// never comes along. A backup, the file itself, keeps its mode.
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

      // A backup is the file itself, moved aside: a rollback gives it back exactly as it was.
      BackupSet made;
      EXPECT_EQ(0, backup_create("src", &made));
      EXPECT_EQ(static_cast<int>(c.source), file_mode("src.qor-backup"));
      ASSERT_TRUE(write_file("src", "changed", 0600));
      backup_finish("src", 7, &made);
      EXPECT_EQ("s", read_file("src"));
      EXPECT_EQ(static_cast<int>(c.source), file_mode("src"));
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
    EXPECT_EQ(
        "copy_file: failed to open or stat: -1,missing,2\nerrno 2: No such file or directory\n",
        log.text());
    EXPECT_FALSE(path_exists("dst"));

    ASSERT_TRUE(write_file("src", "x"));
    ASSERT_EQ(0, mkdir("isdir", 0755));
    log.clear();
    EXPECT_EQ(7, copy_file("src", "isdir"));
    EXPECT_EQ("copy_file: failed to open: isdir," + std::to_string(EISDIR) + "\nerrno " +
                  std::to_string(EISDIR) + ": " + strerror(EISDIR) + "\n",
              log.text());

    // A directory opens and examines fine, but a backup is a regular file: it is not read.
    log.clear();
    EXPECT_EQ(6, copy_file("isdir", "fromdir"));
    EXPECT_EQ("copy_file: not a regular file: isdir\n", log.text());

    // No directory can be made for an absolute destination: its empty first component.
    log.clear();
    EXPECT_EQ(7, copy_file("src", "/abs/dst"));
    EXPECT_EQ("cannot create : No such file or directory\n", log.text());

    // (Named directly: a link at the destination is never written through.)
    if (access("/dev/full", W_OK) == 0) {
      log.clear();
      EXPECT_EQ(7, copy_file("src", "/dev/full"));
      EXPECT_EQ("copy_file: failed to write: " + std::to_string(ENOSPC) + "\nerrno " +
                    std::to_string(ENOSPC) + ": " + strerror(ENOSPC) + "\n",
                log.text());
    }
  });
}

TEST_F(FileUtils, SmallFilesAreReadWholeWithinTheirLimit) {
  InDir([] {
    ASSERT_TRUE(write_file("empty", ""));
    ASSERT_TRUE(write_file("limit", std::string(16, 'a')));
    ASSERT_TRUE(write_file("over", std::string(17, 'b')));
    ASSERT_EQ(0, mkfifo("fifo", 0644));
    ASSERT_EQ(0, mkdir("dir", 0755));
    ASSERT_EQ(0, symlink("limit", "link"));
    struct {
      const char *path;
      int flags;
      SmallFileRead outcome;
      size_t size;
    } cases[] = {
        {"empty", 0, kSmallFileRead, 0},         {"limit", 0, kSmallFileRead, 16},
        {"link", 0, kSmallFileRead, 16},         {"over", 0, kSmallFileTooLarge, 0},
        {"fifo", 0, kSmallFileNotRegular, 0}, // refused at once, not waited on
        {"dir", 0, kSmallFileNotRegular, 0},     {"link", O_NOFOLLOW, kSmallFileUnreadable, 0},
        {"missing", 0, kSmallFileUnreadable, 0},
    };
    for (const auto &c : cases) {
      std::string text = "stale";
      EXPECT_EQ(c.outcome, read_small_file(c.path, 16, c.flags, &text)) << c.path;
      EXPECT_EQ(c.size, text.size()) << c.path;
      if (c.outcome == kSmallFileRead) {
        EXPECT_EQ(c.size ? std::string(16, 'a') : std::string(), text) << c.path;
      }
    }
    std::string text;
    EXPECT_EQ(kSmallFileUnreadable, read_small_file("missing", 16, 0, &text));
    EXPECT_EQ(ENOENT, errno); // the recovery tells a missing journal by it
  });
}

TEST_F(FileUtils, BackupIsTheOriginalRenamedOverAnOldOne) {
  InDir([] {
    ASSERT_TRUE(write_file("lib/x.so", "library", 0751));
    ASSERT_TRUE(write_file("lib/x.so.qor-backup", "left over from an earlier run, longer"));
    struct stat before;
    ASSERT_EQ(0, stat("lib/x.so", &before));
    BackupSet made;
    EXPECT_EQ(0, backup_create("lib/x.so", &made));
    EXPECT_TRUE(made.Contains("lib/x.so"));
    EXPECT_FALSE(path_exists("lib/x.so"));
    EXPECT_EQ("library", read_file("lib/x.so.qor-backup"));
    EXPECT_EQ(0751, file_mode("lib/x.so.qor-backup"));
    struct stat after;
    ASSERT_EQ(0, stat("lib/x.so.qor-backup", &after));
    EXPECT_EQ(before.st_ino, after.st_ino); // the file itself, not a copy
    // A second action on the same file keeps the first backup.
    ASSERT_TRUE(write_file("lib/x.so", "the first action's result"));
    EXPECT_EQ(0, backup_create("lib/x.so", &made));
    EXPECT_EQ("library", read_file("lib/x.so.qor-backup"));
    // A link is moved as the link, never followed.
    ASSERT_EQ(0, symlink("/nonexistent/elsewhere", "link"));
    EXPECT_EQ(0, backup_create("link", &made));
    char target[64] = {};
    EXPECT_GT(readlink("link.qor-backup", target, sizeof(target) - 1), 0);
    EXPECT_STREQ("/nonexistent/elsewhere", target);
  });
}

TEST_F(FileUtils, ABackupThatCannotBeMadeLeavesTheOriginal) {
  InDir([] {
    LogCapture log;
    EXPECT_EQ(7, backup_create("missing"));
    EXPECT_EQ("backup_create: failed to rename: missing," + std::to_string(ENOENT) + "\nerrno " +
                  std::to_string(ENOENT) + ": " + strerror(ENOENT) + "\n",
              log.text());
    EXPECT_FALSE(path_exists("missing.qor-backup"));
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

// What settling a backup does, by who made it and the update's result.
struct FinishCase {
  const char *what;
  bool ours;         // made by this run
  int status;        // the update's result
  const char *file;  // what the failed or successful update left at the path; null: nothing
  const char *after; // the path's content afterwards; null: nothing there
  bool backupStays;  // the backup is still there afterwards
};

TEST_F(FileUtils, FinishSettlesOnlyTheRunsOwnBackups) {
  const FinishCase cases[] = {
      {"success drops our backup", true, 0, "new", "new", false},
      {"failure renames our backup back over the new file", true, 7, "new", "old", false},
      {"failure puts our backup back where the file was removed", true, 8, nullptr, "old", false},
      {"a stale backup is never put over a file", false, 7, "current", "current", true},
      {"a stale backup is not deleted on success", false, 0, "current", "current", true},
  };
  for (const FinishCase &c : cases) {
    InDir([&] {
      SCOPED_TRACE(c.what);
      LogCapture log;
      ASSERT_TRUE(write_file("dir/f.qor-backup", "old", 0750));
      if (c.file) {
        ASSERT_TRUE(write_file("dir/f", c.file, 0600));
      }
      BackupSet made;
      if (c.ours)
        made.Insert("dir/f");
      backup_finish("dir/f", c.status, &made);
      EXPECT_FALSE(made.Contains("dir/f"));
      EXPECT_EQ("", log.text());
      if (c.after) {
        EXPECT_EQ(c.after, read_file("dir/f"));
        if (std::string(c.after) == "old") {
          EXPECT_EQ(0750, file_mode("dir/f")); // the backup's mode comes back with it
        }
      } else {
        EXPECT_FALSE(path_exists("dir/f"));
      }
      EXPECT_EQ(c.backupStays, path_exists("dir/f.qor-backup"));
    });
  }
}

} // namespace
