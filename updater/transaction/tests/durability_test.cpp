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
#include "patchwriter.h"
#include "recovery.h"
#include "signedupdate.h"
#include "sigwriter.h"
#include "statedir.h"
#include "testutil.h"
#include "update.h"
#include "workerthreads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
int __real_fsync(int fd);
int __real_syncfs(int fd);
int __real_remove(const char *path);
int __real_rename(const char *from, const char *to);
int __real_unlink(const char *path);
int __real_renameat(int fromDir, const char *from, int toDir, const char *to);
int __real_unlinkat(int dir, const char *path, int flags);
void __real_sync(void);
ssize_t __real_read(int fd, void *buf, size_t count);
}

namespace {

std::vector<std::string> sEvents;
// The calls come from several threads where the updater shares out its work.
std::mutex sEventsLock;
std::set<pid_t> sRenamingThreads; // the threads that renamed
bool sRecording = false;
int sFailFsyncOn = -1;              // fail the n-th fsync (counted from 0), -1 for never
const char *sFailFsyncOf = nullptr; // fail the fsyncs of this path instead
int sFailFsyncOfSkip = 0;           // after letting this many of them pass
int sFailSyncfsOn = -1;             // fail the n-th syncfs (counted from 0), -1 for never
bool sFailSyncfs = false;           // fail every syncfs
const char *sProbe = nullptr;       // a syncfs event tells whether this path exists
int sFailReadOn = -1;               // fail the n-th read of a file
// A rename (or renameat) from this path fails; then the fsyncs of its target fail too, so that
// no copy can stand in for the rename.
const char *sFailRenameFrom = nullptr;
std::string sFailedRenameTo;
int sFsyncCount = 0;
int sSyncfsCount = 0;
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

void record(const std::string &event) {
  std::lock_guard<std::mutex> hold(sEventsLock);
  sEvents.push_back(event);
}

void reset() {
  sEvents.clear();
  sRenamingThreads.clear();
  sRecording = true;
  sFailFsyncOn = -1;
  sFailSyncfs = false;
  sFailSyncfsOn = -1;
  sProbe = nullptr;
  sFailFsyncOf = nullptr;
  sFailFsyncOfSkip = 0;
  sFailReadOn = -1;
  sFailRenameFrom = nullptr;
  sFailedRenameTo.clear();
  sFsyncCount = 0;
  sSyncfsCount = 0;
  sReadCount = 0;
}

// The place of the first event from `from` on that equals event.
size_t position(const std::string &event, size_t from = 0) {
  auto it = std::find(sEvents.begin() + static_cast<long>(from), sEvents.end(), event);
  EXPECT_NE(sEvents.end(), it) << "no event " << event;
  return static_cast<size_t>(it - sEvents.begin());
}

// The path of name in the directory open at dir, relative to the installation.
std::string at_path(int dir, const char *name) {
  if (dir == AT_FDCWD || name[0] == '/')
    return name;
  std::string base = fd_path(dir);
  return base == "." ? name : base + "/" + name;
}

// Whether a rename from the path from is to fail; then to's fsyncs fail as well.
bool failing_rename(const std::string &from, const std::string &to) {
  if (sRecording) {
    std::lock_guard<std::mutex> hold(sEventsLock);
    sRenamingThreads.insert(gettid());
  }
  if (!sRecording || !sFailRenameFrom || from != sFailRenameFrom)
    return false;
  std::lock_guard<std::mutex> hold(sEventsLock);
  sFailedRenameTo = to;
  errno = EIO;
  return true;
}

std::string all_events() {
  std::string text;
  for (const std::string &event : sEvents)
    text += event + "\n";
  return text;
}

} // namespace

