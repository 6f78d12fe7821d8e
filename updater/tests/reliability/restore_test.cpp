// A rollback under a full disk (here a file-size limit, EFBIG) must still give the file back its
// old bytes and mode: the backup takes its place by a rename, which needs no room. A copy alone
// left the file cut short at the limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "backup.h"
#include "common.h"
#include "fileutils.h"
#include "testutil.h"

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

} // namespace
