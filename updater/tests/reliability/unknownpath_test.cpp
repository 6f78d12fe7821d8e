// A path whose existence cannot be told (here a loop of symbolic links, ELOOP; on a real disk an
// I/O error) must fail its action instead of counting as missing. Counted as missing, a guarded
// action was skipped, a file was left in place, or an existing file was overwritten without a
// backup, and each time the update still reported success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archivereader.h"
#include "common.h"
#include "kobwriter.h"
#include "manifest.h"
#include "testutil.h"

namespace {

struct Case {
  const char *manifest;
  int prepare; // result of the Prepare phase
  int execute; // result of the Execute phase when Prepare passed
};

const Case kCases[] = {
    {"add-if \"loop\" \"new.txt\"\n", kResultCannotRead, 0},
    {"patch-if \"loop\" \"p.patch\" \"t.txt\"\n", kResultCannotRead, 0},
    {"remove \"loop/x\"\n", kResultCannotRead, 0},
    {"add \"loop/x\"\n", kResultOk, kResultCannotRead},
};

TEST(UnknownPath, FailsTheActionInsteadOfCountingAsMissing) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.manifest);
    TempDir dir;
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    KobWriter kob;
    kob.AddItem("loop/x", 0644, "new bytes");
    ASSERT_TRUE(kob.Write(dir / "update.kob"));
    int child = run_test_in_child(
        [&] {
          gSourcePath = dir.path().c_str();
          ASSERT_EQ(gArchiveReader.Open((dir / "update.kob").c_str()), 0);
          std::vector<char> text(c.manifest, c.manifest + strlen(c.manifest) + 1);
          ActionList list;
          ASSERT_EQ(parse_manifest(text.data(), &list), 0);
          int rv = list.Prepare();
          EXPECT_EQ(rv, c.prepare);
          if (rv == kResultOk) {
            rv = list.Execute();
            EXPECT_EQ(rv, c.execute);
            list.Finish(rv);
          }
          gArchiveReader.Close();
        },
        dir.path());
    EXPECT_EQ(child, 0);
  }
}

} // namespace