extern "C" int __wrap_fsync(int fd) {
  if (!sRecording)
    return __real_fsync(fd);
  std::string path = fd_path(fd);
  record("fsync " + path);
  bool chosen = (sFailFsyncOf && path == sFailFsyncOf && sFailFsyncOfSkip-- == 0) ||
                (!sFailedRenameTo.empty() && path == sFailedRenameTo);
  if (sFsyncCount++ == sFailFsyncOn || chosen) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_syncfs(int fd) {
  if (!sRecording)
    return __real_syncfs(fd);
  // With a probe, the event tells the probe's state instead of the directory: a syncfs through
  // any directory flushes the whole file system.
  if (sProbe)
    record(std::string("syncfs ") + (access(sProbe, F_OK) == 0 ? "with " : "without ") + sProbe);
  else
    record("syncfs " + fd_path(fd));
  if (sFailSyncfs || sSyncfsCount++ == sFailSyncfsOn) {
    errno = EIO;
    return -1;
  }
  return __real_syncfs(fd);
}

extern "C" int __wrap_remove(const char *path) {
  if (sRecording)
    record(std::string("remove ") + path);
  return __real_remove(path);
}

extern "C" int __wrap_rename(const char *from, const char *to) {
  if (sRecording)
    record(std::string("rename ") + from + " " + to);
  return failing_rename(from, to) ? -1 : __real_rename(from, to);
}

extern "C" int __wrap_renameat(int fromDir, const char *from, int toDir, const char *to) {
  std::string source = at_path(fromDir, from), target = at_path(toDir, to);
  if (sRecording)
    record("rename " + source + " " + target);
  return failing_rename(source, target) ? -1 : __real_renameat(fromDir, from, toDir, to);
}

extern "C" int __wrap_unlinkat(int dir, const char *path, int flags) {
  if (sRecording)
    record(std::string(flags & AT_REMOVEDIR ? "rmdir " : "unlink ") + at_path(dir, path));
  return __real_unlinkat(dir, path, flags);
}

extern "C" int __wrap_unlink(const char *path) {
  if (sRecording)
    record(std::string("unlink ") + path);
  return __real_unlink(path);
}

extern "C" void __wrap_sync(void) {
  if (sRecording)
    record("sync");
  __real_sync();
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

TEST_F(Durability, TheJournalAndTheBackupsReachTheDiskBeforeAnyChange) {
  mKob.AddItem("lib/x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("lib/x", "old x"));
    ASSERT_TRUE(write_file("gone", "old gone"));
    reset();
    sProbe = "lib/x";
    EXPECT_EQ(0, run_update(archive, "add \"lib/x\"\nremove \"gone\"\n"));
    sRecording = false;
    SCOPED_TRACE(all_events());
    // The whole plan is on disk, file and directory, before the first original moves. It is
    // written aside and renamed in place, so that no journal in force is ever cut short.
    size_t journal = position("fsync .qor-update/journal.new");
    size_t renamed = position("rename .qor-update/journal.new .qor-update/journal");
    EXPECT_LT(journal, renamed);
    EXPECT_LT(renamed, position("fsync .qor-update"));
    EXPECT_LT(position("fsync .qor-update"), position("rename lib/x lib/x.qor-backup"));
    EXPECT_LT(position("fsync .qor-update"), position("rename gone gone.qor-backup"));
    // The backups are made by renaming and flushed before the new file is there.
    size_t backups = position("syncfs without lib/x");
    EXPECT_LT(position("rename lib/x lib/x.qor-backup"), backups);
    EXPECT_LT(position("rename gone gone.qor-backup"), backups);
    // The new file is flushed, then the journal says "committed", then the backups go.
    size_t flushed = position("syncfs with lib/x", backups);
    size_t commit = position("fsync .qor-update/journal", journal + 1);
    EXPECT_LT(flushed, commit);
    EXPECT_LT(commit, position("unlink lib/x.qor-backup"));
    EXPECT_LT(commit, position("unlink gone.qor-backup"));
    // The journal goes last, after the deletions are flushed.
    size_t end = position("unlink .qor-update/journal");
    EXPECT_LT(position("unlink gone.qor-backup"), end);
    EXPECT_LT(position("syncfs with lib/x", commit), end);
    EXPECT_FALSE(path_exists(".qor-update"));
  });
}

// Many backups are made on several threads: each still after the journal is on disk and before
// the flush that precedes any new file; when one rename fails, the first failure is told once
// and every backup made, before it or after, is put back.
TEST_F(Durability, ManyBackupsMadeAtOnceKeepTheOrderAndAllGoBackAfterAFailure) {
  const int kFiles = 100;
  std::string manifest;
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f/" + std::to_string(100 + i);
    mKob.AddItem(name, 0644, "new " + name);
    manifest += "add \"" + name + "\"\n";
  }
  std::string archive = Archive();
  for (const char *failing : {static_cast<const char *>(nullptr), "f/150"}) {
    SCOPED_TRACE(failing ? failing : "no failure");
    InInstall([&] {
      for (int i = 0; i < kFiles; i++) {
        std::string name = "f/" + std::to_string(100 + i);
        ASSERT_TRUE(write_file(name, "old " + name));
      }
      LogCapture log;
      reset();
      sFailRenameFrom = failing;
      int rv = run_update(archive, manifest);
      sRecording = false;
      SCOPED_TRACE(all_events());
      if (core_count() > 1) {
        EXPECT_GT(sRenamingThreads.size(), 1u);
      }
      size_t journal = position("fsync .qor-update");
      size_t flush = journal;
      while (flush < sEvents.size() && sEvents[flush].compare(0, 7, "syncfs ") != 0)
        flush++;
      if (!failing) {
        EXPECT_EQ(0, rv) << log.text();
        size_t commit = position("fsync .qor-update/journal", flush);
        for (int i = 0; i < kFiles; i++) {
          std::string name = "f/" + std::to_string(100 + i);
          size_t renamed = position("rename " + name + " " + name + ".qor-backup");
          EXPECT_LT(journal, renamed) << name;
          EXPECT_LT(renamed, flush) << name;
          EXPECT_LT(commit, position("unlink " + name + ".qor-backup")) << name;
          EXPECT_EQ("new " + name, read_file(name));
        }
      } else {
        EXPECT_EQ(7, rv);
        std::string told = "backup_create: failed to rename: f/150," + std::to_string(EIO) +
                           "\nerrno " + std::to_string(EIO) + ": " + strerror(EIO) + "\n";
        size_t at = log.text().find(told);
        EXPECT_NE(std::string::npos, at) << log.text();
        EXPECT_EQ(std::string::npos, log.text().find("backup_create", at + 1)) << log.text();
        for (int i = 0; i < kFiles; i++) {
          std::string name = "f/" + std::to_string(100 + i);
          EXPECT_EQ("old " + name, read_file(name));
          EXPECT_FALSE(path_exists(name + ".qor-backup"));
        }
      }
      EXPECT_FALSE(path_exists(".qor-update/journal"));
    });
  }
}

