// The journal of an update in progress, in the installation's state directory, and the recovery
// that reads it when the updater starts after an interrupted run.
//
// "<installation>/.qor-update/journal" is a text file of lines:
//   qor-update journal 1   first line
//   digest HEX             the digest of the archive being applied
//   dir PATH               a directory the update creates (outermost first)
//   old PATH               a target whose original is moved to "PATH.qor-backup"
//   new PATH               a target that did not exist before the update
//   end                    the plan is complete (flushed before the first change)
//   committed              every new file is on disk: the update is done
// Manifest paths hold no line breaks, so one path is one line.
#ifndef UPDATER_JOURNAL_H
#define UPDATER_JOURNAL_H

#include <string>
#include <vector>

// The updater's state directory in the installation (the working directory): it exists only
// while an update is under way, and holds its journal.
extern const char kStateDir[];    // ".qor-update"
extern const char kJournalPath[]; // ".qor-update/journal"

// Makes the state directory when it is missing (and flushes its entry). Gives 0 or 7.
int make_state_dir();

struct JournalTarget {
  std::string path;
  bool existed; // the original was there and is moved to its backup
};

struct JournalPlan {
  std::string digest;                 // hex, may be empty
  std::vector<std::string> dirs;      // created by the update, outermost first
  std::vector<JournalTarget> targets; // in manifest order, each path once
};

// Writes the whole plan under a temporary name, flushes it, renames it over any journal there
// and flushes the state directory: a journal in force is replaced whole or not at all. Gives 0,
// or 7 (logged).
int journal_write(const JournalPlan &plan);

// Appends the "committed" line and flushes it. Gives 0, or 7 (logged).
int journal_commit();

// Removes the journal, and the state directory with it. Gives 0, or 7 (logged).
int journal_remove();

// Records digest in "<update dir>/update.applied" as the archive this installation has applied
// in full (written aside, flushed, renamed in place, directory flushed). Gives 0, or 7
// (logged). Without an update directory nothing is recorded.
int write_applied_digest(const std::string &digest);

// The digest recorded by write_applied_digest, or empty.
std::string read_applied_digest();

// What the recovery at start found.
enum RecoveryOutcome {
  kRecoveryNone,       // no journal: nothing was interrupted
  kRecoveryRolledBack, // an unfinished update was undone: the old tree is back
  kRecoveryCompleted,  // a committed update was finished: the new tree stands
};

// Brings the installation back to a whole tree after an interrupted run, by its journal: a run
// that had not committed is undone (every backup renamed back over whatever the run left, every
// file it created removed, its directories removed once empty); a committed one is finished
// (its backups deleted, its digest recorded). Logs what it does. Gives 0 with *outcome set, or
// 7 when the installation could not be brought back; the journal then stays for the next start.
int recover_installation(RecoveryOutcome *outcome);

#endif
