// Recovery at start from the journal an interrupted run left, one row per state of the journal
// and the tree, and the journal's own round trip.
#include "appliedrecord.h"
#include "journal.h"
#include "recovery.h"
#include "statedir.h"

#include "common.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The plan a run writes before its first change; the same journal once the run committed.
#define PLAN_LINES                                                                                 \
  "qor-update journal 1\n"                                                                         \
  "digest 0123abcd\n"                                                                              \
  "dir sub\n"                                                                                      \
  "dir sub/deep\n"                                                                                 \
  "old a\n"                                                                                        \
  "old b\n"                                                                                        \
  "new sub/deep/n\n"                                                                               \
  "new top\n"                                                                                      \
  "end\n"
// It ends at "end", so the plan is whole but uncommitted. Rows that use it expect a rollback to
// the backups.
const char kPlan[] = PLAN_LINES;
// The added last line is the only difference from kPlan, and it turns the expected outcome from
// rolled back to completed.
const char kCommitted[] = PLAN_LINES "committed\n";
#undef PLAN_LINES

// Rows are filled by position, so the field order matters. A null content means that the file is
// not created beforehand, or must be missing afterwards.
struct RecoveryCase {
  const char *what;
  const char *journal; // null: no journal
  RecoveryOutcome outcome;
  // The tree before recovery: a, b and top as (content or null); the backups of a and b.
  const char *a, *aBackup, *b, *bBackup, *n, *top;
  // Afterwards.
  const char *aAfter, *bAfter, *topAfter;
  // Stays false as well in rows where n is null, since "sub" is only made as the parent of
  // "sub/deep/n".
  bool subAfter;     // the created directory is still there
  bool appliedAfter; // the digest was recorded
};

// In the row interrupted among the backups, "a" is missing and its backup holds "A", while "b"
// still holds "B" and has no backup. Recovery must move the first back and leave the second alone,
// as an original without a backup was never touched. In the row with "../outside", the valid "old
// a" line before it is not acted on either: "a" keeps "new a" although a backup lies beside it.
const RecoveryCase kCases[] = {
    {"no journal: nothing to do", nullptr, kRecoveryNone, "A", nullptr, "B", nullptr, nullptr,
     nullptr, "A", "B", nullptr, false, false},
    {"a plan cut short changed nothing", "qor-update journal 1\ndigest 01\nold a\nold b\nne",
     kRecoveryNone, "A", "stale", "B", nullptr, nullptr, "mine", "A", "B", "mine", false, false},
    {"backups made, new files written: undone", kPlan, kRecoveryRolledBack, "new a", "A", "new b",
     "B", "n", "new top", "A", "B", nullptr, false, false},
    {"interrupted among the backups: undone", kPlan, kRecoveryRolledBack, nullptr, "A", "B",
     nullptr, nullptr, nullptr, "A", "B", nullptr, false, false},
    {"an original cut short at its place is put back whole", kPlan, kRecoveryRolledBack, "half",
     "A", nullptr, "B", nullptr, nullptr, "A", "B", nullptr, false, false},
    {"committed: finished", kCommitted, kRecoveryCompleted, "new a", "A", nullptr, "B", "n",
     "new top", "new a", nullptr, "new top", true, true},
    {"damaged: ignored, and no backup is trusted", "something else\nold a\nend\n", kRecoveryNone,
     "new a", "A", "B", nullptr, nullptr, nullptr, "new a", "B", nullptr, false, false},
    {"a path outside the installation: ignored whole",
     "qor-update journal 1\ndigest \nold a\nnew ../outside\nend\n", kRecoveryNone, "new a", "A",
     "B", nullptr, nullptr, nullptr, "new a", "B", nullptr, false, false},
};

// A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
// body goes on.
void put(const char *path, const char *content) {
  if (content) {
    ASSERT_TRUE(write_file(path, content));
  }
}

// The path goes into the failure message, because the line number is the same for every file
// checked through this helper.
void expect(const char *path, const char *content) {
  if (content) {
    EXPECT_EQ(content, read_file(path)) << path;
  } else {
    EXPECT_FALSE(path_exists(path)) << path;
  }
}