TEST_F(Durability, AFileSystemWithoutAReadableDirectoryIsFlushedWhole) {
  // The new file's directory can be written and searched but not opened for reading, so no
  // descriptor names its file system for syncfs: everything is flushed before the commit.
  mKob.AddItem("d/x", 0644, "new x");
  std::string archive = Archive();
  ASSERT_TRUE(give_to_nobody(mInstall.path()));
  ASSERT_TRUE(give_to_nobody(mUpdate.path()));
  InInstall([&] {
    ASSERT_TRUE(become_unprivileged());
    ASSERT_EQ(0, mkdir("d", 0755));
    ASSERT_EQ(0, chmod("d", 0311));
    reset();
    EXPECT_EQ(0, run_update(archive, "add \"d/x\"\n"));
    sRecording = false;
    SCOPED_TRACE(all_events());
    size_t journal = position("fsync .qor-update/journal.new");
    size_t commit = position("fsync .qor-update/journal", journal + 1);
    size_t flushed = position("sync");
    EXPECT_LT(journal, flushed);
    EXPECT_LT(flushed, commit);
    chmod("d", 0755);
    EXPECT_EQ("new x", read_file("d/x"));
  });
}

TEST_F(Durability, ARestoredFileIsOnDiskBeforeTheJournalGoes) {
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("x", "old x"));
    ASSERT_TRUE(write_file("sub/gone", "old gone"));
    reset();
    EXPECT_EQ(6, run_update(archive, "add \"x\"\nremove \"sub/gone\"\nadd \"missing\"\n"));
    sRecording = false;
    SCOPED_TRACE(all_events());
    EXPECT_EQ("old x", read_file("x"));
    EXPECT_EQ("old gone", read_file("sub/gone"));
    // Each backup is renamed back, and the tree flushed, before the journal that could restore
    // it is removed.
    size_t end = position("unlink .qor-update/journal");
    size_t x = position("rename x.qor-backup x");
    size_t gone = position("rename sub/gone.qor-backup sub/gone");
    size_t flush = position("syncfs .", std::max(x, gone));
    EXPECT_LT(flush, end);
    EXPECT_FALSE(path_exists(".qor-update"));
  });
}

// A flush or journal write that fails stops the update with 7 and gives back the old tree.
struct FlushFailure {
  const char *what;
  const char *fsyncOf; // the fsync of this path fails, null for none
  int fsyncSkip;       // after this many of them passed
  int syncfsOn;        // the n-th syncfs fails, -1 for none
  const char *logged;
};

