#include "pathpolicy.h"

#include "common.h"
#include "statedir.h"

#include <cstring>

int check_target_path(const char *path) {
  bool refused = path[0] == '/';
  // A ".." component anywhere: at the start or after a '/', and followed by '/' or the end.
  for (const char *p = path; !refused && *p; p++) {
    if ((p == path || p[-1] == '/') && p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
      refused = true;
  }
  if (refused) {
    LogPrintf("refusing path outside the installation: %s\n", path);
    return kResultBadSyntax;
  }
  if (is_reserved_path(path)) {
    LogPrintf("refusing path reserved for the updater: %s\n", path);
    return kResultBadSyntax;
  }
  return kResultOk;
}

bool is_reserved_path(const char *path) {
  // The first component that is not "." names the top-level entry; the last ends the path.
  const char *first = path;
  while (first[0] == '/' || (first[0] == '.' && (first[1] == '/' || !first[1])))
    first++;
  if (in_state_dir(first))
    return true;
  size_t suffixLength = strlen(kBackupSuffix);
  size_t length = strlen(path);
  return length >= suffixLength && strcmp(path + length - suffixLength, kBackupSuffix) == 0;
}
