// The order in which backups, replaced files and the installation reach the disk, and what
// happens when flushing or reading fails. The test program is linked with the system calls
// below wrapped (-Wl,--wrap=...), so each call of the updater code is recorded and can be made
// to fail.
#include "actions.h"
#include "archivereader.h"
#include "common.h"
#include "fileutils.h"
#include "installfixture.h"
#include "kobwriter.h"
#include "testutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
int __real_fsync(int fd);
int __real_syncfs(int fd);
int __real_remove(const char *path);
ssize_t __real_read(int fd, void *buf, size_t count);
}

namespace {

std::vector<std::string> sEvents;
bool sRecording = false;
int sFailFsyncOn = -1; // fail the n-th fsync (counted from 0), -1 for never
bool sFailSyncfs = false;
int sFailReadOn = -1; // fail the n-th read of a file
int sFsyncCount = 0;
int sReadCount = 0;

std::string fd_path(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0)
    return "?";
  target[n] = '\0';
  // Paths are shown relative to the working directory, the installation.
  char cwd[PATH_MAX];
  std::string t = target;
  if (getcwd(cwd, sizeof(cwd))) {
    std::string prefix = std::string(cwd) + "/";
    if (t == cwd)
      return ".";
    if (t.compare(0, prefix.size(), prefix) == 0)
      return t.substr(prefix.size());
  }
  return t;
}

void reset() {
  sEvents.clear();
  sRecording = true;
  sFailFsyncOn = -1;
  sFailSyncfs = false;
  sFailReadOn = -1;
  sFsyncCount = 0;
  sReadCount = 0;
}

size_t position(const std::string &event) {
  auto it = std::find(sEvents.begin(), sEvents.end(), event);
  EXPECT_NE(sEvents.end(), it) << "no event " << event;
  return static_cast<size_t>(it - sEvents.begin());
}

} // namespace

extern "C" int __wrap_fsync(int fd) {
  if (!sRecording)
    return __real_fsync(fd);
  sEvents.push_back("fsync " + fd_path(fd));
  if (sFsyncCount++ == sFailFsyncOn) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_syncfs(int fd) {
  if (!sRecording)
    return __real_syncfs(fd);
  sEvents.push_back("syncfs " + fd_path(fd));
  if (sFailSyncfs) {
    errno = EIO;
    return -1;
  }
  return __real_syncfs(fd);
}

extern "C" int __wrap_remove(const char *path) {
  if (sRecording)
    sEvents.push_back(std::string("remove ") + path);
  return __real_remove(path);
}

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count) {
  if (sRecording && sReadCount++ == sFailReadOn) {
    errno = EIO;
    return -1;
  }
  return __real_read(fd, buf, count);
}

namespace {

using Durability = InstallFixture;

TEST_F(Durability, BackupReachesTheDiskBeforeTheOriginalIsRemoved) {
  mKob.AddItem("lib/x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("lib/x", "old x"));
    ASSERT_TRUE(write_file("gone", "old gone"));
    reset();
    EXPECT_EQ(0, run_update(archive, "add \"lib/x\"\nremove \"gone\"\n"));
    sRecording = false;
    // Each backup and its directory entry are flushed before the file it protects goes.
    EXPECT_LT(position("fsync lib/x.qor-backup"), position("remove lib/x"));
    EXPECT_LT(position("fsync lib"), position("remove lib/x"));
    EXPECT_LT(position("fsync gone.qor-backup"), position("remove gone"));
    EXPECT_LT(position("fsync ."), position("remove gone"));
    // The new files are flushed before Finish removes the backups.
    EXPECT_LT(position("remove gone"), position("syncfs ."));
    EXPECT_LT(position("syncfs ."), position("remove lib/x.qor-backup"));
    EXPECT_LT(position("syncfs ."), position("remove gone.qor-backup"));
  });
}

