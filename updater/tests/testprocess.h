#ifndef PARVEK_UPDATER_TESTS_TESTPROCESS_H
#define PARVEK_UPDATER_TESTS_TESTPROCESS_H

// Starting the programs under test from the tests: in a chosen directory, with a chosen argument
// vector (argument 0 may differ from the file run), environment changes, and standard error kept
// in a file.

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct ProgramRun {
  std::string file;              // the program to run
  std::vector<std::string> argv; // its whole argument vector, argument 0 included
  std::string cwd;               // empty: the test's own directory
  std::vector<std::string> set;  // "NAME=value" entries added to the environment
  std::vector<std::string> unset;
  std::string stdoutPath; // empty: /dev/null
  std::string stderrPath; // empty: /dev/null
  rlim_t softNoFile = 0;  // non-zero: the soft limit of open files the program starts with
};

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess(); // kills and reaps a child still running
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool Start(const ProgramRun &run);
  // The exit status, or 128 + the signal, or -1 when nothing runs.
  int Wait();
  // Waits at most timeoutMs; -2 when the child is still running then.
  int WaitFor(long timeoutMs);
  pid_t pid() const { return mPid; }

private:
  pid_t mPid = -1; // -1 when no child is running
};

// Runs the program to its end: its exit status as Wait gives it.
int RunToEnd(const ProgramRun &run);

long MonotonicMs();

#endif