TEST_F(Durability, AFailedFlushGivesBackTheOldTree) {
  const FlushFailure cases[] = {
      {"the journal's data", ".qor-update/journal.new", 0, -1,
       "journal: cannot write .qor-update/journal.new: 5\n"},
      {"the journal's directory", ".qor-update", 0, -1, "journal: cannot flush .qor-update: 5\n"},
      {"the backups", nullptr, 0, 0, "sync failed: 5\n"},
      {"the new files", nullptr, 0, 1, "sync failed: 5\n"},
      {"the commit", ".qor-update/journal", 0, -1,
       "journal: cannot write .qor-update/journal: 5\n"},
  };
  mKob.AddItem("x", 0644, "new x");
  mKob.AddItem("y", 0644, "new y");
  std::string archive = Archive();
  for (const FlushFailure &c : cases) {
    InInstall([&] {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(write_file("x", "old x"));
      LogCapture log;
      reset();
      sFailFsyncOf = c.fsyncOf;
      sFailFsyncOfSkip = c.fsyncSkip;
      sFailSyncfsOn = c.syncfsOn;
      EXPECT_EQ(7, run_update(archive, "add \"x\"\nadd \"y\"\n"));
      sRecording = false;
      EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
      EXPECT_EQ("old x", read_file("x"));
      EXPECT_FALSE(path_exists("y")); // new, and gone again with the failed update
      EXPECT_FALSE(path_exists("x.qor-backup"));
      EXPECT_FALSE(path_exists(".qor-update"));
    });
  }
}

TEST_F(Durability, AReadThatFailsWhileAPatchSourceLoadsChangesNothing) {
  std::string old(size_t(3) << 20, 'c'); // loaded a megabyte at a time
  mKob.AddItem("p", 0644, make_patch(old, old + "more"));
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("big", old));
    ASSERT_TRUE(write_file("x", "old x"));
    LogCapture log;
    reset();
    sFailReadOn = 1; // the first chunk of the source comes in, the second read fails
    EXPECT_EQ(6, run_update(archive, "add \"x\"\npatch \"p\" \"big\"\n"));
    sRecording = false;
    EXPECT_NE(std::string::npos, log.text().find("LoadSourceFile failed\n")) << log.text();
    EXPECT_TRUE(old == read_file("big"));
    EXPECT_EQ("old x", read_file("x"));
    EXPECT_FALSE(path_exists(".qor-update"));
  });
}

// A journal an interrupted run left in the installation; the tree as that run left it.
void plant_journal(const char *journal) {
  ASSERT_EQ(0, mkdir(kStateDir, 0755));
  ASSERT_TRUE(write_file(".qor-update/journal", journal));
  ASSERT_TRUE(write_file("sub/a", "new a"));
  ASSERT_TRUE(write_file("sub/a.qor-backup", "old a"));
  ASSERT_TRUE(write_file("sub/n", "new n"));
}

const char kUndone[] = "qor-update journal 1\ndigest \nold sub/a\nnew sub/n\nend\n";

TEST_F(Durability, ARecoveryFlushesWhatItChangedBeforeTheJournalGoes) {
  struct Case {
    const char *what;
    const char *journal;
    std::vector<std::string> changes; // each reaches the disk before the journal goes
    const char *a;                    // sub/a afterwards
  };
  const Case cases[] = {
      {"undone", kUndone, {"rename sub/a.qor-backup sub/a", "unlink sub/n"}, "old a"},
      {"completed",
       "qor-update journal 1\ndigest 00ff\nold sub/a\nnew sub/n\nend\ncommitted\n",
       {"unlink sub/a.qor-backup"},
       "new a"},
  };
  for (const Case &c : cases) {
    InInstall([&] {
      SCOPED_TRACE(c.what);
      plant_journal(c.journal);
      LogCapture log;
      reset();
      RecoveryOutcome outcome;
      EXPECT_EQ(0, recover_installation(&outcome)) << log.text();
      sRecording = false;
      SCOPED_TRACE(all_events());
      EXPECT_EQ(c.a, read_file("sub/a"));
      EXPECT_FALSE(path_exists("sub/a.qor-backup"));
      size_t end = position("unlink .qor-update/journal");
      size_t last = 0;
      for (const std::string &change : c.changes)
        last = std::max(last, position(change));
      // The directory holding the changed entries is flushed after the last of them.
      EXPECT_LT(position("fsync sub", last), end);
    });
  }
}

