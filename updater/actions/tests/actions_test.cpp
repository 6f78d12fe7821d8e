#include "actions.h"

#include "archivereader.h"
#include "backup.h"
#include "common.h"
#include "fileutils.h"
#include "installfixture.h"
#include "kobwriter.h"
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names in dir (not recursive) that end in ".qor-backup".
std::vector<std::string> backups(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 11 && name.compare(name.size() - 11, 11, ".qor-backup") == 0)
        out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

const char kSkip[] = "file cannot be removed because it does not exist; skipping\n";

using Actions = InstallFixture;

TEST_F(Actions, RemovingAMissingFileIsNoFailure) {
  std::string archive = Archive();
  InInstall([&] {
    LogCapture log;
    EXPECT_EQ(0, run_update(archive, "remove \"gone\"\n"));
    EXPECT_EQ(std::string("PREPARE REMOVE gone\n") + kSkip +
                  "EXECUTE REMOVE gone\nFINISH REMOVE gone\n",
              log.text());
    EXPECT_TRUE(backups(".").empty());
  });
}

TEST_F(Actions, AFileGoneBetweenPrepareAndExecuteIsSkipped) {
  InInstall([] {
    ASSERT_TRUE(write_file("f", "x"));
    char line[] = "\"f\"";
    RemoveFile action;
    ASSERT_EQ(0, action.Parse(line));
    LogCapture log;
    EXPECT_EQ(0, action.Prepare());
    EXPECT_EQ("PREPARE REMOVE f\n", log.text());
    ASSERT_EQ(0, unlink("f"));
    log.clear();
    EXPECT_EQ(0, action.Execute());
    EXPECT_EQ(std::string("EXECUTE REMOVE f\n") + kSkip, log.text());
    log.clear();
    action.Finish(0);
    EXPECT_EQ("FINISH REMOVE f\n", log.text());
    EXPECT_FALSE(path_exists("f.qor-backup"));
  });
}

TEST_F(Actions, RemoveAndAddOnSuccessLeaveNoBackups) {
  mKob.AddItem("a", 0755, "new a");
  mKob.AddItem("sub/new", 0600, "brand new");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("a", "old a", 0644));
    ASSERT_TRUE(write_file("b", "old b"));
    // A reader of the old file keeps its old bytes: the new file takes another inode.
    int oldFd = open("a", O_RDONLY);
    ASSERT_GE(oldFd, 0);
    LogCapture log;
    EXPECT_EQ(0, run_update(archive, "add \"a\"\nremove \"b\"\nadd \"sub/new\"\n"));
    EXPECT_EQ("PREPARE ADD a\nPREPARE REMOVE b\nPREPARE ADD sub/new\n"
              "EXECUTE ADD a\nEXECUTE REMOVE b\nEXECUTE ADD sub/new\n"
              "FINISH ADD a\nFINISH REMOVE b\nFINISH ADD sub/new\n",
              log.text());
    EXPECT_EQ("new a", read_file("a"));
    EXPECT_EQ(0755, file_mode("a")); // the entry's mode, on a new file in place of the old
    char buf[16] = {};
    EXPECT_EQ(5, pread(oldFd, buf, sizeof(buf), 0));
    EXPECT_STREQ("old a", buf);
    close(oldFd);
    EXPECT_FALSE(path_exists("b"));
    EXPECT_EQ("brand new", read_file("sub/new"));
    EXPECT_EQ(0600, file_mode("sub/new"));
    EXPECT_EQ(0755, file_mode("sub"));
    EXPECT_TRUE(backups(".").empty());
    EXPECT_TRUE(backups("sub").empty());
  });
}

TEST_F(Actions, RollbackRestoresChangedFilesAndRemovesNewOnes) {
  mKob.AddItem("a", 0755, "new a");
  mKob.AddItem("c/d", 0644, "new c/d");
  std::string archive = Archive();
  InInstall([&] {
    std::string oldA;
    for (int i = 0; i < 30000; i++)
      oldA.push_back(static_cast<char>(i % 251));
    ASSERT_TRUE(write_file("a", oldA, 0640));
    ASSERT_TRUE(write_file("b", "old b", 0600));
    LogCapture log;
    // The last add has no archive entry: it fails in Execute, after the others changed files.
    EXPECT_EQ(6, run_update(archive, "add \"a\"\nremove \"b\"\nadd \"c/d\"\nadd \"missing\"\n"));
    EXPECT_EQ("PREPARE ADD a\nPREPARE REMOVE b\nPREPARE ADD c/d\nPREPARE ADD missing\n"
              "EXECUTE ADD a\nEXECUTE REMOVE b\nEXECUTE ADD c/d\nEXECUTE ADD missing\n"
              "cannot extract missing: no such item in the archive\n"
              "### execution failed\n"
              "FINISH ADD a\nFINISH REMOVE b\nFINISH ADD c/d\nFINISH ADD missing\n",
              log.text());
    EXPECT_TRUE(oldA == read_file("a"));
    EXPECT_EQ(0640, file_mode("a"));
    EXPECT_EQ("old b", read_file("b"));
    EXPECT_EQ(0600, file_mode("b"));
    // The new file goes, and so does the directory the update made for it: the old tree.
    EXPECT_FALSE(path_exists("c/d"));
    EXPECT_FALSE(path_exists("c"));
    EXPECT_FALSE(path_exists("missing"));
    EXPECT_TRUE(backups(".").empty());
  });
}

