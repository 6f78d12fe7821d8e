// The update driver: the manifest read from the archive, the phases run over it, and the
// archive already applied or gone.
#include "update.h"

#include "archivereader.h"
#include "common.h"
#include "kobwriter.h"
#include "testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "update.kob" in dir: a manifest adding "f" (content given) and removing "gone".
void write_update(const std::string &dir, const std::string &content) {
  KobWriter kob;
  kob.AddItem("update.manifest", 0644, "add \"f\"\nremove \"gone\"\n");
  kob.AddItem("f", 0644, content);
  // A failed ASSERT leaves only this helper. The caller goes on, but the recorded failure still
  // makes the child exit with 1.
  ASSERT_TRUE(kob.Write(dir + "/update.kob"));
}

// One row gives the state before the run, then what it must return, leave behind and log.
struct ApplyCase {
  const char *what;
  bool archive;           // "update.kob" is there
  bool appliedBefore;     // the same archive was applied by a run before this one
  RecoveryOutcome before; // what the recovery at start did
  bool prepareOnly;
  int result;
  const char *fAfter; // content of "f" afterwards (null: absent)
  bool goneAfter;     // "gone" is still there
  // Null demands an empty log, not merely an unchecked one.
  const char *logLine;
};

// The last two rows differ only in the recovery before them: without an archive, kRecoveryNone
// ends in kResultCannotRead, while kRecoveryCompleted makes the same absence a success.
const ApplyCase kCases[] = {
    {"an archive is applied", true, false, kRecoveryNone, false, kResultOk, "new f", false,
     "FINISH ADD f\n"},
    {"the same archive again changes nothing", true, true, kRecoveryNone, false, kResultOk,
     "changed since", true, "update already applied\n"},
    {"Prepare only changes nothing", true, false, kRecoveryNone, true, kResultOk, nullptr, true,
     "PREPARE ADD f\n"},
    {"no archive cannot be read", false, false, kRecoveryNone, false, kResultCannotRead, nullptr,
     true, "/update.kob: No such file or directory\n"},
    {"no archive after a completed recovery is done", false, false, kRecoveryCompleted, false,
     kResultOk, nullptr, true, nullptr},
};

TEST(Update, AppliesTheArchiveOnceAndOnlyWhenThere) {
  for (const ApplyCase &c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir install;
    TempDir update;
    // The child works in install, so the manifest's relative "f" and "gone" land there, and its
    // change of gSourcePath does not reach the next case.
    int child = run_test_in_child(
        [&] {
          gSourcePath = update.path().c_str();
          if (c.archive)
            write_update(update.path(), "new f");
          if (c.appliedBefore) {
            UpdateRun first;
            ASSERT_EQ(kResultOk, ApplyUpdate(&first));
            // Undoes the first run's effect visibly: were the archive applied again, "f" would
            // turn back into "new f" and "gone" would vanish.
            ASSERT_TRUE(write_file("f", "changed since"));
            ASSERT_TRUE(write_file("gone", "back"));
          } else {
            ASSERT_TRUE(write_file("gone", "old"));
          }
          // Starts after the setup, so the lines of the first run cannot satisfy or spoil the log
          // check.
          LogCapture log;
          UpdateRun run;
          // The outcome is set by hand; no recovery runs in this test.
          run.mRecovery = c.before;
          run.mPrepareOnly = c.prepareOnly;
          EXPECT_EQ(c.result, ApplyUpdate(&run));
          if (c.fAfter)
            EXPECT_EQ(c.fAfter, read_file("f"));
          else
            EXPECT_FALSE(path_exists("f"));
          EXPECT_EQ(c.goneAfter, path_exists("gone"));
          if (c.logLine)
            EXPECT_NE(std::string::npos, log.text().find(c.logLine)) << log.text();
          else
            EXPECT_EQ("", log.text());
        },
        install.path());
    EXPECT_EQ(0, child);
  }
}

