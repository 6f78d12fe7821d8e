// Lets tests see the launcher's WinExec calls instead of programs being started. The stand-in
// (standin/) and the Windows build (windows/) each install the hook their own way.
#ifndef PARVEK_PLATFORM_WIN32_WINEXEC_HOOK_H
#define PARVEK_PLATFORM_WIN32_WINEXEC_HOOK_H

#include "winexec.h"

// What the stand-in returns when the program was started; any result above 31 means that.
const UINT kWinExecStarted = 33;

// Receives every call of WinExec while it is installed, instead of a process being started.
class WinExecHook {
public:
  virtual ~WinExecHook() {}
  virtual UINT Exec(LPCSTR cmdLine, UINT cmdShow) = 0;
};

// Installs a hook (null starts real processes again) and returns the one it replaces.
WinExecHook *winexec_set_hook(WinExecHook *hook);

#endif
