#include "waitprocess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const long kPollIntervalMs = 100;

// Whether pid names a process that has not ended: it exists (kill may be refused it) and is no
// zombie, which has ended and only waits for its parent to reap it.
bool is_running(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM)
    return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno != ENOENT; // without /proc, kill's answer stands
  char buf[512];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0)
    return true;
  buf[n] = '\0';
  // "PID (NAME) STATE ...": the name may hold anything, so the state follows the last ')'.
  const char *paren = strrchr(buf, ')');
  if (!paren || paren[1] != ' ')
    return true;
  return paren[2] != 'Z' && paren[2] != 'X';
}

void sleep_ms(long ms) {
  struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

} // namespace

WaitOutcome wait_by_polling(pid_t pid, long pollIntervalMs, void (*started)(pid_t pid)) {
  if (!is_running(pid))
    return kWaitNotRunning;
  if (started)
    started(pid);
  while (is_running(pid))
    sleep_ms(pollIntervalMs);
  return kWaitEnded;
}

WaitOutcome wait_for_process(pid_t pid, void (*started)(pid_t pid)) {
  if (pid <= 0)
    return kWaitNone;
  // A child of the updater: waitpid both waits and reaps it.
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == pid)
    return kWaitEnded;
  if (got == 0) {
    if (started)
      started(pid);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kWaitEnded;
  }
  int fd = open_pidfd(pid);
  if (fd < 0) {
    if (errno == ESRCH)
      return kWaitNotRunning;
    // No pidfd here (an older kernel, or refused): look at the process now and then.
    return wait_by_polling(pid, kPollIntervalMs, started);
  }
  // A zombie has ended already (its pidfd reads ready at once, too).
  if (!is_running(pid)) {
    close(fd);
    return kWaitNotRunning;
  }
  if (started)
    started(pid);
  struct pollfd watch = {fd, POLLIN, 0};
  int rc;
  while ((rc = poll(&watch, 1, -1)) < 0 && errno == EINTR) {
  }
  close(fd);
  return rc < 0 ? kWaitFailed : kWaitEnded;
}
