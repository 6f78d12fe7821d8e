// One update's changes as a whole, driven directly: the journal on disk before the first change,
// the backups, the commit, and the settling of a run that succeeds or fails.
#include "transaction.h"

#include "appliedrecord.h"
#include "common.h"
#include "journal.h"
#include "statedir.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The journal that the plan of "a" (there before) and "sub/n" (new) is written as.
const char kJournal[] = "qor-update journal 1\n"
                        "digest 0123abcd\n"
                        "dir sub\n"
                        "old a\n"
                        "new sub/n\n"
                        "end\n";

// Plans "a" and "sub/n", begins, and writes both as an action's Execute would.
void begin_and_write(Transaction *changes) {
  changes->SetDigest("0123abcd");
  changes->Plan("a");
  changes->Plan("sub/n");
  changes->Plan("a"); // a path given again is planned once
  ASSERT_EQ(kResultOk, changes->Begin());
  EXPECT_EQ(kJournal, read_file(kJournalPath));
  EXPECT_FALSE(path_exists("a"));
  EXPECT_EQ("old a", read_file(backup_name(std::string("a"))));
  ASSERT_EQ(0, mkdir("sub", 0755));
  ASSERT_TRUE(write_file("a", "new a"));
  ASSERT_TRUE(write_file("sub/n", "new n"));
}

struct EndCase {
  const char *what;
  int status;
  const char *aAfter;   // content of "a" afterwards
  bool newAfter;        // "sub/n" (and "sub") stay
  bool appliedRecorded; // the digest is in the state directory's applied record
  bool committed;       // "committed" was appended before the end
};

const EndCase kEndCases[] = {
    {"a committed update keeps the new files and drops the backups", kResultOk, "new a", true, true,
     true},
    {"a failed update puts the original back and removes what it created", kResultCannotWrite,
     "old a", false, false, false},
    {"a failure after the commit was tried is rolled back all the same", kResultCannotWrite,
     "old a", false, false, true},
};

TEST(Transaction, SettlesEveryTargetByTheOutcome) {
  for (const EndCase &c : kEndCases) {
    SCOPED_TRACE(c.what);
    TempDir install;
    TempDir update;
    int child = run_test_in_child(
        [&] {
          gSourcePath = update.path().c_str();
          LogCapture log;
          ASSERT_TRUE(write_file("a", "old a"));
          Transaction changes;
          begin_and_write(&changes);
          if (c.committed) {
            ASSERT_EQ(kResultOk, changes.Commit());
            EXPECT_EQ(std::string(kJournal) + "committed\n", read_file(kJournalPath));
          }
          changes.StartSettling(c.status);
          // A failure settles without the "committed" line, so that a cut rollback is undone.
          if (c.status != kResultOk) {
            EXPECT_EQ(kJournal, read_file(kJournalPath));
          }
          changes.Settle("a", c.status);
          changes.Settle("sub/n", c.status);
          changes.End(c.status);
          EXPECT_EQ(c.aAfter, read_file("a"));
          EXPECT_FALSE(path_exists("a.qor-backup"));
          EXPECT_EQ(c.newAfter, path_exists("sub/n"));
          EXPECT_EQ(c.newAfter, path_exists("sub"));
          // The state directory holds the applied record, or goes.
          EXPECT_EQ(c.appliedRecorded, path_exists(kStateDir)) << log.text();
          EXPECT_EQ(c.appliedRecorded, read_applied_digest() == "0123abcd");
        },
        install.path());
    EXPECT_EQ(0, child);
  }
}

TEST(Transaction, KeepsTheSettledJournalForTheCaller) {
  TempDir install;
  int child = run_test_in_child(
      [&] {
        ASSERT_TRUE(write_file("a", "old a"));
        Transaction changes;
        changes.KeepJournal();
        begin_and_write(&changes);
        ASSERT_EQ(kResultOk, changes.Commit());
        changes.StartSettling(kResultOk);
        changes.Settle("a", kResultOk);
        changes.Settle("sub/n", kResultOk);
        changes.End(kResultOk);
        EXPECT_TRUE(changes.JournalKept());
        EXPECT_TRUE(path_exists(kJournalPath));
        EXPECT_FALSE(path_exists("a.qor-backup"));
        EXPECT_EQ(kResultOk, journal_remove());
        EXPECT_EQ(std::set<std::string>{"applied"}, dir_entries(kStateDir));
      },
      install.path());
  EXPECT_EQ(0, child);
}

struct RefusalCase {
  const char *what;
  const char *target;
  int result;
  const char *logLine;
};

const RefusalCase kRefusals[] = {
    {"a directory cannot be replaced by a file", "d", kResultCannotRead,
     "backup_create: a directory is in the way: d\n"},
    {"the updater's own state is never a target", ".qor-update/journal", kResultCannotWrite,
     "refusing the updater's own state: .qor-update/journal\n"},
};

TEST(Transaction, RefusesATargetItCannotProtectBeforeAnyChange) {
  for (const RefusalCase &c : kRefusals) {
    SCOPED_TRACE(c.what);
    TempDir install;
    int child = run_test_in_child(
        [&] {
          LogCapture log;
          ASSERT_TRUE(write_file("a", "old a"));
          ASSERT_EQ(0, mkdir("d", 0755));
          Transaction changes;
          changes.Plan("a");
          changes.Plan(c.target);
          EXPECT_EQ(c.result, changes.Begin());
          EXPECT_EQ(c.logLine, log.text());
          EXPECT_EQ("old a", read_file("a"));
          EXPECT_FALSE(path_exists("a.qor-backup"));
          EXPECT_FALSE(path_exists(kJournalPath));
        },
        install.path());
    EXPECT_EQ(0, child);
  }
}

TEST(Transaction, RemovesAStaleBackupBeforeTheJournalTrustsTheName) {
  TempDir install;
  int child = run_test_in_child(
      [&] {
        ASSERT_TRUE(write_file("a", "old a"));
        ASSERT_TRUE(write_file("a.qor-backup", "someone else's"));
        Transaction changes;
        changes.Plan("a");
        ASSERT_EQ(kResultOk, changes.Begin());
        EXPECT_EQ("old a", read_file("a.qor-backup"));
        ASSERT_TRUE(write_file("a", "new a"));
        changes.StartSettling(kResultCannotWrite);
        changes.Settle("a", kResultCannotWrite);
        changes.End(kResultCannotWrite);
        EXPECT_EQ("old a", read_file("a"));
        EXPECT_FALSE(path_exists("a.qor-backup"));
      },
      install.path());
  EXPECT_EQ(0, child);
}

} // namespace
