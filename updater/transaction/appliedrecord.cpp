#include "appliedrecord.h"

#include "common.h"
#include "fileutils.h"
#include "journal.h"

#include <cerrno>
#include <fcntl.h>

int write_applied_digest(const std::string &digest) {
  char path[kPathBufferSize];
  char temp[kPathBufferSize];
  if (!gSourcePath)
    return kResultOk;
  if (compose_path(path, sizeof(path), "%s/update.applied", gSourcePath) != 0 ||
      compose_path(temp, sizeof(temp), "%s/update.applied.new", gSourcePath) != 0) {
    LogPrintf("journal: cannot record the applied update: %d\n", ENAMETOOLONG);
    return kResultCannotWrite;
  }
  int rv = write_durable(temp, digest + "\n", O_TRUNC);
  if (rv != kResultOk)
    return rv;
  if (rename(temp, path) != 0 || sync_parent_dir(path) != 0) {
    LogPrintf("journal: cannot record the applied update: %d\n", errno);
    return kResultCannotWrite;
  }
  return kResultOk;
}

std::string read_applied_digest() {
  char path[kPathBufferSize];
  std::string text;
  if (!gSourcePath || compose_path(path, sizeof(path), "%s/update.applied", gSourcePath) != 0)
    return std::string();
  if (!read_small_file(path, &text) || text.empty() || text.back() != '\n')
    return std::string();
  text.pop_back();
  return text;
}