TEST(Update, LeavesTheManifestInTheUpdateDirectory) {
  TempDir install;
  TempDir update;
  int child = run_test_in_child(
      [&] {
        gSourcePath = update.path().c_str();
        // No "gone" is created here, so the run also shows that removing a missing file still ends
        // in kResultOk.
        write_update(update.path(), "new f");
        UpdateRun run;
        EXPECT_EQ(kResultOk, ApplyUpdate(&run));
        EXPECT_EQ("add \"f\"\nremove \"gone\"\n", read_file(update.path() + "/update.manifest"));
        // The digest is what a later test writes into a forged record, so it must be filled in by
        // a successful run.
        EXPECT_FALSE(run.mChanges.Digest().empty());
      },
      install.path());
  EXPECT_EQ(0, child);
}

// The child starts in a third directory, so that a file written relative to the wrong place would
// show up there.
TEST(Update, ARunGivenItsInstallationWorksThereAndComesBack) {
  TempDir install;
  TempDir update;
  TempDir elsewhere;
  int child = run_test_in_child(
      [&] {
        gSourcePath = update.path().c_str();
        write_update(update.path(), "new f");
        ASSERT_TRUE(write_file(install / "gone", "old"));
        UpdateRun missing;
        // Kept in a named string because mInstallation holds only a pointer; a temporary's text
        // would be gone before ApplyUpdate reads it.
        std::string nowhere = install / "missing";
        missing.mInstallation = nowhere.c_str();
        // The failing run goes first, so the good run after it also shows that a missing
        // installation leaves the process able to go on.
        EXPECT_EQ(kResultCannotRead, ApplyUpdate(&missing));
        UpdateRun run;
        run.mInstallation = install.path().c_str();
        EXPECT_EQ(kResultOk, ApplyUpdate(&run));
        EXPECT_EQ("new f", read_file(install / "f"));
        EXPECT_FALSE(path_exists(install / "gone"));
        // The working directory is the one the runs started in, untouched.
        EXPECT_EQ(std::set<std::string>{}, dir_entries("."));
      },
      elsewhere.path());
  EXPECT_EQ(0, child);
}

// What someone who may write the update directory or the installation plants before a run; the
// run then gives result, logs logLine (when given), and nothing outside the installation
// changes.
struct HostileCase {
  const char *what;
  // The three directories are siblings under one temporary root. The function runs in the parent,
  // after the archive is written and before the child starts.
  void (*plant)(const std::string &install, const std::string &update, const std::string &outside);
  const char *keys; // the run's trusted keys file, relative to the outside directory; null: none
  RecoveryOutcome before;
  int result;
  const char *logLine;
  const char *fAfter; // content of "f" in the installation afterwards (null: absent)
};

void link_manifest_outside(const std::string &, const std::string &update,
                           const std::string &outside) {
  // Writing through the link would change "victim", whose text the test compares after the run.
  ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (update + "/update.manifest").c_str()));
}
void plant_other_manifest(const std::string &, const std::string &update, const std::string &) {
  // Obeying this text would delete "keep", which the archive's own manifest does not name; "keep"
  // still holding "kept" shows which one was followed.
  ASSERT_TRUE(write_file(update + "/update.manifest", "remove \"keep\"\n"));
}
void link_archive_outside(const std::string &, const std::string &update,
                          const std::string &outside) {
  // The archive itself stays whole and is only moved, so the link is the one reason left to refuse
  // it.
  ASSERT_EQ(0, rename((update + "/update.kob").c_str(), (outside + "/update.kob").c_str()));
  ASSERT_EQ(0, symlink((outside + "/update.kob").c_str(), (update + "/update.kob").c_str()));
}
void archive_a_fifo(const std::string &, const std::string &update, const std::string &) {
  ASSERT_EQ(0, unlink((update + "/update.kob").c_str()));
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a run
  // that waited would hang the test.
  ASSERT_EQ(0, mkfifo((update + "/update.kob").c_str(), 0644));
}
void damage_archive(const std::string &, const std::string &update, const std::string &) {
  // Unlike a missing archive, one that is there but unreadable stays a failure even after a
  // completed recovery.
  ASSERT_TRUE(write_file(update + "/update.kob", "not an archive"));
}
void link_dir_outside(const std::string &install, const std::string &, const std::string &) {
  // A relative link is resolved from the directory that holds it, so install/l leads to the
  // sibling "outside" and "l/f" would become outside/f.
  ASSERT_EQ(0, symlink("../outside", (install + "/l").c_str()));
}
void seq_recorded(const std::string &install, const std::string &, const std::string &) {
  // The record stands in the installation while the row's "no-keys.pub" is never created, which
  // gives exactly the pair the expected message speaks of.
  ASSERT_TRUE(write_file(install + "/.qor-update/seq", "seq=3\nblake2b=00\n"));
}
void loose_keys(const std::string &, const std::string &, const std::string &outside) {
  ASSERT_TRUE(write_file(outside + "/keys.pub", "untrusted comment: x\nRWQ\n", 0666));
  // Mode 0666 has the write bits of group and others, the reason named in the expected log line.
  ASSERT_EQ(0, chmod((outside + "/keys.pub").c_str(), 0666));
}