// An item's setuid, setgid and sticky bits are dropped, on a new file and in place of an old
// one; a setuid file that an add replaced and a rollback restored comes back without its bit.
TEST_F(Actions, AddTakesOnlyThePermissionBitsOfTheItemsMode) {
  mKob.AddItem("setuid", 04755, "new setuid");
  mKob.AddItem("setgid", 02755, "new setgid");
  mKob.AddItem("sticky", 01644, "new sticky");
  mKob.AddItem("over", 04711, "new over");
  std::string archive = Archive();
  const std::string manifest = "add \"setuid\"\nadd \"setgid\"\nadd \"sticky\"\nadd \"over\"\n";
  InInstall([&] {
    ASSERT_TRUE(write_file("over", "old over", 0644));
    EXPECT_EQ(0, run_update(archive, manifest));
    EXPECT_EQ(0755, file_mode("setuid"));
    EXPECT_EQ(0755, file_mode("setgid"));
    EXPECT_EQ(0644, file_mode("sticky"));
    EXPECT_EQ("new over", read_file("over"));
    EXPECT_EQ(0711, file_mode("over"));
  });
  InInstall([&] {
    ASSERT_TRUE(write_file("over", "old over", 04755));
    EXPECT_EQ(6, run_update(archive, manifest + "add \"missing\"\n"));
    EXPECT_EQ("old over", read_file("over"));
    EXPECT_EQ(04755, file_mode("over")); // the old file itself is back, as it was
    EXPECT_TRUE(backups(".").empty());
  });
}

TEST_F(Actions, AddOverAReadOnlyFileAndBackAgain) {
  mKob.AddItem("ro", 0644, "replacement");
  std::string archive = Archive();
  ASSERT_TRUE(give_to_nobody(mInstall.path()));
  ASSERT_TRUE(give_to_nobody(mUpdate.path()));
  InInstall([&] {
    ASSERT_TRUE(become_unprivileged());
    ASSERT_TRUE(write_file("ro", "read-only original", 0444));
    EXPECT_EQ(0, run_update(archive, "add \"ro\"\n"));
    EXPECT_EQ("replacement", read_file("ro"));
    EXPECT_EQ(0644, file_mode("ro"));

    ASSERT_TRUE(write_file("ro", "read-only original", 0444));
    EXPECT_EQ(6, run_update(archive, "add \"ro\"\nadd \"missing\"\n"));
    EXPECT_EQ("read-only original", read_file("ro"));
    EXPECT_EQ(0444, file_mode("ro"));
    EXPECT_TRUE(backups(".").empty());
  });
}

TEST_F(Actions, AddWithoutAnArchiveEntryRestoresTheTarget) {
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("lib/x", "kept", 0755));
    LogCapture log;
    EXPECT_EQ(6, run_update(archive, "add \"lib/x\"\n"));
    EXPECT_EQ(
        "PREPARE ADD lib/x\nEXECUTE ADD lib/x\ncannot extract lib/x: no such item in the archive\n"
        "### execution failed\nFINISH ADD lib/x\n",
        log.text());
    EXPECT_EQ("kept", read_file("lib/x"));
    EXPECT_EQ(0755, file_mode("lib/x"));
    EXPECT_TRUE(backups("lib").empty());
  });
}

TEST_F(Actions, ANewFileCutShortIsRemovedAfterTheFailedUpdate) {
  // Three 100000-byte blocks; the stream is cut in the third.
  std::string content;
  for (unsigned i = 0; i < 300000; i++)
    content.push_back(static_cast<char>('a' + (i * 7919u) % 26));
  std::string stream = bz2_stream(content, 1);
  mKob.AddRawItem("part", 0644, stream.substr(0, stream.size() - 100));
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("other", "old other"));
    EXPECT_EQ(8, run_update(archive, "add \"part\"\n"));
    EXPECT_FALSE(path_exists("part"));
    EXPECT_EQ("old other", read_file("other"));
  });
}

