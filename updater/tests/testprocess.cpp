/*
 * Runs a program by fork and execv and reduces its wait status to one number. Start sets up
 * directory, environment, file limit and outputs in the child, before the exec. Wait or WaitFor
 * reaps the child and sets mPid back to -1, so that a later wait gives -1 and the destructor has
 * nothing left to kill.
 */
#include "testprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void RedirectOrDie(const std::string &path, int fd) {
  int out = open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || dup2(out, fd) < 0)
    _exit(126);
  close(out);
}

int StatusOf(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

ChildProcess::~ChildProcess() {
  if (mPid > 0) {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
}

bool ChildProcess::Start(const ProgramRun &run) {
  std::vector<char *> argv;
  for (const std::string &arg : run.argv)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  mPid = fork();
  if (mPid < 0)
    return false;
  if (mPid == 0) {
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
      _exit(126);
    // Removal comes first, so a name in both lists ends up with the value from set.
    for (const std::string &name : run.unset)
      unsetenv(name.c_str());
    for (const std::string &entry : run.set) {
      // Splits at the first '=': "A=b=c" sets A to "b=c".
      size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    if (run.softNoFile) {
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      // The hard limit stays as inherited; a soft value above it makes setrlimit fail and the
      // child exit with 126.
      limit.rlim_cur = run.softNoFile;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(126);
    }
    RedirectOrDie(run.stdoutPath, 1);
    RedirectOrDie(run.stderrPath, 2);
    execv(run.file.c_str(), argv.data());
    // Reached only when execv fails. 127 thus tells a program that could not be run from a failed
    // preparation, 126.
    _exit(127);
  }
  return true;
}

int ChildProcess::Wait() {
  if (mPid <= 0)
    return -1;
  int status = 0;
  pid_t done;
  do
    done = waitpid(mPid, &status, 0);
  while (done < 0 && errno == EINTR);
  mPid = -1;
  return done < 0 ? -1 : StatusOf(status);
}

int ChildProcess::WaitFor(long timeoutMs) {
  if (mPid <= 0)
    return -1;
  long deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done == mPid) {
      mPid = -1;
      return StatusOf(status);
    }
    if (done < 0 && errno != EINTR) {
      mPid = -1;
      return -1;
    }
    // Checked after the poll, so a timeout of 0 still looks once. On -2 mPid is kept, and the
    // child can be waited for again.
    if (MonotonicMs() >= deadline)
      return -2;
    usleep(5000);
  }
}

int RunToEnd(const ProgramRun &run) {
  ChildProcess child;
  if (!child.Start(run))
    return -1;
  return child.Wait();
}

long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