// The first two rows must succeed in spite of what was planted; each of the others must fail and
// leave no "f" in the installation.
const HostileCase kHostile[] = {
    {"a link at update.manifest is replaced, never written through", link_manifest_outside, nullptr,
     kRecoveryNone, kResultOk, "FINISH ADD f\n", "new f"},
    {"a planted update.manifest is never read", plant_other_manifest, nullptr, kRecoveryNone,
     kResultOk, "FINISH ADD f\n", "new f"},
    {"a link at update.kob is refused", link_archive_outside, nullptr, kRecoveryNone,
     kResultCannotRead, "update.kob: refused: Too many levels of symbolic links\n", nullptr},
    {"a FIFO at update.kob is refused, not waited on", archive_a_fifo, nullptr, kRecoveryNone,
     kResultCannotRead, "update.kob: refused: not a regular file\n", nullptr},
    {"a damaged archive after a completed recovery is that failure", damage_archive, nullptr,
     kRecoveryCompleted, kResultCannotRead, nullptr, nullptr},
    {"a target through a link to a directory outside fails Prepare", link_dir_outside, nullptr,
     kRecoveryNone, kResultCannotWrite,
     "refusing a path through a link out of the installation: l/f\n", nullptr},
    {"a seq record without the keys file refuses", seq_recorded, "no-keys.pub", kRecoveryNone,
     kResultBadSignature, "no-keys.pub: missing, and the installation has applied signed updates",
     nullptr},
    {"a keys file others may write is refused", loose_keys, "keys.pub", kRecoveryNone,
     kResultBadSignature, "keys.pub: writable by group or others\n", nullptr},
};

// Each case builds a fresh tree, plants its change, runs the update in a child, then checks from
// the parent that nothing outside the installation was touched.
TEST(Update, NothingPlantedInTheUpdateDirectoryOrTheInstallationSteersTheRun) {
  for (const HostileCase &c : kHostile) {
    SCOPED_TRACE(c.what);
    TempDir root;
    std::string install = root.path() + "/install";
    std::string update = root.path() + "/update";
    std::string outside = root.path() + "/outside";
    // write_file makes the parent directories, so writing a placeholder and unlinking it leaves
    // the installation with an empty .qor-update.
    ASSERT_TRUE(write_file(install + "/.qor-update/keep", ""));
    ASSERT_EQ(0, unlink((install + "/.qor-update/keep").c_str()));
    ASSERT_TRUE(write_file(outside + "/victim", "keep me"));
    ASSERT_EQ(0, mkdir(update.c_str(), 0755));
    ASSERT_TRUE(write_file(install + "/keep", "kept"));
    KobWriter kob;
    // The function pointer tells the one case whose target runs through the link. The archive
    // holds both items each time, so only the manifest decides which is written.
    kob.AddItem("update.manifest", 0644,
                c.plant == link_dir_outside ? "add \"l/f\"\n" : "add \"f\"\n");
    kob.AddItem("f", 0644, "new f");
    kob.AddItem("l/f", 0644, "new f");
    ASSERT_TRUE(kob.Write(update + "/update.kob"));
    // Must follow the writing of update.kob, since some of these functions move, unlink or
    // overwrite it.
    c.plant(install, update, outside);
    // Lives outside the lambda so that the pointer given to mKeysPath stays valid for the whole
    // run. A row without keys passes null, not an empty path.
    std::string keys = c.keys ? outside + "/" + c.keys : std::string();
    int child = run_test_in_child(
        [&] {
          gSourcePath = update.c_str();
          LogCapture log;
          UpdateRun run;
          run.mRecovery = c.before;
          run.mKeysPath = c.keys ? keys.c_str() : nullptr;
          EXPECT_EQ(c.result, ApplyUpdate(&run)) << log.text();
          if (c.logLine) {
            EXPECT_NE(std::string::npos, log.text().find(c.logLine)) << log.text();
          }
          if (c.fAfter)
            EXPECT_EQ(c.fAfter, read_file("f"));
          else
            EXPECT_FALSE(path_exists("f"));
          EXPECT_EQ("kept", read_file("keep"));
        },
        install);
    EXPECT_EQ(0, child);
    // "victim" catches a write through the manifest link, and the absence of outside/f one through
    // the directory link.
    EXPECT_EQ("keep me", read_file(outside + "/victim"));
    EXPECT_FALSE(path_exists(outside + "/f"));
    // The copy of the manifest, when one is left, is a file of its own with the archive's text.
    struct stat st;
    // lstat does not follow links, so one still in place would fail the S_ISREG check. Failed runs
    // are left out, as some stop with no manifest copied.
    if (lstat((update + "/update.manifest").c_str(), &st) == 0 && c.result == kResultOk) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ("add \"f\"\n", read_file(update + "/update.manifest"));
    }
  }
}

