// Records the launcher's WinExec calls instead of starting programs, for as long as it lives.
#ifndef PARVEK_LAUNCHER_TESTS_WINEXEC_RECORDER_H
#define PARVEK_LAUNCHER_TESTS_WINEXEC_RECORDER_H

#include "winexec_hook.h"

#include <string>
#include <utility>
#include <vector>

class WinExecRecorder : public WinExecHook {
public:
  typedef std::vector<std::pair<std::string, UINT>> Calls;

  WinExecRecorder() { mPrevious = winexec_set_hook(this); }
  ~WinExecRecorder() override { winexec_set_hook(mPrevious); }

  UINT Exec(LPCSTR cmdLine, UINT cmdShow) override {
    mCalls.emplace_back(cmdLine, cmdShow);
    return kWinExecStarted;
  }

  Calls mCalls;

private:
  WinExecHook *mPrevious;
};

#endif