TEST_F(Actions, RemoveInADirectoryThatIsNotWritableFailsPrepare) {
  mKob.AddItem("a", 0644, "new a");
  std::string archive = Archive();
  ASSERT_TRUE(give_to_nobody(mInstall.path()));
  ASSERT_TRUE(give_to_nobody(mUpdate.path()));
  InInstall([&] {
    // Root may write any directory: the check only means something for an ordinary user.
    ASSERT_TRUE(become_unprivileged());
    ASSERT_TRUE(write_file("a", "old a"));
    ASSERT_TRUE(write_file("locked/f", "f"));
    ASSERT_EQ(0, chmod("locked", 0555));
    LogCapture log;
    EXPECT_EQ(7, run_update(archive, "add \"a\"\nremove \"locked/f\"\n"));
    EXPECT_EQ("PREPARE ADD a\nPREPARE REMOVE locked/f\naccess failed: 13\n"
              "errno 13: Permission denied\n",
              log.text());
    EXPECT_EQ("old a", read_file("a")); // nothing was touched
    EXPECT_EQ("f", read_file("locked/f"));

    // A file at the top of the installation: "." is tested.
    ASSERT_TRUE(write_file("top", "t"));
    ASSERT_EQ(0, chmod(".", 0555));
    log.clear();
    EXPECT_EQ(7, run_update(archive, "remove \"top\"\n"));
    EXPECT_EQ("PREPARE REMOVE top\naccess failed: 13\nerrno 13: Permission denied\n", log.text());
    EXPECT_TRUE(path_exists("top"));
    chmod(".", 0755);
  });
}

TEST_F(Actions, AddIfRunsOnlyWithItsGuard) {
  mKob.AddItem("t", 0644, "t content");
  mKob.AddItem("guard", 0644, "made by the update");
  std::string archive = Archive();
  InInstall([&] {
    LogCapture log;
    EXPECT_EQ(0, run_update(archive, "add-if \"noguard\" \"t\"\n"));
    EXPECT_EQ("", log.text()); // nothing in any phase
    EXPECT_FALSE(path_exists("t"));

    ASSERT_TRUE(write_file("present", "p"));
    EXPECT_EQ(0, run_update(archive, "add-if \"present\" \"t\"\n"));
    EXPECT_EQ("PREPARE ADD t\nEXECUTE ADD t\nFINISH ADD t\n", log.text());
    EXPECT_EQ("t content", read_file("t"));
  });
}

TEST_F(Actions, APathThatCannotBeExaminedFailsTheUpdateAndIsNamed) {
  std::string archive = Archive();
  InInstall([&] {
    // A loop of links: access gives ELOOP, neither "there" nor "missing".
    ASSERT_EQ(0, symlink("loop", "loop"));
    LogCapture log;
    EXPECT_EQ(6, run_update(archive, "add-if \"loop\" \"t\"\n"));
    EXPECT_EQ(
        "file_exists: failed to examine: loop,40\nerrno 40: Too many levels of symbolic links\n",
        log.text());
    log.clear();
    EXPECT_EQ(6, run_update(archive, "remove \"loop/x\"\n"));
    EXPECT_EQ("PREPARE REMOVE loop/x\nfile_exists: failed to examine: loop/x,40\n"
              "errno 40: Too many levels of symbolic links\n",
              log.text());
  });
}

TEST_F(Actions, AGuardMadeByAnEarlierActionDoesNotCount) {
  mKob.AddItem("t", 0644, "t content");
  mKob.AddItem("guard", 0644, "made by the update");
  std::string archive = Archive();
  InInstall([&] {
    EXPECT_EQ(0, run_update(archive, "add \"guard\"\nadd-if \"guard\" \"t\"\n"));
    EXPECT_TRUE(path_exists("guard"));
    EXPECT_FALSE(path_exists("t"));
  });
}

TEST_F(Actions, ALeftoverBackupIsNeverRestored) {
  mKob.AddItem("a", 0644, "new a");
  mKob.AddItem("z", 0644, "new z");
  std::string archive = Archive();
  InInstall([&] {
    // Backups from some earlier run: z's action never runs, y is no target at all.
    ASSERT_TRUE(write_file("z", "current z"));
    ASSERT_TRUE(write_file("z.qor-backup", "earlier z"));
    ASSERT_TRUE(write_file("y", "current y"));
    ASSERT_TRUE(write_file("y.qor-backup", "earlier y"));
    EXPECT_EQ(6, run_update(archive, "add \"a\"\nadd \"missing\"\nadd \"z\"\n"));
    EXPECT_EQ("current z", read_file("z"));
    EXPECT_EQ("current y", read_file("y"));
    EXPECT_EQ("earlier y", read_file("y.qor-backup")); // not this run's: left alone
    EXPECT_FALSE(path_exists("a"));                    // a new file goes with the failed update
  });
}

