#include "winexec.h"
#include "winexec_hook.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

WinExecHook *sHook = nullptr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a command line into words with the rules of the Windows C runtime: blanks separate
// words, double quotes group, 2n backslashes before a quote stand for n backslashes and the quote
// toggles the grouping, 2n+1 backslashes stand for n backslashes and a literal quote, and other
// backslashes are literal. out must hold strlen(in) + 1 bytes and argv strlen(in) / 2 + 2
// pointers: every word but the last is followed by a blank, so words never outgrow the text.
void split_command_line(const char *in, char *out, char **argv) {
  size_t argc = 0;
  for (;;) {
    while (is_blank(*in))
      in++;
    if (*in == '\0')
      break;
    argv[argc++] = out;
    bool quoted = false;
    while (*in != '\0' && (quoted || !is_blank(*in))) {
      size_t slashes = 0;
      while (*in == '\\') {
        slashes++;
        in++;
      }
      if (*in != '"') {
        for (size_t i = 0; i < slashes; i++)
          *out++ = '\\';
        if (*in != '\0' && (quoted || !is_blank(*in)))
          *out++ = *in++;
        continue;
      }
      for (size_t i = 0; i < slashes / 2; i++)
        *out++ = '\\';
      if (slashes % 2 == 1) {
        *out++ = '"';
      } else if (quoted && in[1] == '"') {
        *out++ = '"'; // "" inside quotes is a literal quote
        in++;
      } else {
        quoted = !quoted;
      }
      in++;
    }
    *out++ = '\0';
  }
  argv[argc] = nullptr;
}

// Whether the directory part of path exists (a path without one lies in the current directory).
bool parent_dir_exists(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash)
    return true;
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  char *dir = (char *)malloc(len + 1);
  if (!dir)
    return true;
  memcpy(dir, path, len);
  dir[len] = '\0';
  struct stat st;
  bool exists = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  free(dir);
  return exists;
}

UINT result_for_errno(int err, const char *path) {
  switch (err) {
  case ENOENT:
    return parent_dir_exists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  case ENOTDIR:
  case ENAMETOOLONG:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
    return ERROR_ACCESS_DENIED;
  case ENOMEM:
  case EAGAIN:
  case E2BIG:
  case EMFILE:
  case ENFILE:
    return 0;
  default:
    return ERROR_BAD_FORMAT;
  }
}

// Runs argv[0] in a grandchild and collects the middle process at once, so that the program
// becomes an orphan of init and never waits as a zombie for a caller that does not wait for it.
// A pipe closed on exec tells whether the program was reached: end of file means it runs, an
// errno value means it was not.
UINT start_detached(char **argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return 0;
  pid_t middle = fork();
  if (middle < 0) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here: the caller may have other threads.
    close(fds[0]);
    pid_t program = fork();
    if (program != 0) {
      if (program < 0) {
        int err = errno;
        ssize_t ignored = write(fds[1], &err, sizeof err);
        (void)ignored;
      }
      _exit(0);
    }
    // A program started from a menu belongs to no terminal session of the menu, and like a
    // program that Windows starts it inherits no descriptor but the standard three. Marking
    // them close-on-exec keeps the error pipe usable up to the exec.
    setsid();
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    int err = errno;
    ssize_t ignored = write(fds[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(fds[1]);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  size_t got = 0;
  // read() may be interrupted or return part of the value.
  while (got < sizeof err) {
    ssize_t n = read(fds[0], (char *)&err + got, sizeof err - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += (size_t)n;
  }
  close(fds[0]);
  if (got == 0)
    return kWinExecStarted;
  if (got < sizeof err)
    return 0;
  return result_for_errno(err, argv[0]);
}

} // namespace

WinExecHook *winexec_set_hook(WinExecHook *hook) {
  WinExecHook *previous = sHook;
  sHook = hook;
  return previous;
}

UINT WinExec(LPCSTR cmdLine, UINT cmdShow) {
  if (sHook)
    return sHook->Exec(cmdLine, cmdShow);
  // A process started here has no window state to take over, so cmdShow reaches only the hook.
  if (!cmdLine)
    return ERROR_FILE_NOT_FOUND;
  size_t len = strlen(cmdLine);
  char *words = (char *)malloc(len + 1);
  char **argv = (char **)malloc((len / 2 + 2) * sizeof(char *));
  UINT result = 0;
  if (words && argv) {
    split_command_line(cmdLine, words, argv);
    if (!argv[0]) {
      result = ERROR_FILE_NOT_FOUND;
    } else {
      for (char *p = argv[0]; *p; p++) {
        if (*p == '\\')
          *p = '/';
      }
      result = start_detached(argv);
    }
  }
  free(argv);
  free(words);
  return result;
}