TEST_F(Durability, TheAppliedRecordIsOnDiskBeforeTheJournalGoes) {
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  // After an update, and after a recovery that completes one.
  for (bool recovery : {false, true}) {
    InInstall([&] {
      SCOPED_TRACE(recovery ? "a recovery" : "an update");
      LogCapture log;
      if (recovery) {
        // The update before left its record; this installation's comes from the journal.
        ASSERT_EQ(0, unlink(".qor-update/applied"));
        ASSERT_EQ(0, rmdir(kStateDir));
        plant_journal("qor-update journal 1\ndigest 00ff\nold sub/a\nend\ncommitted\n");
        reset();
        RecoveryOutcome outcome;
        EXPECT_EQ(0, recover_installation(&outcome)) << log.text();
      } else {
        reset();
        ASSERT_EQ(0, gArchiveReader.Open(archive.c_str()));
        UpdateRun run;
        run.mChanges.SetDigest("00ff");
        std::string manifest = "add \"x\"\n";
        EXPECT_EQ(0, ApplyManifest(&manifest[0], &run)) << log.text();
        gArchiveReader.Close();
      }
      sRecording = false;
      SCOPED_TRACE(all_events());
      EXPECT_EQ("00ff\n", read_file(".qor-update/applied"));
      size_t data = position("fsync .qor-update/applied.part");
      size_t renamed = position("rename .qor-update/applied.part .qor-update/applied");
      EXPECT_LT(data, renamed);
      EXPECT_LT(position("fsync .qor-update", renamed), position("unlink .qor-update/journal"));
    });
  }
}

TEST_F(Durability, TheSeqRecordIsOnDiskBeforeTheUpdateChangesAnything) {
  TestSigningKey key(0x1122334455667788ull);
  TempDir keys;
  ASSERT_TRUE(write_file(keys / "update-keys.pub", key.PublicKeyFile()));
  mKob.AddItem("update.manifest", 0644, "add \"x\"\n");
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  ASSERT_TRUE(write_file(archive + ".minisig", key.Sign(read_file(archive), "seq=3")));
  InInstall([&] {
    ASSERT_TRUE(write_file("x", "old x"));
    LogCapture log;
    SignatureGate gate;
    ASSERT_EQ(
        0, gate.Check((keys / "update-keys.pub").c_str(), archive.c_str(), mUpdate.path().c_str()))
        << log.text();
    reset();
    ASSERT_EQ(0, gate.RecordSeq()) << log.text();
    sRecording = false;
    SCOPED_TRACE(all_events());
    EXPECT_EQ(0u, read_file(".qor-update/seq").find("seq=3\n"));
    // The new state directory's entry is flushed; the record's bytes before its name.
    position("fsync .");
    size_t data = position("fsync .qor-update/seq.part");
    size_t renamed = position("rename .qor-update/seq.part .qor-update/seq");
    EXPECT_LT(data, renamed);
    EXPECT_LT(renamed, position("fsync .qor-update", renamed));
  });
}

TEST_F(Durability, AJournalStaysWhileABackupCouldNotBePutBack) {
  mKob.AddItem("x", 0644, "new x");
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_TRUE(write_file("x", "old x"));
    LogCapture log;
    reset();
    sFailRenameFrom = "x.qor-backup"; // neither renamed back nor copied
    EXPECT_EQ(6, run_update(archive, "add \"x\"\nadd \"missing\"\n"));
    sRecording = false;
    EXPECT_NE(std::string::npos, log.text().find("backup_finish: failed to restore: x,5\n"))
        << log.text();
    EXPECT_NE(std::string::npos,
              log.text().find("journal: kept for the recovery at the next start\n"));
    EXPECT_EQ("old x", read_file("x.qor-backup"));
    EXPECT_TRUE(path_exists(".qor-update/journal"));
    // The next start puts it back.
    RecoveryOutcome outcome;
    EXPECT_EQ(0, recover_installation(&outcome)) << log.text();
    EXPECT_EQ("old x", read_file("x"));
    EXPECT_FALSE(path_exists(".qor-update"));
  });
}

TEST_F(Durability, ARecoveryThatCannotPutABackupBackKeepsTheJournal) {
  InInstall([&] {
    plant_journal(kUndone);
    LogCapture log;
    reset();
    sFailRenameFrom = "sub/a.qor-backup";
    RecoveryOutcome outcome;
    EXPECT_EQ(kResultCannotWrite, recover_installation(&outcome));
    sRecording = false;
    EXPECT_NE(std::string::npos, log.text().find("recovery: cannot restore sub/a: 5\n"))
        << log.text();
    EXPECT_EQ("old a", read_file("sub/a.qor-backup"));
    EXPECT_EQ(kUndone, read_file(".qor-update/journal"));
    // Once the rename works, the next start finishes the rollback.
    EXPECT_EQ(0, recover_installation(&outcome)) << log.text();
    EXPECT_EQ("old a", read_file("sub/a"));
    EXPECT_FALSE(path_exists("sub/n"));
    EXPECT_FALSE(path_exists(".qor-update"));
  });
}

} // namespace
