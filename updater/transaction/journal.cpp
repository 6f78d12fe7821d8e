#include "journal.h"

#include "common.h"
#include "fileutils.h"
#include "installpath.h"
#include "statedir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

const char kJournalPath[] = ".qor-update/journal";
// A journal is written whole under this name and renamed in place, so that a journal rewritten
// while another is in force never exists cut short.
const char kJournalTempPath[] = ".qor-update/journal.new";

namespace {

const char kJournalHeader[] = "qor-update journal 1";
// A journal names every target of one update; anything larger is not one of ours (nor is an
// applied digest).
const size_t kMaxStateFileSize = size_t(64) << 20;

} // namespace

bool read_state_file(int dir, const char *path, std::string *text) {
  if (dir < 0) {
    text->clear();
    errno = ENOTDIR;
    return false;
  }
  return read_small_file_at(dir, state_name(path), kMaxStateFileSize, O_NOFOLLOW, text) ==
         kSmallFileRead;
}

int write_durable(int dir, const char *path, const std::string &text, int flags) {
  bool opened = false;
  int err = write_state_file(dir, path, text, flags, &opened);
  if (err == 0)
    return kResultOk;
  if (opened)
    LogErrnoPrintf(err, "journal: cannot write %s: %d\n", path, err);
  else
    LogErrnoPrintf(err, "journal: cannot open %s: %d\n", path, err);
  return kResultCannotWrite;
}

bool parse_journal(const std::string &text, ReadJournal *journal) {
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      break; // a line cut short by the interruption
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kJournalHeader)
        return false;
      first = false;
    } else if (journal->complete) {
      if (line == "committed")
        journal->committed = true;
    } else if (line == "end") {
      journal->complete = true;
    } else if (line.compare(0, 7, "digest ") == 0) {
      journal->plan.digest = line.substr(7);
    } else if (line.compare(0, 4, "dir ") == 0) {
      if (!plain_relative_path(line.substr(4)))
        return false;
      journal->plan.dirs.push_back(line.substr(4));
    } else if (line.compare(0, 4, "old ") == 0 || line.compare(0, 4, "new ") == 0) {
      if (!plain_relative_path(line.substr(4)))
        return false;
      journal->plan.targets.push_back({line.substr(4), line[0] == 'o'});
    } else {
      return false;
    }
  }
  return !first;
}

int journal_write(const JournalPlan &plan) {
  StateDir state;
  if (state.Make() != kResultOk) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot make %s: %d\n", kStateDir, err);
    return kResultCannotWrite;
  }
  std::string text = std::string(kJournalHeader) + "\n";
  text += "digest " + plan.digest + "\n";
  for (const std::string &dir : plan.dirs)
    text += "dir " + dir + "\n";
  for (const JournalTarget &target : plan.targets)
    text += (target.existed ? "old " : "new ") + target.path + "\n";
  text += "end\n";
  int rv = write_durable(state.Fd(), kJournalTempPath, text, O_TRUNC);
  if (rv == kResultOk && state.Rename(kJournalTempPath, kJournalPath) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot write %s: %d\n", kJournalPath, err);
    state.Unlink(kJournalTempPath);
    rv = kResultCannotWrite;
  }
  if (rv == kResultOk && state.Flush() != 0) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot flush %s: %d\n", kStateDir, err);
    rv = kResultCannotWrite;
  }
  return rv;
}

int journal_commit() {
  StateDir state;
  if (state.Open() != 0) {
    // The state directory gone (outside a run, which holds it): the journal's open fails.
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot open %s: %d\n", kJournalPath, err);
    return kResultCannotWrite;
  }
  return write_durable(state.Fd(), kJournalPath, "committed\n", O_APPEND);
}

int journal_remove() {
  StateDir state;
  // No state directory (or something else by its name): no journal of this updater's.
  if (state.Open() != 0)
    return kResultOk;
  // A journal being written when the run was cut short; the one in force is the other.
  state.Unlink(kJournalTempPath);
  if (state.Unlink(kJournalPath) != 0 && errno != ENOENT) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot remove %s: %d\n", kJournalPath, err);
    return kResultCannotWrite;
  }
  // The installation is left as the update made it, without the updater's own directory.
  state.Remove();
  return kResultOk;
}
