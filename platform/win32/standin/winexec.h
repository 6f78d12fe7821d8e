// A small stand-in for the one Win32 call that the launcher makes: starting a program by its
// command line. Programs are started the way Windows starts them from WinExec: no shell, no
// waiting, the relative path resolved against the current directory. Its types and constants
// are the system's own names, so the Windows build takes windows/winexec.h in its place.
#ifndef PARVEK_PLATFORM_WIN32_STANDIN_WINEXEC_H
#define PARVEK_PLATFORM_WIN32_STANDIN_WINEXEC_H

#ifdef _WIN32
#error "the Windows build calls the system's WinExec: platform/win32/windows/winexec.h"
#endif

typedef unsigned int UINT;
typedef const char *LPCSTR;

// Show-window values that the launcher hands over.
enum : UINT {
  SW_SHOWNORMAL = 1,
  SW_SHOWMAXIMIZED = 3,
};

// Failure results; any result greater than 31 means that the program was started.
enum : UINT {
  ERROR_FILE_NOT_FOUND = 2, // the program file does not exist
  ERROR_PATH_NOT_FOUND = 3, // a directory on the way to it does not exist
  ERROR_ACCESS_DENIED = 5,  // it exists but may not be run
  ERROR_BAD_FORMAT = 11,    // it is not a program that this system can run
};

// Starts the program named by the first word of cmdLine, with the other words as its arguments.
// Words are separated by blanks or tabs; double quotes group blanks into a word, and a backslash
// escapes a quote as on Windows. In the program's path the Windows separators '\' become '/'.
// Returns 33 (kWinExecStarted) once the new process runs the program; 0 when memory or processes
// ran out; ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED or ERROR_BAD_FORMAT
// when the program could not be run. The started program is not waited for, and no process of
// it is left for the caller to collect. It runs in a session of its own and inherits only the
// standard input, output and error of the caller.
UINT WinExec(LPCSTR cmdLine, UINT cmdShow);

#endif