// Each row builds its tree in a fresh directory, runs recovery there in a child process, and
// compares the tree, the state directory and the applied digest with the row.
TEST(Recovery, BringsEachInterruptedStateBackToAWholeTree) {
  for (const RecoveryCase &c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir install;
    TempDir update;
    // A std::string must not be built from a null pointer. Whether a journal is written still
    // depends on c.journal, not on this text.
    std::string journal = c.journal ? c.journal : "";
    int child = run_test_in_child(
        [&] {
          gSourcePath = update.path().c_str();
          LogCapture log;
          // Without a journal the state directory is not made either, so that row also covers a
          // start where no update ever ran.
          if (c.journal) {
            ASSERT_EQ(0, mkdir(kStateDir, 0755));
            ASSERT_TRUE(write_file(kJournalPath, journal));
          }
          put("a", c.a);
          put("a.qor-backup", c.aBackup);
          put("b", c.b);
          put("b.qor-backup", c.bBackup);
          // Nothing here makes "sub/deep", so the setup relies on write_file to create missing
          // parent directories.
          put("sub/deep/n", c.n);
          put("top", c.top);
          RecoveryOutcome outcome;
          // The return value and the outcome tell different things: a damaged journal still gives
          // kResultOk, with kRecoveryNone as the outcome.
          EXPECT_EQ(kResultOk, recover_installation(&outcome)) << log.text();
          EXPECT_EQ(c.outcome, outcome) << log.text();
          expect("a", c.aAfter);
          expect("b", c.bAfter);
          expect("top", c.topAfter);
          // Rows that end in kRecoveryNone are exempt, because a journal that is not acted on
          // gives no right to touch a file of that name. The "stale" backup of the plan cut short
          // may therefore remain.
          EXPECT_FALSE(path_exists("a.qor-backup") && c.outcome != kRecoveryNone);
          // With the present rows this leaves out only the one without a journal. Ignored journals
          // are included, so they too must be removed and not read again at each start.
          if (c.outcome != kRecoveryNone || c.journal) {
            // The journal is gone; the state directory holds the applied record, or goes.
            EXPECT_EQ(c.appliedAfter ? std::set<std::string>{"applied"} : std::set<std::string>{},
                      dir_entries(kStateDir));
            // An empty set of entries would not tell a missing directory from an empty one, so its
            // existence is checked separately.
            EXPECT_EQ(c.appliedAfter, path_exists(kStateDir));
          }
          EXPECT_EQ(c.subAfter, path_exists("sub"));
          // The value is the digest in kPlan and kCommitted. Only the committed row may have it
          // recorded; a rolled back update must not pass for an applied one.
          EXPECT_EQ(c.appliedAfter, read_applied_digest() == "0123abcd");
          // A second start finds nothing more to do.
          EXPECT_EQ(kResultOk, recover_installation(&outcome));
          EXPECT_EQ(kRecoveryNone, outcome);
        },
        install.path());
    // Expectations that fail in the child process reach this one through its result, so the check
    // is what makes the row fail.
    EXPECT_EQ(0, child);
  }
}

TEST(Recovery, KeepsTheJournalWhenABackupCannotBePutBack) {
  TempDir install;
  int child = run_test_in_child(
      [&] {
        LogCapture log;
        ASSERT_EQ(0, mkdir(kStateDir, 0755));
        ASSERT_TRUE(write_file(kJournalPath, "qor-update journal 1\ndigest \nold d/a\nend\n"));
        ASSERT_TRUE(write_file("d/a.qor-backup", "A"));
        ASSERT_TRUE(write_file("d/a", "new a"));
        // Mode 0555 forbids removing or renaming entries of "d", so both files must be written
        // before it. The state directory stays writable, so the journal could be removed and
        // survives only if recovery decides to keep it. Up to the chmod back, only EXPECT is used,
        // so a failure cannot skip it.
        ASSERT_EQ(0, chmod("d", 0555));
        RecoveryOutcome outcome;
        if (geteuid() != 0) {
          // Only an unprivileged process meets the directory's permissions.
          EXPECT_EQ(kResultCannotWrite, recover_installation(&outcome));
          EXPECT_TRUE(path_exists(kJournalPath));
          // 13 is EACCES on Linux. The undo stops at removing the new file, before the backup is
          // moved.
          EXPECT_NE(std::string::npos, log.text().find("recovery: cannot remove d/a: 13\n"));
        }
        ASSERT_EQ(0, chmod("d", 0755));
        // For an unprivileged process this is a retry from the kept journal; for root, which
        // skipped the block above, it is the first recovery.
        EXPECT_EQ(kResultOk, recover_installation(&outcome));
        EXPECT_EQ("A", read_file("d/a"));
        EXPECT_FALSE(path_exists(kJournalPath));
      },
      install.path());
  EXPECT_EQ(0, child);
}

