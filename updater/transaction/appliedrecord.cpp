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
  if (make_state_dir() != kResultOk) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot record the applied update: %d\n", err);
    return kResultCannotWrite;
  }
  int rv = write_durable(kAppliedTempPath, digest + "\n", O_TRUNC);
  if (rv != kResultOk) {
    unlink(kAppliedTempPath); // the state directory holds the records and nothing else
    return rv;
  }
  if (rename(kAppliedTempPath, kAppliedPath) != 0 || sync_dir(kStateDir) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "journal: cannot record the applied update: %d\n", err);
    unlink(kAppliedTempPath);
    return kResultCannotWrite;
  }
  return kResultOk;
}

std::string read_applied_digest() {
  std::string text;
  if (!read_state_file(kAppliedPath, &text) || text.empty() || text.back() != '\n')
    return std::string();
  text.pop_back();
  return text;
}