// Three runs share one installation: the first applies, the second finds its record, and the third
// has lost that record and must apply again.
TEST(Update, TheInstallationRecordsWhatItApplied) {
  TempDir install;
  TempDir first;
  TempDir second;
  int child = run_test_in_child(
      [&] {
        write_update(first.path(), "new f");
        // Built from the same items as the first, so that only the directory differs.
        write_update(second.path(), "new f");
        gSourcePath = first.path().c_str();
        UpdateRun run;
        ASSERT_EQ(kResultOk, ApplyUpdate(&run));
        // Comparing the whole set shows that no other state file stays behind after a successful
        // run.
        EXPECT_EQ(std::set<std::string>{"applied"}, dir_entries(".qor-update"));
        EXPECT_FALSE(path_exists(first.path() + "/update.applied"));
        ASSERT_TRUE(write_file("f", "changed since"));
        // A new update directory with the same archive: applied already.
        gSourcePath = second.path().c_str();
        LogCapture log;
        UpdateRun again;
        EXPECT_EQ(kResultOk, ApplyUpdate(&again));
        // Equality rather than a search: the run may log this line and nothing else.
        EXPECT_EQ("update already applied\n", log.text());
        EXPECT_EQ("changed since", read_file("f"));
        // A forged record in an update directory decides nothing.
        ASSERT_EQ(0, unlink(".qor-update/applied"));
        // The forged record carries the true digest, so a run that consulted it would stop as
        // already applied and leave "changed since" in "f".
        ASSERT_TRUE(write_file(second.path() + "/update.applied", run.mChanges.Digest() + "\n"));
        // Drops the second run's lines, so the log holds only what the third one writes.
        log.clear();
        UpdateRun third;
        EXPECT_EQ(kResultOk, ApplyUpdate(&third));
        EXPECT_EQ("new f", read_file("f"));
      },
      install.path());
  EXPECT_EQ(0, child);
}

struct ReadCase {
  const char *what;
  const char *content;
};

// The contents cover a usual text, a length of zero and an end without a line break; each must
// come back unchanged, with nothing added.
const ReadCase kReads[] = {
    {"a manifest", "add \"f\"\n"},
    {"an empty file", ""},
    {"a text without a last line break", "remove \"x\""},
};

TEST(Update, ReadsTheWholeManifestZeroTerminated) {
  for (const ReadCase &c : kReads) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path() + "/update.manifest";
    ASSERT_TRUE(write_file(path, c.content));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char *text = nullptr;
    EXPECT_EQ(kResultOk, ReadManifest(fd, &text));
    ASSERT_NE(nullptr, text);
    // Building a string from text stops at the first zero, so equality shows the terminator right
    // after the last byte. For the empty file the buffer starts with it.
    EXPECT_EQ(std::string(c.content), std::string(text));
    // The buffer belongs to the caller and is released with free.
    free(text);
    close(fd);
  }
  // A descriptor that cannot be examined.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(kResultCannotRead, ReadManifest(-1, &text));
  // The pointer was set to a non-null value beforehand, so this shows that a failed read resets it
  // and leaves the caller nothing to free.
  EXPECT_EQ(nullptr, text);
}

} // namespace