// A planted journal: each row's journal names a file outside the installation, through a link
// to a directory or by its path; nothing outside is removed or replaced.
struct PlantedCase {
  const char *what;
  const char *journal;
  const char *logLine;
};

// The rows meet two different barriers. "l/secret" is well formed, so the journal is accepted and
// the path is refused only when the link is met. The other three paths are malformed as text, and
// the whole journal is rejected as damaged.
const PlantedCase kPlanted[] = {
    {"a new file through a link to a directory outside",
     "qor-update journal 1\ndigest \nnew l/secret\nend\n",
     "recovery: not following a link out of the installation: l/secret\n"},
    {"an original through a link, with a planted backup",
     "qor-update journal 1\ndigest \nold l/secret\nend\n",
     "recovery: not following a link out of the installation: l/secret\n"},
    {"a path with \"..\"", "qor-update journal 1\ndigest \nnew ../outside/secret\nend\n",
     "recovery: ignoring a damaged journal\n"},
    {"an absolute path", "qor-update journal 1\ndigest \nnew /x/secret\nend\n",
     "recovery: ignoring a damaged journal\n"},
    {"an empty component", "qor-update journal 1\ndigest \nnew l//secret\nend\n",
     "recovery: ignoring a damaged journal\n"},
};

TEST(Recovery, APlantedJournalTouchesNothingOutsideTheInstallation) {
  for (const PlantedCase &c : kPlanted) {
    SCOPED_TRACE(c.what);
    TempDir root;
    // The two directories are siblings, so "../outside" leads from the installation to the outside
    // one, both in the link and in the journal.
    std::string install = root.path() + "/install";
    std::string outside = root.path() + "/outside";
    ASSERT_EQ(0, mkdir(install.c_str(), 0755));
    ASSERT_TRUE(write_file(outside + "/secret", "keep me"));
    // If "old l/secret" were followed, this backup would replace "keep me"; if "new l/secret"
    // were, the secret would be removed.
    ASSERT_TRUE(write_file(outside + "/secret.qor-backup", "planted"));
    int child = run_test_in_child(
        [&] {
          LogCapture log;
          ASSERT_EQ(0, symlink("../outside", "l"));
          ASSERT_EQ(0, mkdir(kStateDir, 0755));
          ASSERT_TRUE(write_file(kJournalPath, c.journal));
          RecoveryOutcome outcome;
          EXPECT_EQ(kResultOk, recover_installation(&outcome));
          EXPECT_NE(std::string::npos, log.text().find(c.logLine)) << log.text();
          EXPECT_FALSE(path_exists(kStateDir)) << "no empty state directory is left";
        },
        install);
    EXPECT_EQ(0, child);
    EXPECT_EQ("keep me", read_file(outside + "/secret"));
    EXPECT_EQ("planted", read_file(outside + "/secret.qor-backup"));
  }
}

// The journal says "lib/a" while the files lie in "lib64", so the restore has to go through the
// link. Refusing every link would leave "new a" in place.
TEST(Recovery, FollowsALinkThatStaysInsideTheInstallation) {
  TempDir install;
  int child = run_test_in_child(
      [&] {
        ASSERT_TRUE(write_file("lib64/a", "new a"));
        ASSERT_TRUE(write_file("lib64/a.qor-backup", "A"));
        ASSERT_EQ(0, symlink("lib64", "lib"));
        ASSERT_EQ(0, mkdir(kStateDir, 0755));
        ASSERT_TRUE(write_file(kJournalPath, "qor-update journal 1\ndigest \nold lib/a\nend\n"));
        RecoveryOutcome outcome;
        EXPECT_EQ(kResultOk, recover_installation(&outcome));
        EXPECT_EQ(kRecoveryRolledBack, outcome);
        EXPECT_EQ("A", read_file("lib64/a"));
      },
      install.path());
  EXPECT_EQ(0, child);
}

TEST(Journal, APlanWrittenIsRecoveredAsWritten) {
  TempDir install;
  int child = run_test_in_child(
      [&] {
        JournalPlan plan;
        plan.digest = "ff";
        plan.dirs = {"x", "x/y"};
        plan.targets = {{"x/y/new file", false}, {"old \"quoted\" one", true}};
        ASSERT_EQ(kResultOk, journal_write(plan));
        // A path runs to the end of its line, with spaces and quotes written as they are. In the
        // last target the first "old" is the keyword and the second belongs to the name.
        EXPECT_EQ("qor-update journal 1\ndigest ff\ndir x\ndir x/y\nnew x/y/new file\n"
                  "old old \"quoted\" one\nend\n",
                  read_file(kJournalPath));
        ASSERT_EQ(kResultOk, journal_commit());
        EXPECT_NE(std::string::npos, read_file(kJournalPath).find("end\ncommitted\n"));
        // No applied digest was written, so the directory is empty once the journal goes, and is
        // removed with it.
        ASSERT_EQ(kResultOk, journal_remove());
        EXPECT_FALSE(path_exists(kStateDir));
      },
      install.path());
  EXPECT_EQ(0, child);
}

