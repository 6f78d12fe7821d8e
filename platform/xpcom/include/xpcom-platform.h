// Everything that differs between the systems the component model runs on: calling convention,
// symbol export and import, how the component's one line reaches standard output, the glue's
// atomic reference counts, how a host loads a library, and the few descriptor calls a host
// needs to move standard output aside.
// Every other file of the component model, the component and its hosts is portable C++.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_XPCOM_PLATFORM_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_XPCOM_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <pratom.h>
#include <windows.h>

// Interface methods and the glue's callbacks use the system's standard convention.
#define NS_CALLCONV __stdcall
#define NS_EXPORT_MODULE extern "C" __declspec(dllexport)
#if defined(XPCOM_HOST_BUILD)
#define NS_HOST_API __declspec(dllexport)
#else
#define NS_HOST_API __declspec(dllimport)
#endif
// File name of the component library, beside the host program.
#define NS_PLATFORM_COMPONENT_RELPATH "nsParvek.dll"

// Writes the component's one line to standard output with the runtime library's printf.
inline void ns_platform_write_stdout(const char *text) { printf("%s", text); }

// The glue's reference counts, with the atomic operations of the host's nspr4.dll; both return
// the new value.
typedef PRInt32 ns_atomic_t;
inline long ns_atomic_increment(ns_atomic_t *value) { return PR_AtomicIncrement(value); }
inline long ns_atomic_decrement(ns_atomic_t *value) { return PR_AtomicDecrement(value); }

typedef HMODULE ns_library_t;
inline ns_library_t ns_platform_load_library(const char *path) { return LoadLibraryA(path); }
inline void *ns_platform_find_symbol(ns_library_t lib, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(lib, name));
}
inline void ns_platform_unload_library(ns_library_t lib) { FreeLibrary(lib); }
inline const char *ns_platform_library_error() { return "LoadLibrary failed"; }

// Directory of the running program, with a trailing separator; 0 on success, -1 otherwise.
inline int ns_platform_program_dir(char *buf, size_t size) {
  DWORD n = GetModuleFileNameA(NULL, buf, (DWORD)size);
  if (n == 0 || n >= size)
    return -1;
  while (n > 0 && buf[n - 1] != '\\' && buf[n - 1] != '/')
    n--;
  buf[n] = '\0';
  return n > 0 ? 0 : -1;
}

inline int ns_platform_dup(int fd) { return _dup(fd); }
inline int ns_platform_dup2(int from, int to) { return _dup2(from, to); }
inline int ns_platform_close(int fd) { return _close(fd); }
inline void ns_platform_binary_stdout() { _setmode(_fileno(stdout), _O_BINARY); }

#else // Linux and macOS

#include <dlfcn.h>
#include <pratom.h>
#include <prio.h>
#include <prprf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NS_CALLCONV
#define NS_EXPORT_MODULE extern "C" __attribute__((visibility("default")))
#define NS_HOST_API __attribute__((visibility("default")))
#define NS_PLATFORM_COMPONENT_RELPATH "../lib/nsParvek.so"

// Writes the component's one line with NSPR, unbuffered, on descriptor 1.
inline void ns_platform_write_stdout(const char *text) {
  PR_fprintf(PR_GetSpecialFD(PR_StandardOutput), "%s", text);
}

// The glue's reference counts, with NSPR's atomic operations; both return the new value.
typedef PRInt32 ns_atomic_t;
inline long ns_atomic_increment(ns_atomic_t *value) { return PR_AtomicIncrement(value); }
inline long ns_atomic_decrement(ns_atomic_t *value) { return PR_AtomicDecrement(value); }

typedef void *ns_library_t;
// A name without a directory is a file in the current directory, as a path on a command line
// is; dlopen would look for it on the library search path instead.
inline ns_library_t ns_platform_load_library(const char *path) {
  if (strchr(path, '/'))
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
  size_t n = strlen(path);
  char *local = static_cast<char *>(malloc(n + 3));
  if (!local)
    return nullptr;
  memcpy(local, "./", 2);
  memcpy(local + 2, path, n + 1);
  ns_library_t lib = dlopen(local, RTLD_NOW | RTLD_LOCAL);
  free(local);
  return lib;
}
inline void *ns_platform_find_symbol(ns_library_t lib, const char *name) {
  return dlsym(lib, name);
}
inline void ns_platform_unload_library(ns_library_t lib) { dlclose(lib); }
inline const char *ns_platform_library_error() {
  const char *text = dlerror();
  return text ? text : "unknown error";
}

// Directory of the running program, with a trailing separator; 0 on success, -1 otherwise.
inline int ns_platform_program_dir(char *buf, size_t size) {
  if (size < 2)
    return -1;
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n <= 0 || (size_t)n >= size - 1) // a path that filled the buffer may have been cut short
    return -1;
  while (n > 0 && buf[n - 1] != '/')
    n--;
  buf[n] = '\0';
  return n > 0 ? 0 : -1;
}

inline int ns_platform_dup(int fd) { return dup(fd); }
inline int ns_platform_dup2(int from, int to) { return dup2(from, to); }
inline int ns_platform_close(int fd) { return close(fd); }
inline void ns_platform_binary_stdout() {}

#endif

#endif
