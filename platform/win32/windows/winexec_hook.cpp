// Every call of WinExec in a program goes through one entry of its import table, which the
// loader fills with the system's function. The hook takes that entry's place, so that the code
// under test calls WinExec exactly as it does in the program, and nothing of the hook is linked
// into the program itself. The compiler takes the entry for a constant within one function: a
// function that calls WinExec twice may call whichever it read first both times, so the hook is
// set between calls in different functions (the launcher calls it once per slot).
#include "winexec_hook.h"

#include <stdlib.h>

// The import table entry, by its linker name (the 8 is the bytes of arguments of a __stdcall
// function).
typedef UINT(WINAPI *WinExecFunction)(LPCSTR, UINT);
extern "C" WinExecFunction gWinExecImport __asm__("__imp__WinExec@8");

namespace {

WinExecHook *sHook = nullptr;
WinExecFunction sSystemWinExec = nullptr;

UINT WINAPI hooked_winexec(LPCSTR cmdLine, UINT cmdShow) { return sHook->Exec(cmdLine, cmdShow); }

// The loader may have made the import table read-only.
void set_import(WinExecFunction function) {
  DWORD previous;
  if (!VirtualProtect(&gWinExecImport, sizeof gWinExecImport, PAGE_READWRITE, &previous))
    abort();
  gWinExecImport = function;
  VirtualProtect(&gWinExecImport, sizeof gWinExecImport, previous, &previous);
}

} // namespace

WinExecHook *winexec_set_hook(WinExecHook *hook) {
  if (!sSystemWinExec)
    sSystemWinExec = gWinExecImport;
  WinExecHook *replaced = sHook;
  sHook = hook;
  set_import(hook ? hooked_winexec : sSystemWinExec);
  return replaced;
}