TEST(Journal, AFifoAtATemporaryNameIsReplacedNotWaitedOn) {
  TempDir install;
  int child = run_test_in_child(
      [&] {
        ASSERT_EQ(0, mkdir(kStateDir, 0755));
        ASSERT_EQ(0, mkfifo(kJournalTempPath, 0644));
        ASSERT_EQ(0, mkfifo(".qor-update/applied.part", 0644));
        // Without a reader, an open for writing would wait for ever.
        alarm(20);
        // If an open does block, SIGALRM ends the child by default, so the test fails instead of
        // hanging.
        JournalPlan plan;
        plan.targets = {{"a", true}};
        EXPECT_EQ(kResultOk, journal_write(plan));
        EXPECT_EQ(kResultOk, write_applied_digest("ff"));
        alarm(0);
        EXPECT_EQ("ff", read_applied_digest());
        // Neither temporary name may remain beside the finished records. The outer parentheses
        // keep the comma in the braces from splitting the macro's arguments.
        EXPECT_EQ((std::set<std::string>{"journal", "applied"}), dir_entries(kStateDir));
      },
      install.path());
  EXPECT_EQ(0, child);
}

// The state directory renamed away inside the installation, and a link to a directory outside
// put at its name, after the journal was written: a run's hold goes on in the directory it
// made, leaving the outside and the link alone. Without a hold nothing is reached through the
// link either: the commit fails as a journal that cannot be opened, and the record of the
// applied update takes the link's place with a directory of its own, as always.
TEST(Journal, AStateDirectorySwappedForALinkIsNeverFollowed) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held for a run" : "each use on its own");
    TempDir root;
    std::string install = root.path() + "/install";
    std::string outside = root.path() + "/outside";
    ASSERT_EQ(0, mkdir(install.c_str(), 0755));
    ASSERT_TRUE(write_file(outside + "/journal", "theirs"));
    int child = run_test_in_child(
        [&] {
          LogCapture log;
          // The hold must exist before journal_write, so that it covers the directory the journal
          // goes into. It lasts to the end of the child's body.
          std::unique_ptr<StateDirHold> hold(held ? new StateDirHold : nullptr);
          JournalPlan plan;
          plan.targets = {{"a", true}};
          ASSERT_EQ(kResultOk, journal_write(plan));
          ASSERT_EQ(0, rename(kStateDir, "aside"));
          ASSERT_EQ(0, symlink("../outside", kStateDir));
          EXPECT_EQ(held ? kResultOk : kResultCannotWrite, journal_commit());
          EXPECT_EQ(kResultOk, write_applied_digest("ff"));
          EXPECT_EQ("ff", read_applied_digest());
          // Succeeds in both rounds: with a hold it removes the journal now under "aside", and
          // without one there is no journal in the new directory, which is no error.
          EXPECT_EQ(kResultOk, journal_remove());
          struct stat st;
          // lstat looks at the name itself; stat would follow the link and report the outside
          // directory.
          ASSERT_EQ(0, lstat(kStateDir, &st));
          if (held) {
            EXPECT_EQ((std::set<std::string>{"applied"}), dir_entries("aside"));
            EXPECT_NE(std::string::npos,
                      log.text().find("journal: .qor-update is no longer the state directory of "
                                      "this run: left alone\n"))
                << log.text();
            EXPECT_TRUE(S_ISLNK(st.st_mode));
          } else {
            // Without a hold the moved directory is out of reach, so the journal stays there and
            // no applied record joins it.
            EXPECT_EQ((std::set<std::string>{"journal"}), dir_entries("aside"));
            EXPECT_EQ((std::set<std::string>{"applied"}), dir_entries(kStateDir));
          }
        },
        install);
    EXPECT_EQ(0, child);
    // An applied record written through the link would show up here, and a "committed" line
    // appended through it would change the content checked next.
    EXPECT_EQ((std::set<std::string>{"journal"}), dir_entries(outside));
    EXPECT_EQ("theirs", read_file(outside + "/journal"));
  }
}

} // namespace
