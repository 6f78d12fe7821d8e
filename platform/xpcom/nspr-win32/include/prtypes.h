// The few base types of the host's portable runtime that the component model uses on Windows,
// where the runtime is the host's DLL nspr4.dll (its stand-in is built beside this header).
#ifndef PARVEK_PLATFORM_XPCOM_NSPR_WIN32_INCLUDE_PRTYPES_H
#define PARVEK_PLATFORM_XPCOM_NSPR_WIN32_INCLUDE_PRTYPES_H

#include <stdint.h>

typedef int32_t PRInt32;

#if defined(NSPR_STANDIN_BUILD)
#define NSPR_API(type) extern "C" __declspec(dllexport) type
#else
#define NSPR_API(type) extern "C" __declspec(dllimport) type
#endif

#endif
