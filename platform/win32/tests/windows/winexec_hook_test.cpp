// The hook of the Windows build: while it is installed, WinExec calls reach it and no program is
// started; once it is removed, the system's WinExec answers again.
#include "winexec.h"
#include "winexec_hook.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

class Recorder : public WinExecHook {
public:
  explicit Recorder(UINT result) : mResult(result) {}
  UINT Exec(LPCSTR cmdLine, UINT cmdShow) override {
    mCalls << cmdLine << "|" << cmdShow << "\n";
    return mResult;
  }
  UINT mResult;
  std::ostringstream mCalls;
};

// The compiler takes an import table entry for a constant within a function, so one function
// that called WinExec before and after setting the hook might call the same one both times. The
// launcher calls it once per slot; the test calls it once per call of this function.
__attribute__((noinline)) UINT winexec(LPCSTR cmdLine, UINT cmdShow) {
  return WinExec(cmdLine, cmdShow);
}

const char kMissing[] = "..\\no-such-folder-here\\missing.exe";
const char kMissingHere[] = "missing-program-of-the-hook-test.exe";

TEST(WinExecHook, CallsReachTheHookInsteadOfTheSystem) {
  // Before any hook, the system itself tells that the program is not there.
  EXPECT_EQ(winexec(kMissingHere, SW_SHOWNORMAL), (UINT)ERROR_FILE_NOT_FOUND);

  Recorder first(42), second(77);
  EXPECT_EQ(winexec_set_hook(&first), nullptr);
  EXPECT_EQ(winexec(kMissing, SW_SHOWMAXIMIZED), 42u);
  EXPECT_EQ(winexec(kMissingHere, SW_SHOWNORMAL), 42u);
  // A second hook replaces the first, and is replaced by it again.
  EXPECT_EQ(winexec_set_hook(&second), &first);
  EXPECT_EQ(winexec(kMissing, SW_SHOWNORMAL), 77u);
  EXPECT_EQ(winexec_set_hook(&first), &second);
  EXPECT_EQ(winexec_set_hook(nullptr), &first);
  EXPECT_EQ(first.mCalls.str(), std::string(kMissing) + "|3\n" + kMissingHere + "|1\n");
  EXPECT_EQ(second.mCalls.str(), std::string(kMissing) + "|1\n");

  // Without the hook, the system's WinExec is back, with its own results.
  EXPECT_EQ(winexec(kMissingHere, SW_SHOWNORMAL), (UINT)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winexec_set_hook(nullptr), nullptr);
}

} // namespace
