// One undo for a failed run, as it settles, and for the recovery at the next start: row by row,
// the same tree after either of them.
#include "journal.h"
#include "recovery.h"
#include "statedir.h"
#include "transaction.h"

#include "common.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What lies at the new target "n" when the undo begins.
enum Left { kNothing, kFile, kDirectory, kLink };

struct UndoCase {
  const char *what;
  const char *aLeft; // what the run left at "a", whose original is "old a"; null: nothing
  Left nLeft;
  bool nStays; // "n" is still there afterwards, as it was
};

const UndoCase kUndoCases[] = {
    {"a file replaced and another created", "new a", kFile, false},
    {"stopped before anything was written", nullptr, kNothing, false},
    {"a link where nothing was", "new a", kLink, false},
    // A directory is never what the run created at a target: it stays, and the undo ends.
    {"someone's directory where the run was to create a file", "new a", kDirectory, true},
};

void leave(const UndoCase &c, const std::string &outside) {
  if (c.aLeft) {
    ASSERT_TRUE(write_file("a", c.aLeft));
  }
  if (c.nLeft == kFile) {
    ASSERT_TRUE(write_file("n", "new n"));
  } else if (c.nLeft == kDirectory) {
    ASSERT_TRUE(write_file("n/theirs", "theirs"));
  } else if (c.nLeft == kLink) {
    ASSERT_EQ(0, symlink(outside.c_str(), "n"));
  }
}

TEST(Undo, AFailedRunAndTheRecoveryLeaveTheSameTree) {
  for (bool recovery : {false, true}) {
    for (const UndoCase &c : kUndoCases) {
      SCOPED_TRACE(std::string(recovery ? "recovery: " : "failed run: ") + c.what);
      TempDir install;
      TempDir outside;
      std::string kept = outside / "kept";
      ASSERT_TRUE(write_file(kept, "outside"));
      int child = run_test_in_child(
          [&] {
            LogCapture log;
            ASSERT_TRUE(write_file("a", "old a", 0640));
            if (recovery) {
              ASSERT_EQ(0, mkdir(kStateDir, 0755));
              ASSERT_TRUE(
                  write_file(kJournalPath, "qor-update journal 1\ndigest \nold a\nnew n\nend\n"));
              ASSERT_EQ(0, rename("a", "a.qor-backup"));
              leave(c, kept);
              RecoveryOutcome outcome;
              EXPECT_EQ(kResultOk, recover_installation(&outcome)) << log.text();
              EXPECT_EQ(kRecoveryRolledBack, outcome);
            } else {
              Transaction changes;
              changes.Plan("a");
              changes.Plan("n");
              ASSERT_EQ(kResultOk, changes.Begin());
              leave(c, kept);
              changes.StartSettling(kResultCannotWrite);
              changes.Settle("a", kResultCannotWrite);
              changes.Settle("n", kResultCannotWrite);
              changes.End(kResultCannotWrite);
            }
            EXPECT_EQ("old a", read_file("a"));
            EXPECT_EQ(0640, file_mode("a"));
            EXPECT_FALSE(path_exists("a.qor-backup"));
            EXPECT_FALSE(path_exists(kStateDir)) << log.text();
            struct stat st;
            EXPECT_EQ(c.nStays, lstat("n", &st) == 0);
            if (c.nStays) {
              EXPECT_EQ("theirs", read_file("n/theirs"));
            }
          },
          install.path());
      EXPECT_EQ(0, child);
      EXPECT_EQ("outside", read_file(kept));
    }
  }
}

} // namespace
