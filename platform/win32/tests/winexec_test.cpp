/*
 * Runs WinExec on shell scripts in a temporary directory tree and checks its result codes, its
 * word splitting and what the started process inherits. The tests write scripts to bin/, start
 * them by paths relative to work/ and look for the marker files they leave, because the started
 * program is not a child that could be waited for. The last test installs a recording hook and
 * checks that the script runs only after the hook is removed.
 */
#include "winexec.h"
#include "winexec_hook.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A tree like the launcher's medium: work/ is the current directory, bin/ its sibling.
class WinExecTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winexec_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mRoot = tmpl;
    ASSERT_EQ(mkdir((mRoot + "/work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((mRoot + "/bin").c_str(), 0755), 0);
    // The current directory belongs to the whole process, so it is saved before the move, and
    // TearDown goes back to it before deleting the tree.
    ASSERT_NE(getcwd(mSavedCwd, sizeof mSavedCwd), nullptr);
    ASSERT_EQ(chdir((mRoot + "/work").c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(mSavedCwd), 0);
    EXPECT_EQ(system(("rm -rf '" + mRoot + "'").c_str()), 0);
  }

  void WriteFile(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream out(mRoot + "/" + path);
    out << text;
    out.close();
    ASSERT_EQ(chmod((mRoot + "/" + path).c_str(), mode), 0);
  }

  // A program that writes its current directory and arguments, one a line, to a marker file.
  void WriteRecorder(const std::string &path) {
    // The rename makes the marker appear whole, so a test that sees the .ran file can read it at
    // once. $0 is the path that was executed, which puts the marker beside the script.
    WriteFile(path,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$PWD\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.ran\"\n",
              0755);
  }

  // Waits up to five seconds for a file; the started program runs on its own time.
  bool WaitFor(const std::string &path) {
    for (int i = 0; i < 500; i++) {
      if (access((mRoot + "/" + path).c_str(), F_OK) == 0)
        return true;
      usleep(10000);
    }
    return false;
  }

  std::vector<std::string> Lines(const std::string &path) {
    std::ifstream in(mRoot + "/" + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
      lines.push_back(line);
    return lines;
  }

  static void ExpectNoChildLeft() {
    errno = 0;
    // With no child at all waitpid fails with ECHILD; a running child would give 0 and a zombie
    // its process id.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  std::string mRoot;
  char mSavedCwd[4096];
};

TEST_F(WinExecTest, StartsRelativeWindowsPathInCurrentDirectoryWithWindowsWords) {
  struct Case {
    const char *cmdLine;
    std::vector<std::string> args;
  };
  // In the third line, the two backslashes before a quote become one and the quote opens a group,
  // which gives a\b c. The single backslash before "x makes that quote literal, the one in d\e
  // stays, and the doubled quote inside "f""g" yields one quote: f"g.
  const Case cases[] = {
      {"..\\bin\\prog.exe", {}},
      {"  ..\\bin\\prog.exe\tone  \"two three\" ", {"one", "two three"}},
      {"\"..\\bin\\prog.exe\" a\\\\\"b c\" \\\"x d\\e \"f\"\"g\"",
       {"a\\b c", "\"x", "d\\e", "f\"g"}},
      // No shell sees the line: its syntax stays text.
      {"..\\bin\\prog.exe $(touch pwned);touch pwned2 |x",
       {"$(touch", "pwned);touch", "pwned2", "|x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdLine);
    WriteRecorder("bin/prog.exe");
    EXPECT_EQ(WinExec(c.cmdLine, SW_SHOWNORMAL), kWinExecStarted);
    ASSERT_TRUE(WaitFor("bin/prog.exe.ran"));
    std::vector<std::string> expected = {mRoot + "/work"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Lines("bin/prog.exe.ran"), expected);
    // Otherwise the next case would find the old marker at once and compare the previous
    // arguments.
    ASSERT_EQ(unlink((mRoot + "/bin/prog.exe.ran").c_str()), 0);
    ExpectNoChildLeft();
  }
  EXPECT_NE(access("pwned", F_OK), 0);
  EXPECT_NE(access("pwned2", F_OK), 0);
}

TEST_F(WinExecTest, ReturnsWhileTheProgramRunsAndLeavesNoZombie) {
  WriteFile("bin/slow.exe", "#!/bin/sh\necho $$ > \"$0.pid\"\nsleep 20\ntouch \"$0.done\"\n", 0755);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_EQ(WinExec("..\\bin\\slow.exe", SW_SHOWMAXIMIZED), kWinExecStarted);
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The script sleeps for 20 seconds, so a WinExec that waited for it would exceed this limit.
  EXPECT_LT(end.tv_sec - start.tv_sec, 5);
  ExpectNoChildLeft();
  ASSERT_TRUE(WaitFor("bin/slow.exe.pid"));
  std::vector<std::string> pid = Lines("bin/slow.exe.pid");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_NE(access((mRoot + "/bin/slow.exe.done").c_str(), F_OK), 0);
  // The program is in a session of its own, not in this test's.
  pid_t programPid = (pid_t)atoi(pid[0].c_str());
  EXPECT_EQ(getsid(programPid), programPid);
  // Its process group holds the shell and its sleep, which still hold this test's output.
  EXPECT_EQ(kill(-programPid, SIGTERM), 0);
}

TEST_F(WinExecTest, ReportsWhyAProgramCouldNotBeStarted) {
  WriteFile("bin/plain.exe", "#!/bin/sh\ntouch \"$0.ran\"\n", 0644);
  WriteFile("bin/garbage.exe", "MZ\x90\x00 not a program of this system\n", 0755);
  struct Case {
    const char *cmdLine;
    UINT result;
  };
  // The first two both fail with ENOENT; whether the parent directory exists, as ../bin does and
  // ../nowhere does not, decides between 2 and 3. Executing a directory gives EACCES, like a
  // missing execute bit. The last two contain no word, so no process is forked.
  const Case cases[] = {
      {"..\\bin\\missing.exe", ERROR_FILE_NOT_FOUND},
      {"..\\nowhere\\prog.exe", ERROR_PATH_NOT_FOUND},
      {"..\\bin\\plain.exe", ERROR_ACCESS_DENIED}, // no execute bit, even for root
      {"..\\bin", ERROR_ACCESS_DENIED},
      {"..\\bin\\garbage.exe", ERROR_BAD_FORMAT},
      {"", ERROR_FILE_NOT_FOUND},
      {" \t ", ERROR_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdLine);
    EXPECT_EQ(WinExec(c.cmdLine, SW_SHOWNORMAL), c.result);
    ExpectNoChildLeft();
  }
  EXPECT_NE(access((mRoot + "/bin/plain.exe.ran").c_str(), F_OK), 0);
}

TEST_F(WinExecTest, TheProgramInheritsOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on. Below 3 it would be one
  // of the standard descriptors, which the program does inherit.
  int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  // $$ is the shell's process id, so ls lists the shell's descriptors and not its own.
  WriteFile("bin/fds.exe", "#!/bin/sh\nls /proc/$$/fd > \"$0.tmp\" && mv \"$0.tmp\" \"$0.ran\"\n",
            0755);
  EXPECT_EQ(WinExec("..\\bin\\fds.exe", SW_SHOWNORMAL), kWinExecStarted);
  close(inheritable);
  ASSERT_TRUE(WaitFor("bin/fds.exe.ran"));
  // The shell itself may hold one more descriptor on its script; none of ours comes along.
  std::vector<std::string> fds = Lines("bin/fds.exe.ran");
  for (const std::string &fd : fds)
    EXPECT_NE(fd, std::to_string(inheritable));
  ExpectNoChildLeft();
}

class Recorder : public WinExecHook {
public:
  UINT Exec(LPCSTR cmdLine, UINT cmdShow) override {
    mCalls << cmdLine << "|" << cmdShow << "\n";
    // Differs from kWinExecStarted (33), so the hook's answer cannot be mistaken for a real start.
    return 42;
  }
  std::ostringstream mCalls;
};

TEST_F(WinExecTest, HookReceivesCallsInsteadOfAProcessBeingStarted) {
  WriteRecorder("bin/prog.exe");
  Recorder recorder;
  EXPECT_EQ(winexec_set_hook(&recorder), nullptr);
  EXPECT_EQ(WinExec("..\\bin\\prog.exe", SW_SHOWMAXIMIZED), 42u);
  EXPECT_EQ(WinExec("..\\bin\\prog.exe x", SW_SHOWNORMAL), 42u);
  EXPECT_EQ(winexec_set_hook(nullptr), &recorder);
  EXPECT_EQ(recorder.mCalls.str(), "..\\bin\\prog.exe|3\n..\\bin\\prog.exe x|1\n");
  // Gives a script started by mistake a tenth of a second to leave its marker before its absence
  // is checked.
  usleep(100000);
  EXPECT_NE(access((mRoot + "/bin/prog.exe.ran").c_str(), F_OK), 0);
  // Without the hook the program starts again.
  EXPECT_EQ(WinExec("..\\bin\\prog.exe", SW_SHOWNORMAL), kWinExecStarted);
  EXPECT_TRUE(WaitFor("bin/prog.exe.ran"));
}

} // namespace
