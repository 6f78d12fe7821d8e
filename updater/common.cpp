/*
 * Formats log text and paths. LogPrintf and LogErrnoPrintf pass through log_vprintf, which writes
 * to gLogFP or, while the calling thread has a LogHold, appends to its string. With gLogFP null,
 * text is dropped even under a hold.
 */
#include "common.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

FILE *gLogFP = nullptr;
const char *gSourcePath = nullptr;

namespace {
// Where the calling thread's log text is held, if anywhere.
thread_local std::string *tLogHeld = nullptr;

void log_vprintf(const char *fmt, va_list ap) {
  if (!tLogHeld) {
    vfprintf(gLogFP, fmt, ap);
    return;
  }
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  char line[256];
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(line)) {
    tLogHeld->append(line, static_cast<size_t>(n));
  } else if (n > 0) {
    size_t at = tLogHeld->size();
    // One byte extra for vsnprintf's terminator: a 300-byte text adds 301, and the last resize
    // drops the null.
    tLogHeld->resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&(*tLogHeld)[at], static_cast<size_t>(n) + 1, fmt, again);
    tLogHeld->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}
} // namespace

LogHold::LogHold(std::string *text) : mOuter(tLogHeld) { tLogHeld = text; }

// Holds nest, so they must end in reverse order, on the thread that made them.
LogHold::~LogHold() { tLogHeld = mOuter; }

void LogText(const std::string &text) {
  if (!gLogFP || text.empty())
    return;
  if (tLogHeld)
    tLogHeld->append(text);
  else
    fwrite(text.data(), 1, text.size(), gLogFP);
}

void LogPrintf(const char *fmt, ...) {
  if (!gLogFP)
    return;
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
}

void LogErrnoPrintf(int err, const char *fmt, ...) {
  if (!gLogFP)
    return;
  int saved = errno;
  // The lock is recursive: the stdio calls below take it again on this thread.
  flockfile(gLogFP);
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
  LogPrintf("errno %d: %s\n", err, strerror(err));
  funlockfile(gLogFP);
  errno = saved;
}

int compose_path(char *buf, size_t size, const char *fmt, ...) {
  // Without room for even the terminator, buf stays untouched.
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
