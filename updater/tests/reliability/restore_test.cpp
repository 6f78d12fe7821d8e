// A rollback under a full disk (here a file-size limit, EFBIG) must still give the file back its
// old bytes and mode: the backup takes its place by a rename, which needs no room. A copy alone
// left the file cut short at the limit. And where the rename of a backup fails, a failed run and
// the recovery at the next start alike copy the backup into its place.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "backup.h"
#include "common.h"
#include "fileutils.h"
#include "journal.h"
#include "recovery.h"
#include "statedir.h"
#include "testutil.h"
#include "undo.h"

extern "C" {
int __real_rename(const char *from, const char *to);
int __real_renameat(int fromDir, const char *from, int toDir, const char *to);
}

namespace {

// While set, every rename of a backup back to its file fails as on a file system that refuses it.
bool sFailBackupRenames = false;

bool refused(const char *from) {
  size_t length = strlen(from);
  size_t suffix = strlen(kBackupSuffix);
  return sFailBackupRenames && length > suffix &&
         strcmp(from + length - suffix, kBackupSuffix) == 0;
}

} // namespace

extern "C" int __wrap_rename(const char *from, const char *to) {
  if (refused(from)) {
    errno = EIO;
    return -1;
  }
  return __real_rename(from, to);
}

extern "C" int __wrap_renameat(int fromDir, const char *from, int toDir, const char *to) {
  if (refused(from)) {
    errno = EIO;
    return -1;
  }
  return __real_renameat(fromDir, from, toDir, to);
}

namespace {

TEST(Restore, ACopyThatCannotBeWrittenRenamesTheBackupInPlace) {
  TempDir dir;
  std::string old(64 * 1024, 'o');
  for (size_t i = 0; i < old.size(); i += 97)
    old[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file(dir / "lib.so.qor-backup", old, 0640));
  ASSERT_TRUE(write_file(dir / "lib.so", "the failed update's smaller file", 0755));

  int child = run_test_in_child(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16 * 1024, 16 * 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        BackupSet made; // the backup is this run's own
        made.Insert("lib.so");
        backup_finish("lib.so", kResultCannotWrite, &made);
      },
      dir.path());
  EXPECT_EQ(child, 0);

  std::string restored = read_file(dir / "lib.so");
  EXPECT_EQ(restored.size(), old.size());
  EXPECT_TRUE(restored == old);
  EXPECT_EQ(file_mode(dir / "lib.so"), 0640);
  EXPECT_FALSE(path_exists(dir / "lib.so.qor-backup"));
}

TEST(Restore, ABackupThatCannotBeRenamedBackIsCopiedAfterAFailedRunAndInTheRecovery) {
  struct {
    const char *name;
    bool recovery; // else the failed run's settling
    const char *line;
  } cases[] = {
      {"failed run", false, "backup_finish: restored d/lib.so by copying its backup\n"},
      {"recovery", true, "recovery: restored d/lib.so by copying its backup\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int child = run_test_in_child(
        [&] {
          LogCapture log;
          ASSERT_EQ(0, mkdir("d", 0755));
          ASSERT_TRUE(write_file("d/lib.so.qor-backup", "the old library", 0640));
          ASSERT_TRUE(write_file("d/lib.so", "what the interrupted update wrote", 0755));
          sFailBackupRenames = true;
          if (c.recovery) {
            ASSERT_EQ(0, mkdir(kStateDir, 0755));
            ASSERT_TRUE(write_file(kJournalPath, "qor-update journal 1\nold d/lib.so\nend\n"));
            RecoveryOutcome outcome;
            EXPECT_EQ(kResultOk, recover_installation(&outcome));
            EXPECT_EQ(kRecoveryRolledBack, outcome);
            EXPECT_FALSE(path_exists(kStateDir));
          } else {
            BackupSet made;
            made.Insert("d/lib.so");
            backup_finish("d/lib.so", kResultCannotWrite, &made);
          }
          sFailBackupRenames = false;
          EXPECT_NE(std::string::npos, log.text().find(c.line)) << log.text();
        },
        dir.path());
    EXPECT_EQ(child, 0);
    EXPECT_EQ("the old library", read_file(dir / "d/lib.so"));
    EXPECT_EQ(file_mode(dir / "d/lib.so"), 0640);
    EXPECT_FALSE(path_exists(dir / "d/lib.so.qor-backup"));
  }
}

} // namespace
