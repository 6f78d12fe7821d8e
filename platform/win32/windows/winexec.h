// The Windows build calls the system's own WinExec, with the system's types and show-window
// values.
#ifndef PARVEK_PLATFORM_WIN32_WINDOWS_WINEXEC_H
#define PARVEK_PLATFORM_WIN32_WINDOWS_WINEXEC_H

// Without these, windows.h defines min and max as macros, which break the C++ and Qt headers
// that come after it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#endif
