// Waiting for a process: the updater's own child, a process that is not its child (as the
// application that starts the updater is), one that is not running, and none.

#include "waitprocess.h"

#include "testprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

std::vector<pid_t> sStarted;
void RecordStart(pid_t pid) { sStarted.push_back(pid); }

// A child that lives for ms milliseconds.
pid_t StartChild(int ms) {
  pid_t pid = fork();
  if (pid == 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    _exit(0);
  }
  return pid;
}

// A process that lives for ms milliseconds and is not this process's child: its parent, our
// child, starts it, tells its id and ends at once.
pid_t StartGrandchild(int ms) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t middle = fork();
  if (middle == 0) {
    close(fds[0]);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      close(fds[1]);
      usleep(static_cast<useconds_t>(ms) * 1000);
      _exit(0);
    }
    ssize_t n = write(fds[1], &grandchild, sizeof(grandchild));
    _exit(n == sizeof(grandchild) ? 0 : 1);
  }
  close(fds[1]);
  pid_t grandchild = -1;
  if (read(fds[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild))
    grandchild = -1;
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  return grandchild;
}

WaitOutcome WaitDirectly(pid_t pid) { return wait_for_process(pid, RecordStart); }
WaitOutcome WaitByPolling(pid_t pid) { return wait_by_polling(pid, 10, RecordStart); }

struct Way {
  const char *name;
  WaitOutcome (*wait)(pid_t pid);
};
const Way kWays[] = {{"wait_for_process", WaitDirectly}, {"wait_by_polling", WaitByPolling}};

class WaitProcess : public ::testing::Test {
protected:
  void SetUp() override { sStarted.clear(); }
};

TEST_F(WaitProcess, WaitsForAProcessThatIsNotItsChild) {
  for (const Way &way : kWays) {
    SCOPED_TRACE(way.name);
    sStarted.clear();
    pid_t pid = StartGrandchild(400);
    ASSERT_GT(pid, 0);
    long start = MonotonicMs();
    EXPECT_EQ(way.wait(pid), kWaitEnded);
    EXPECT_GE(MonotonicMs() - start, 300);
    EXPECT_EQ(sStarted, std::vector<pid_t>{pid});
  }
}

TEST_F(WaitProcess, WaitsForAndReapsItsChild) {
  pid_t pid = StartChild(300);
  ASSERT_GT(pid, 0);
  long start = MonotonicMs();
  EXPECT_EQ(wait_for_process(pid, RecordStart), kWaitEnded);
  EXPECT_GE(MonotonicMs() - start, 250);
  EXPECT_EQ(sStarted, std::vector<pid_t>{pid});
  // Reaped: no zombie is left.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(WaitProcess, AChildThatHasEndedIsReapedWithoutWaiting) {
  pid_t pid = StartChild(0);
  ASSERT_GT(pid, 0);
  usleep(200 * 1000); // a zombie by now
  EXPECT_EQ(wait_for_process(pid, RecordStart), kWaitEnded);
  EXPECT_TRUE(sStarted.empty());
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST_F(WaitProcess, NothingToWaitFor) {
  // A process that has ended and been reaped: its id names no process now.
  pid_t gone = StartChild(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  for (const Way &way : kWays) {
    SCOPED_TRACE(way.name);
    long start = MonotonicMs();
    EXPECT_EQ(way.wait(gone), kWaitNotRunning);
    EXPECT_LT(MonotonicMs() - start, 1000);
  }
  for (pid_t none : {0, -1}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(wait_for_process(none, RecordStart), kWaitNone);
  }
  EXPECT_TRUE(sStarted.empty());
}

} // namespace
