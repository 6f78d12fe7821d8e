/*
 * Keeps one digest as a single line in the state directory, replacing it by rename so that a
 * reader meets the old record or the new one, not a mixture. The line feed added on writing marks
 * a whole record: reading requires and strips it, and gives an empty string for whatever is
 * unreadable or unterminated.
 */
#include "appliedrecord.h"

#include "common.h"
#include "fileutils.h"
#include "journal.h"
#include "statedir.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

const char kAppliedPath[] = ".qor-update/applied";

namespace {

const char kAppliedTempPath[] = ".qor-update/applied.part";

} // namespace

int write_applied_digest(const std::string &digest) {
  StateDir state;
  if (state.Make() != kResultOk) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot record the applied update: %d\n", err);
    return kResultCannotWrite;
  }
  int rv = write_durable(state.Fd(), kAppliedTempPath, digest + "\n", O_TRUNC);
  if (rv != kResultOk) {
    // the state directory holds the records and nothing else
    state.Unlink(kAppliedTempPath);
    return rv;
  }
  // The rename follows the durable write, so the final name never points at text still unflushed.
  if (state.Rename(kAppliedTempPath, kAppliedPath) != 0 || state.Flush() != 0) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot record the applied update: %d\n", err);
    state.Unlink(kAppliedTempPath);
    return kResultCannotWrite;
  }
  return kResultOk;
}

std::string read_applied_digest() {
  StateDir state;
  std::string text;
  if (state.Open() != 0 || !read_state_file(state.Fd(), kAppliedPath, &text) || text.empty() ||
      text.back() != '\n')
    return std::string();
  text.pop_back();
  return text;
}
