// The journal of an update in progress, in the installation's state directory: its format,
// written whole, appended to, read back and removed.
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

// The journal in the state directory (statedir.h), and the name it is written under first.
extern const char kJournalPath[];     // ".qor-update/journal"
extern const char kJournalTempPath[]; // ".qor-update/journal.new"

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

// A journal read back: the plan, and how far the run had come.
struct ReadJournal {
  JournalPlan plan;
  bool complete = false;  // the plan's "end" line is there
  bool committed = false; // and the "committed" line after it
};

// Parses the journal text. Gives false for a text that is not a journal, or that names a path
// outside the installation.
bool parse_journal(const std::string &text, ReadJournal *journal);

// The small files of the updater's state (the journal, the applied record), each named by its
// path in the state directory (kJournalPath) and reached in the directory dir holds (StateDir).
// Writes text to path, flushed to disk: with O_TRUNC in flags a new file in place of whatever
// had the name, else (O_APPEND) the regular file there. Never through a link, never waiting on
// a FIFO. Gives 0, or 7 (logged).
int write_durable(int dir, const char *path, const std::string &text, int flags);
// The whole state file at path (the journal, the applied record), never read through a link;
// false when it cannot be read, is no regular file or is implausibly large.
bool read_state_file(int dir, const char *path, std::string *text);

#endif