TEST_F(Durability, ARestoredFileReachesTheDiskBeforeItsBackupIsRemoved) {
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("x", "old x"));
    reset();
    EXPECT_EQ(6, run_update(archive, "add \"x\"\nadd \"missing\"\n"));
    sRecording = false;
    EXPECT_EQ("old x", read_file("x"));
    // The fsync of x that comes after the backup was made is the restore's.
    auto restore = std::find(sEvents.begin() + position("remove x"), sEvents.end(), "fsync x");
    ASSERT_NE(sEvents.end(), restore);
    EXPECT_LT(static_cast<size_t>(restore - sEvents.begin()), position("remove x.qor-backup"));
  });
}

TEST_F(Durability, ARestoredFileIsInItsDirectoryOnDiskBeforeItsBackupIsRemoved) {
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("sub/gone", "old gone"));
    reset();
    EXPECT_EQ(6, run_update(archive, "remove \"sub/gone\"\nadd \"missing\"\n"));
    sRecording = false;
    EXPECT_EQ("old gone", read_file("sub/gone"));
    // After the removal, the restore flushes the re-created file and then its directory.
    auto restore =
        std::find(sEvents.begin() + position("remove sub/gone"), sEvents.end(), "fsync sub/gone");
    ASSERT_NE(sEvents.end(), restore);
    auto dir = std::find(restore, sEvents.end(), "fsync sub");
    ASSERT_NE(sEvents.end(), dir);
    EXPECT_LT(static_cast<size_t>(dir - sEvents.begin()), position("remove sub/gone.qor-backup"));
  });
  InInstall([&] {
    ASSERT_TRUE(write_file("sub/gone", "old gone"));
    LogCapture log;
    reset();
    sFailFsyncOn = 3; // the backup, its directory, the restored file, then its directory
    EXPECT_EQ(6, run_update(archive, "remove \"sub/gone\"\nadd \"missing\"\n"));
    sRecording = false;
    EXPECT_NE(std::string::npos, log.text().find("backup_finish: failed to sync: 5\n"));
    EXPECT_EQ("old gone", read_file("sub/gone"));
    EXPECT_FALSE(path_exists("sub/gone.qor-backup"));
  });
}

TEST_F(Durability, ABackupThatCannotBeFlushedStopsTheUpdate) {
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("x", "old x"));
    LogCapture log;
    reset();
    sFailFsyncOn = 0;
    EXPECT_EQ(7, run_update(archive, "add \"x\"\n"));
    sRecording = false;
    EXPECT_NE(std::string::npos, log.text().find("copy_file: failed to sync: 5\n"));
    EXPECT_EQ("old x", read_file("x"));
    EXPECT_FALSE(path_exists("x.qor-backup"));
  });
}

TEST_F(Durability, AFailedFlushOfTheInstallationRollsBack) {
  mKob.AddItem("x", 0644, "new x");
  mKob.AddItem("y", 0644, "new y");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("x", "old x"));
    LogCapture log;
    reset();
    sFailSyncfs = true;
    EXPECT_EQ(7, run_update(archive, "add \"x\"\nadd \"y\"\n"));
    sRecording = false;
    EXPECT_NE(std::string::npos, log.text().find("sync failed: 5\n"));
    EXPECT_EQ("old x", read_file("x"));
    EXPECT_EQ("new y", read_file("y")); // new, without a backup
    EXPECT_FALSE(path_exists("x.qor-backup"));
  });
}

TEST_F(Durability, ABackupWhoseReadFailsPartWayIsRemoved) {
  InInstall([] {
    std::string content(3 * 8192, 'c');
    ASSERT_TRUE(write_file("big", content));
    ASSERT_TRUE(write_file("big.qor-backup", "left over"));
    LogCapture log;
    reset();
    sFailReadOn = 1; // the first chunk is copied, the second read fails
    EXPECT_EQ(6, backup_create("big"));
    sRecording = false;
    EXPECT_EQ("copy_file: failed to read: 5\n", log.text());
    EXPECT_FALSE(path_exists("big.qor-backup"));
    // Nothing can be restored over the intact file.
    backup_finish("big", 7);
    EXPECT_TRUE(content == read_file("big"));
  });
}

} // namespace
