#include "common.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

FILE *gLogFP = nullptr;
const char *gSourcePath = nullptr;

void LogPrintf(const char *fmt, ...) {
  if (!gLogFP)
    return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(gLogFP, fmt, ap);
  va_end(ap);
}

void LogErrnoPrintf(int err, const char *fmt, ...) {
  if (!gLogFP)
    return;
  int saved = errno;
  flockfile(gLogFP);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(gLogFP, fmt, ap);
  va_end(ap);
  LogPrintf("errno %d: %s\n", err, strerror(err));
  funlockfile(gLogFP);
  errno = saved;
}

int compose_path(char *buf, size_t size, const char *fmt, ...) {
  if (size == 0)
    return -1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // vsnprintf gives the length the whole text needs; a text of size bytes or more was cut.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}