TEST_F(Actions, TwoActionsOnOneFileRollBackToTheOriginal) {
  mKob.AddItem("a", 0755, "first new a");
  mKob.AddItem("b", 0644, "new b");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("a", "original a", 0640));
    // The second add of a must not back up the first add's result over the original's backup.
    EXPECT_EQ(6, run_update(archive, "add \"a\"\nadd \"b\"\nadd \"a\"\nremove \"a\"\n"
                                     "add \"missing\"\n"));
    EXPECT_EQ("original a", read_file("a"));
    EXPECT_EQ(0640, file_mode("a"));
    EXPECT_TRUE(backups(".").empty());
  });
  InInstall([&] {
    // On success the last action's result stands and no backup is left.
    EXPECT_EQ(0, run_update(archive, "add \"a\"\nremove \"a\"\nadd \"a\"\n"));
    EXPECT_EQ("first new a", read_file("a"));
    EXPECT_TRUE(backups(".").empty());
  });
}

} // namespace

namespace {

// What an action logs and gives when its Execute step fails; the file it was working on is
// left as it was.
struct ExecuteFailure {
  const char *what;
  const char *manifest;
  int result;
  const char *log;
};

void PrintTo(const ExecuteFailure &c, std::ostream *os) { *os << c.what; }

std::string failure_name(const ::testing::TestParamInfo<ExecuteFailure> &info) {
  return info.param.what;
}

// The target is a directory: a file cannot take its place, and the update stops before any
// change.
class BackupFailure : public ::testing::TestWithParam<ExecuteFailure> {};

TEST_P(BackupFailure, StopsTheUpdateAndLeavesTheTarget) {
  const ExecuteFailure &c = GetParam();
  TempDir install;
  TempDir update;
  KobWriter kob;
  kob.AddItem("d", 0644, "a file in place of the directory");
  ASSERT_TRUE(kob.Write(update / "update.kob"));
  ASSERT_TRUE(write_file(install / "d/inside", "kept"));
  std::string archive = update / "update.kob";
  EXPECT_EQ(0, run_test_in_child(
                   [&] {
                     LogCapture log;
                     EXPECT_EQ(c.result, run_update(archive, c.manifest));
                     EXPECT_EQ(c.log, log.text());
                     EXPECT_EQ("kept", read_file("d/inside"));
                     EXPECT_TRUE(backups(".").empty());
                   },
                   install.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFailure,
    ::testing::Values(ExecuteFailure{"remove", "remove \"d\"\n", 6,
                                     "PREPARE REMOVE d\n"
                                     "backup_create: a directory is in the way: d\n"
                                     "### execution failed\nFINISH REMOVE d\n"},
                      ExecuteFailure{"add", "add \"d\"\n", 6,
                                     "PREPARE ADD d\n"
                                     "backup_create: a directory is in the way: d\n"
                                     "### execution failed\nFINISH ADD d\n"}),
    failure_name);

// The target may be read but not moved aside by the unprivileged updater: it belongs to root and
// lies in a sticky directory that everybody may write. The update stops before any change.
class RemoveFailure : public ::testing::TestWithParam<ExecuteFailure> {};

TEST_P(RemoveFailure, StopsTheUpdateAndLeavesTheTarget) {
  const ExecuteFailure &c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own a file that the unprivileged updater may not remove";
  TempDir install;
  TempDir update;
  KobWriter kob;
  kob.AddItem("s/f", 0644, "new f");
  ASSERT_TRUE(kob.Write(update / "update.kob"));
  ASSERT_TRUE(write_file(install / "s/f", "root's f", 0644));
  ASSERT_EQ(0, chmod((install / "s").c_str(), 01777));
  ASSERT_TRUE(give_to_nobody(install.path()));
  ASSERT_TRUE(give_to_nobody(update.path()));
  std::string archive = update / "update.kob";
  EXPECT_EQ(0, run_test_in_child(
                   [&] {
                     ASSERT_TRUE(become_unprivileged());
                     LogCapture log;
                     EXPECT_EQ(c.result, run_update(archive, c.manifest));
                     EXPECT_EQ(c.log, log.text());
                     EXPECT_EQ("root's f", read_file("s/f"));
                   },
                   install.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveFailure,
    ::testing::Values(ExecuteFailure{"remove", "remove \"s/f\"\n", 7,
                                     "PREPARE REMOVE s/f\n"
                                     "backup_create: failed to rename: s/f,1\n"
                                     "errno 1: Operation not permitted\n"
                                     "### execution failed\nFINISH REMOVE s/f\n"},
                      ExecuteFailure{"add", "add \"s/f\"\n", 7,
                                     "PREPARE ADD s/f\n"
                                     "backup_create: failed to rename: s/f,1\n"
                                     "errno 1: Operation not permitted\n"
                                     "### execution failed\nFINISH ADD s/f\n"}),
    failure_name);

} // namespace
