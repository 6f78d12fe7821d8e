// A preloaded library that makes one file-system call of a program fail on purpose, or kills
// the program at that call.
//
// Only calls that concern the test's own directory count: calls on a path below FAULT_ROOT (a
// relative path counts when the current directory is below it) and calls on a descriptor or
// stdio stream opened on such a path. Calls made by the dynamic loader, by the toolkit reading
// its settings, or by libc internally (fopen's own open, stdio's own write) never reach these
// wrappers or never concern FAULT_ROOT, so the numbering is the same from run to run.
//
// Environment:
//   FAULT_ROOT    absolute directory; unset means nothing counts and nothing fails
//   FAULT_AT      the number (from 1) of the counted call that fails; 0 or unset: none fails.
//                 Several numbers, separated by commas, make each of those calls fail (a failure
//                 and then another one while the program handles it)
//   FAULT_ERRNO   the errno value the failed call gets, instead of the usual one below; several,
//                 separated by commas, go with the calls of FAULT_AT in their order
//   FAULT_REPORT  file that receives "count N" at exit and "fault CALL PATH" when the fault hits
//   FAULT_KIND    "fail" (the default); "short": then only read, write, writev, pread and
//                 pwrite count, and the chosen one moves half of its bytes (at least one), as the
//                 system may do at any time, so callers must carry on with the rest; "kill": the
//                 chosen call, of whichever thread, never happens: the process gets SIGKILL
//                 (after the report line), as if the power went or the user killed it there;
//                 "stop": as kill, but SIGSTOP, so that a test can look at the disk as it is
//                 at that moment (and then kill the process).
//   FAULT_TRACE   when set, every counted call adds "call N CALL PATH" to the report
//   FAULT_CORES   the number of processor cores the program is told of (sysconf); unset, it is
//                 told of one whenever FAULT_ROOT is set, so that it runs no second thread of its
//                 own and the numbering of the calls is the same in every run: FAULT_AT=n
//                 replays a failure
//   FAULT_MEMORY  the bytes of memory the program is told of (sysconf's physical pages); the
//                 budget of Prepare is a quarter of it, so that a few MiB have every add and
//                 patch stream in Execute
//   FAULT_HOLD    a name: the first counted call on a path ending with it waits, in its own
//                 thread only, for as long as the file FAULT_RELEASE exists, and is then made
//                 (a test holds the updater's worker while its window runs)
//   FAULT_KILL_AT the number of a later counted call at which the program gets SIGKILL, after
//                 the fault of FAULT_AT (of the kind "fail" or "short") has done its part: a
//                 kill that meets the program while it handles a failure
//
// A call given a directory descriptor and a relative name (openat, renameat, ...) is reported with
// the directory's path before the name, as "/.../app/data/big.txt".
//
// A failed call does nothing and sets errno: ENOSPC for calls that write or create, EIO for the
// others (or FAULT_ERRNO's value). Two calls cannot simply do nothing: close and fclose release
// their descriptor anyway (as the kernel does when close reports an error), and fclose first throws
// away the stream's buffered bytes, as when its final write fails.
//
// A program built with _FILE_OFFSET_BITS=64 and _TIME_BITS=64 calls the C library's 64-bit entry
// points (open64, lseek64, and on 32-bit x86 __fstat64_time64 and the like), one built without
// them the plain ones. Each entry point is wrapped here under its own name and reported under the
// plain one ("fstat"), so that a sweep meets the same calls in every build; for that, the shim
// itself is compiled with the plain interface's types, whatever the build's defines say. The
// reliability tests check that the updater imports no entry point of a wrapped call that is
// missing here (updaterun.unwrapped_calls).
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const int kMaxTrackedFd = 4096;

// Descriptors opened on a path below the root; written by whichever thread opens or closes.
unsigned char sTracked[kMaxTrackedFd];
const char *sRoot;
size_t sRootLength;
// FAULT_AT and FAULT_ERRNO: the calls that fail, and the errno each gets (0: the usual one).
const int kMaxFaults = 8;
long sFaultAt[kMaxFaults];
int sFaultErrno[kMaxFaults];
int sFaults;
// The errno of the fault that the calling thread's current call meets (0: the usual one).
__thread int tFaultErrno;
long sKillAt; // FAULT_KILL_AT
long sCount;
const char *sHold;    // FAULT_HOLD
const char *sRelease; // FAULT_RELEASE
int sHeld;
long sCores;  // what sysconf tells of the cores online; 0: the truth
long sMemory; // what sysconf tells of the memory, in bytes; 0: the truth
bool sShort;  // FAULT_KIND=short
bool sKill;   // FAULT_KIND=kill
bool sStop;   // FAULT_KIND=stop
bool sTrace;  // FAULT_TRACE set
const char *sReportPath;
bool sReady;

// Writes with the real open and write, so that the report never counts or fails itself.
void report(const char *fmt, ...) {
  if (!sReportPath) {
    return;
  }
  static int (*realOpen)(const char *, int, ...) =
      reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
  static ssize_t (*realWrite)(int, const void *, size_t) =
      reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
  static int (*realClose)(int) = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  char line[4200];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  if (static_cast<size_t>(n) >= sizeof line) {
    n = sizeof line - 1;
  }
  int fd = realOpen(sReportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  ssize_t written = realWrite(fd, line, static_cast<size_t>(n));
  (void)written;
  realClose(fd);
}

// Reads up to kMaxFaults numbers separated by commas into out; gives how many.
int read_numbers(const char *text, long *out) {
  int count = 0;
  while (text && *text && count < kMaxFaults) {
    char *end;
    long n = strtol(text, &end, 10);
    if (end == text)
      break;
    out[count++] = n;
    text = *end == ',' ? end + 1 : end;
  }
  return count;
}

__attribute__((constructor)) void shim_init() {
  sRoot = getenv("FAULT_ROOT");
  if (sRoot && sRoot[0] == '/') {
    sRootLength = strlen(sRoot);
    while (sRootLength > 1 && sRoot[sRootLength - 1] == '/') {
      sRootLength--;
    }
  } else {
    sRoot = nullptr;
  }
  long at[kMaxFaults];
  long errs[kMaxFaults];
  int atCount = read_numbers(getenv("FAULT_AT"), at);
  int errCount = read_numbers(getenv("FAULT_ERRNO"), errs);
  for (int i = 0; i < atCount; i++) {
    if (at[i] <= 0)
      continue;
    // The last FAULT_ERRNO value goes with the calls beyond its list.
    sFaultAt[sFaults] = at[i];
    sFaultErrno[sFaults++] = errCount ? static_cast<int>(errs[i < errCount ? i : errCount - 1]) : 0;
  }
  const char *killAt = getenv("FAULT_KILL_AT");
  sKillAt = killAt ? strtol(killAt, nullptr, 10) : 0;
  sReportPath = getenv("FAULT_REPORT");
  const char *kind = getenv("FAULT_KIND");
  sShort = kind && strcmp(kind, "short") == 0;
  sKill = kind && strcmp(kind, "kill") == 0;
  sStop = kind && strcmp(kind, "stop") == 0;
  sTrace = getenv("FAULT_TRACE") != nullptr;
  sHold = getenv("FAULT_HOLD");
  sRelease = getenv("FAULT_RELEASE");
  const char *cores = getenv("FAULT_CORES");
  sCores = cores ? strtol(cores, nullptr, 10) : sRoot ? 1 : 0;
  const char *memory = getenv("FAULT_MEMORY");
  sMemory = memory ? strtol(memory, nullptr, 10) : 0;
  sReady = true;
}

__attribute__((destructor)) void shim_fini() {
  if (sRoot) {
    report("count %ld\n", __atomic_load_n(&sCount, __ATOMIC_SEQ_CST));
  }
}

bool below_root(const char *dir) {
  return strncmp(dir, sRoot, sRootLength) == 0 &&
         (dir[sRootLength] == '/' || dir[sRootLength] == '\0');
}

bool path_counts(const char *path) {
  if (!sReady || !sRoot || !path) {
    return false;
  }
  if (path[0] == '/') {
    return below_root(path);
  }
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) && below_root(cwd);
}

bool fd_counts(int fd) {
  return sReady && sRoot && fd >= 0 && fd < kMaxTrackedFd &&
         __atomic_load_n(&sTracked[fd], __ATOMIC_SEQ_CST);
}

bool stream_counts(FILE *stream) { return stream && fd_counts(fileno(stream)); }

// A path given with a directory descriptor counts when that directory does.
bool at_counts(int dirfd, const char *path) {
  if (path && path[0] != '/' && dirfd != AT_FDCWD) {
    return fd_counts(dirfd);
  }
  return path_counts(path);
}

void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxTrackedFd) {
    __atomic_store_n(&sTracked[fd], on ? 1 : 0, __ATOMIC_SEQ_CST);
  }
}

// Counts one read or write that concerns the root; true when this is the call that must fail
// or come up short.
bool hit_io(bool counts, const char *call, const char *what) {
  if (!counts) {
    return false;
  }
  long n = __atomic_add_fetch(&sCount, 1, __ATOMIC_SEQ_CST);
  if (sHold && sRelease && what && strlen(what) >= strlen(sHold) &&
      strcmp(what + strlen(what) - strlen(sHold), sHold) == 0 &&
      __atomic_exchange_n(&sHeld, 1, __ATOMIC_SEQ_CST) == 0) {
    // The release file lies outside FAULT_ROOT: looking at it counts no call.
    while (access(sRelease, F_OK) == 0)
      usleep(2000);
  }
  if (sTrace) {
    report("call %ld %s %s\n", n, call, what ? what : "");
  }
  if (n == sKillAt) {
    report("kill %s %s\n", call, what ? what : "");
    kill(getpid(), SIGKILL);
    for (;;)
      pause();
  }
  int fault = 0;
  while (fault < sFaults && sFaultAt[fault] != n)
    fault++;
  if (fault == sFaults) {
    return false;
  }
  tFaultErrno = sFaultErrno[fault];
  report("fault %s %s\n", call, what ? what : "");
  if (sKill) {
    // The whole process, every thread, ends here; the call is never made.
    kill(getpid(), SIGKILL);
    for (;;)
      pause();
  }
  if (sStop) {
    // Every thread stops before the call; should the process go on, the call is made.
    kill(getpid(), SIGSTOP);
    return false;
  }
  return true;
}

// Counts any other call that concerns the root; true when this is the call that must fail.
bool hit(bool counts, const char *call, const char *what) {
  return !sShort && hit_io(counts, call, what);
}

// The errno value of a call that fails here: FAULT_ERRNO's for its fault, or usual.
int fault_errno(int usual) { return tFaultErrno ? tFaultErrno : usual; }

// The byte count of a call that comes up short.
size_t shortened(size_t count) { return count > 1 ? count / 2 : count; }

// The name of a tracked descriptor, for the report.
const char *fd_name(int fd, char *buf, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

// The name of path given beside the directory descriptor dirfd, for the report: the directory's
// path, then path (a path given whole is itself).
const char *at_name(int dirfd, const char *path, char *buf, size_t size) {
  if (!path || path[0] == '/' || dirfd == AT_FDCWD)
    return path;
  fd_name(dirfd, buf, size);
  size_t n = strlen(buf);
  snprintf(buf + n, size - n, "/%s", path);
  return buf;
}

template <typename F> F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name, type)                                                                           \
  using name##_fn = type;                                                                          \
  static name##_fn real_##name = real<name##_fn>(#name)

bool creates(int flags) { return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0; }

int do_open(const char *call, int (*fn)(const char *, int, ...), const char *path, int flags,
            mode_t mode) {
  bool counts = path_counts(path);
  if (hit(counts, call, path)) {
    errno = fault_errno(creates(flags) ? ENOSPC : EIO);
    return -1;
  }
  int fd = fn(path, flags, mode);
  if (counts) {
    track(fd, true);
  }
  return fd;
}

int do_openat(const char *call, int (*fn)(int, const char *, int, ...), int dirfd, const char *path,
              int flags, mode_t mode) {
  bool counts = at_counts(dirfd, path);
  char name[4096];
  if (hit(counts, call, counts ? at_name(dirfd, path, name, sizeof name) : path)) {
    errno = fault_errno(creates(flags) ? ENOSPC : EIO);
    return -1;
  }
  int fd = fn(dirfd, path, flags, mode);
  if (counts) {
    track(fd, true);
  }
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// A read or write of count bytes through fn: it fails, or comes up short with FAULT_KIND=short.
// rest are fn's arguments after the count (an offset, a buffer size).
template <typename Buffer, typename... Rest>
ssize_t do_io(ssize_t (*fn)(int, Buffer, size_t, Rest...), const char *call, int errcode, int fd,
              Buffer buf, size_t count, Rest... rest) {
  char name[4096];
  if (fd_counts(fd) && hit_io(true, call, fd_name(fd, name, sizeof name))) {
    if (sShort) {
      return fn(fd, buf, shortened(count), rest...);
    }
    errno = fault_errno(errcode);
    return -1;
  }
  return fn(fd, buf, count, rest...);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  REAL(open, int (*)(const char *, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open", real_open, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  REAL(open64, int (*)(const char *, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open", real_open64, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat, int (*)(int, const char *, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat("openat", real_openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  REAL(openat64, int (*)(int, const char *, int, ...));
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat("openat", real_openat64, dirfd, path, flags, mode);
}

// The fortified forms of open, which a hardened build calls where the flags ask for no mode.
int __open_2(const char *path, int flags) {
  REAL(open, int (*)(const char *, int, ...));
  return do_open("open", real_open, path, flags, 0);
}

int __open64_2(const char *path, int flags) {
  REAL(open64, int (*)(const char *, int, ...));
  return do_open("open", real_open64, path, flags, 0);
}

int __openat_2(int dirfd, const char *path, int flags) {
  REAL(openat, int (*)(int, const char *, int, ...));
  return do_openat("openat", real_openat, dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags) {
  REAL(openat64, int (*)(int, const char *, int, ...));
  return do_openat("openat", real_openat64, dirfd, path, flags, 0);
}

int creat(const char *path, mode_t mode) {
  REAL(open, int (*)(const char *, int, ...));
  return do_open("creat", real_open, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode) {
  REAL(open64, int (*)(const char *, int, ...));
  return do_open("creat", real_open64, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
  REAL(close, int (*)(int));
  bool counts = fd_counts(fd);
  char name[4096];
  bool fail = counts && hit(true, "close", fd_name(fd, name, sizeof name));
  track(fd, false);
  int rc = real_close(fd);
  if (fail) {
    errno = fault_errno(EIO);
    return -1;
  }
  return rc;
}

// A copy of a tracked descriptor is tracked too.
int dup(int fd) {
  REAL(dup, int (*)(int));
  char name[4096];
  bool counts = fd_counts(fd);
  if (counts && hit(true, "dup", fd_name(fd, name, sizeof name))) {
    errno = fault_errno(EMFILE);
    return -1;
  }
  int copy = real_dup(fd);
  track(copy, counts);
  return copy;
}

ssize_t read(int fd, void *buf, size_t count) {
  REAL(read, ssize_t(*)(int, void *, size_t));
  return do_io(real_read, "read", EIO, fd, buf, count);
}

// The read of a program built with _FORTIFY_SOURCE, which first checks count against the size
// of the buffer.
ssize_t __read_chk(int fd, void *buf, size_t count, size_t size) {
  REAL(__read_chk, ssize_t(*)(int, void *, size_t, size_t));
  return do_io(real___read_chk, "read", EIO, fd, buf, count, size);
}

ssize_t write(int fd, const void *buf, size_t count) {
  REAL(write, ssize_t(*)(int, const void *, size_t));
  return do_io(real_write, "write", ENOSPC, fd, buf, count);
}

// A gathered write counts as one write; coming up short, it moves half of its bytes.
ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  REAL(writev, ssize_t(*)(int, const struct iovec *, int));
  REAL(write, ssize_t(*)(int, const void *, size_t));
  char name[4096];
  if (fd_counts(fd) && hit_io(true, "writev", fd_name(fd, name, sizeof name))) {
    if (!sShort) {
      errno = fault_errno(ENOSPC);
      return -1;
    }
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
      total += iov[i].iov_len;
    size_t want = shortened(total);
    ssize_t done = 0;
    for (int i = 0; i < iovcnt && want > 0; i++) {
      size_t piece = iov[i].iov_len < want ? iov[i].iov_len : want;
      ssize_t n = real_write(fd, iov[i].iov_base, piece);
      if (n < 0)
        return done ? done : -1;
      done += n;
      want -= static_cast<size_t>(n);
      if (static_cast<size_t>(n) < piece)
        break;
    }
    return done;
  }
  return real_writev(fd, iov, iovcnt);
}

// The time64 stat record of 32-bit x86 (struct __stat64_t64); the wrappers only pass it on.
struct stat_time64;

// A call on a descriptor that fails as a whole when it is the chosen one.
#define FD_CALL(name, call, errcode, ret, params, args)                                            \
  ret name params {                                                                                \
    REAL(name, ret(*) params);                                                                     \
    char what[4096];                                                                               \
    if (fd_counts(fd) && hit(true, call, fd_name(fd, what, sizeof what))) {                        \
      errno = fault_errno(errcode);                                                                \
      return -1;                                                                                   \
    }                                                                                              \
    return real_##name args;                                                                       \
  }

// A read or write at an offset.
#define IO_AT_CALL(name, call, errcode, buftype, offtype)                                          \
  ssize_t name(int fd, buftype buf, size_t count, offtype offset) {                                \
    REAL(name, ssize_t (*)(int, buftype, size_t, offtype));                                        \
    return do_io(real_##name, call, errcode, fd, buf, count, offset);                              \
  }

// Gathered writes at an offset: counted and failed as a whole, never shortened.
FD_CALL(pwritev, "pwritev", ENOSPC, ssize_t,
        (int fd, const struct iovec *iov, int iovcnt, off_t offset), (fd, iov, iovcnt, offset))
FD_CALL(pwritev64, "pwritev", ENOSPC, ssize_t,
        (int fd, const struct iovec *iov, int iovcnt, off64_t offset), (fd, iov, iovcnt, offset))

IO_AT_CALL(pread, "pread", EIO, void *, off_t)
IO_AT_CALL(pread64, "pread", EIO, void *, off64_t)
IO_AT_CALL(pwrite, "pwrite", ENOSPC, const void *, off_t)
IO_AT_CALL(pwrite64, "pwrite", ENOSPC, const void *, off64_t)

FD_CALL(lseek, "lseek", EIO, off_t, (int fd, off_t offset, int whence), (fd, offset, whence))
FD_CALL(lseek64, "lseek", EIO, off64_t, (int fd, off64_t offset, int whence), (fd, offset, whence))
FD_CALL(fsync, "fsync", EIO, int, (int fd), (fd))
FD_CALL(fdatasync, "fdatasync", EIO, int, (int fd), (fd))
FD_CALL(syncfs, "syncfs", EIO, int, (int fd), (fd))
FD_CALL(fstat, "fstat", EIO, int, (int fd, struct stat *st), (fd, st))
FD_CALL(fstat64, "fstat", EIO, int, (int fd, struct stat64 *st), (fd, st))
FD_CALL(__fstat64_time64, "fstat", EIO, int, (int fd, struct stat_time64 *st), (fd, st))
FD_CALL(fchmod, "fchmod", EIO, int, (int fd, mode_t mode), (fd, mode))
FD_CALL(fchown, "fchown", EIO, int, (int fd, uid_t owner, gid_t group), (fd, owner, group))
FD_CALL(ftruncate, "ftruncate", EIO, int, (int fd, off_t length), (fd, length))
FD_CALL(ftruncate64, "ftruncate", EIO, int, (int fd, off64_t length), (fd, length))

#define PATH_CALL(name, call, errcode, ret, params, args)                                          \
  ret name params {                                                                                \
    REAL(name, ret(*) params);                                                                     \
    if (hit(path_counts(path), call, path)) {                                                      \
      errno = fault_errno(errcode);                                                                \
      return -1;                                                                                   \
    }                                                                                              \
    return real_##name args;                                                                       \
  }

PATH_CALL(stat, "stat", EIO, int, (const char *path, struct stat *st), (path, st))
PATH_CALL(stat64, "stat", EIO, int, (const char *path, struct stat64 *st), (path, st))
PATH_CALL(__stat64_time64, "stat", EIO, int, (const char *path, struct stat_time64 *st), (path, st))
PATH_CALL(lstat, "lstat", EIO, int, (const char *path, struct stat *st), (path, st))
PATH_CALL(lstat64, "lstat", EIO, int, (const char *path, struct stat64 *st), (path, st))
PATH_CALL(__lstat64_time64, "lstat", EIO, int, (const char *path, struct stat_time64 *st),
          (path, st))
PATH_CALL(access, "access", EIO, int, (const char *path, int how), (path, how))
PATH_CALL(chmod, "chmod", EIO, int, (const char *path, mode_t mode), (path, mode))
PATH_CALL(mkdir, "mkdir", ENOSPC, int, (const char *path, mode_t mode), (path, mode))
PATH_CALL(remove, "remove", EIO, int, (const char *path), (path))
PATH_CALL(unlink, "unlink", EIO, int, (const char *path), (path))
PATH_CALL(rmdir, "rmdir", EIO, int, (const char *path), (path))
PATH_CALL(truncate, "truncate", EIO, int, (const char *path, off_t length), (path, length))
PATH_CALL(truncate64, "truncate", EIO, int, (const char *path, off64_t length), (path, length))

PATH_CALL(chown, "chown", EIO, int, (const char *path, uid_t owner, gid_t group),
          (path, owner, group))
PATH_CALL(lchown, "lchown", EIO, int, (const char *path, uid_t owner, gid_t group),
          (path, owner, group))
PATH_CALL(symlink, "symlink", ENOSPC, int, (const char *target, const char *path), (target, path))

// A path given beside a directory descriptor.
#define AT_CALL(name, call, errcode, params, args)                                                 \
  int name params {                                                                                \
    REAL(name, int(*) params);                                                                     \
    char what[4096];                                                                               \
    bool counts = at_counts(dirfd, path);                                                          \
    if (hit(counts, call, counts ? at_name(dirfd, path, what, sizeof what) : path)) {              \
      errno = fault_errno(errcode);                                                                \
      return -1;                                                                                   \
    }                                                                                              \
    return real_##name args;                                                                       \
  }

AT_CALL(mkdirat, "mkdirat", ENOSPC, (int dirfd, const char *path, mode_t mode), (dirfd, path, mode))
AT_CALL(fchmodat, "fchmodat", EIO, (int dirfd, const char *path, mode_t mode, int flags),
        (dirfd, path, mode, flags))
AT_CALL(fchownat, "fchownat", EIO,
        (int dirfd, const char *path, uid_t owner, gid_t group, int flags),
        (dirfd, path, owner, group, flags))
AT_CALL(fstatat, "fstatat", EIO, (int dirfd, const char *path, struct stat *st, int flags),
        (dirfd, path, st, flags))
AT_CALL(fstatat64, "fstatat", EIO, (int dirfd, const char *path, struct stat64 *st, int flags),
        (dirfd, path, st, flags))
AT_CALL(__fstatat64_time64, "fstatat", EIO,
        (int dirfd, const char *path, struct stat_time64 *st, int flags), (dirfd, path, st, flags))
AT_CALL(unlinkat, "unlinkat", EIO, (int dirfd, const char *path, int flags), (dirfd, path, flags))

int link(const char *from, const char *path) {
  REAL(link, int (*)(const char *, const char *));
  if (hit(path_counts(from) || path_counts(path), "link", path)) {
    errno = fault_errno(ENOSPC);
    return -1;
  }
  return real_link(from, path);
}

int linkat(int fromdir, const char *from, int todir, const char *path, int flags) {
  REAL(linkat, int (*)(int, const char *, int, const char *, int));
  char what[4096];
  if (hit(at_counts(fromdir, from) || at_counts(todir, path), "linkat",
          at_name(todir, path, what, sizeof what))) {
    errno = fault_errno(ENOSPC);
    return -1;
  }
  return real_linkat(fromdir, from, todir, path, flags);
}

int renameat(int fromdir, const char *from, int todir, const char *path) {
  REAL(renameat, int (*)(int, const char *, int, const char *));
  char what[4096];
  if (hit(at_counts(fromdir, from) || at_counts(todir, path), "renameat",
          at_name(todir, path, what, sizeof what))) {
    errno = fault_errno(EIO);
    return -1;
  }
  return real_renameat(fromdir, from, todir, path);
}

int renameat2(int fromdir, const char *from, int todir, const char *path, unsigned int flags) {
  REAL(renameat2, int (*)(int, const char *, int, const char *, unsigned int));
  char what[4096];
  if (hit(at_counts(fromdir, from) || at_counts(todir, path), "renameat2",
          at_name(todir, path, what, sizeof what))) {
    errno = fault_errno(EIO);
    return -1;
  }
  return real_renameat2(fromdir, from, todir, path, flags);
}

// The lock of an installation: a kill can come while it is taken; it never fails on purpose,
// since a lock that cannot be taken is another updater's business, not a file-system fault.
int flock(int fd, int operation) {
  REAL(flock, int (*)(int, int));
  char name[4096];
  if ((sKill || sStop) && fd_counts(fd))
    hit(true, "flock", fd_name(fd, name, sizeof name));
  return real_flock(fd, operation);
}

int rename(const char *from, const char *path) {
  REAL(rename, int (*)(const char *, const char *));
  if (hit(path_counts(from) || path_counts(path), "rename", path)) {
    errno = fault_errno(EIO);
    return -1;
  }
  return real_rename(from, path);
}

// stdio: its internal reads and writes bypass the wrappers above, so the stream calls count.

} // extern "C"

namespace {

FILE *do_fopen(FILE *(*fn)(const char *, const char *), const char *path, const char *mode) {
  bool counts = path_counts(path);
  if (hit(counts, "fopen", path)) {
    errno = fault_errno(strpbrk(mode, "wa+") ? ENOSPC : EIO);
    return nullptr;
  }
  FILE *stream = fn(path, mode);
  if (counts && stream) {
    track(fileno(stream), true);
  }
  return stream;
}

} // namespace

extern "C" {

FILE *fopen(const char *path, const char *mode) {
  REAL(fopen, FILE * (*)(const char *, const char *));
  return do_fopen(real_fopen, path, mode);
}

// The 64-bit one opens files of 2 GiB and more on 32-bit x86, where fopen refuses them.
FILE *fopen64(const char *path, const char *mode) {
  REAL(fopen64, FILE * (*)(const char *, const char *));
  return do_fopen(real_fopen64, path, mode);
}

FILE *fdopen(int fd, const char *mode) {
  REAL(fdopen, FILE * (*)(int, const char *));
  char name[4096];
  if (fd_counts(fd) && hit(true, "fdopen", fd_name(fd, name, sizeof name))) {
    errno = fault_errno(ENOMEM);
    return nullptr;
  }
  return real_fdopen(fd, mode);
}

int fclose(FILE *stream) {
  REAL(fclose, int (*)(FILE *));
  char name[4096];
  int fd = stream ? fileno(stream) : -1;
  bool fail = fd_counts(fd) && hit(true, "fclose", fd_name(fd, name, sizeof name));
  track(fd, false);
  if (fail) {
    __fpurge(stream);
  }
  int rc = real_fclose(stream);
  if (fail) {
    errno = fault_errno(ENOSPC);
    return EOF;
  }
  return rc;
}

int fflush(FILE *stream) {
  REAL(fflush, int (*)(FILE *));
  char name[4096];
  if (stream_counts(stream) && hit(true, "fflush", fd_name(fileno(stream), name, sizeof name))) {
    __fpurge(stream);
    errno = fault_errno(ENOSPC);
    return EOF;
  }
  return real_fflush(stream);
}

size_t fread(void *buf, size_t size, size_t count, FILE *stream) {
  REAL(fread, size_t(*)(void *, size_t, size_t, FILE *));
  char name[4096];
  if (stream_counts(stream) && hit(true, "fread", fd_name(fileno(stream), name, sizeof name))) {
    errno = fault_errno(EIO);
    return 0;
  }
  return real_fread(buf, size, count, stream);
}

size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream) {
  REAL(fwrite, size_t(*)(const void *, size_t, size_t, FILE *));
  char name[4096];
  if (stream_counts(stream) && hit(true, "fwrite", fd_name(fileno(stream), name, sizeof name))) {
    errno = fault_errno(ENOSPC);
    return 0;
  }
  return real_fwrite(buf, size, count, stream);
}

char *fgets(char *buf, int size, FILE *stream) {
  REAL(fgets, char *(*)(char *, int, FILE *));
  char name[4096];
  if (stream_counts(stream) && hit(true, "fgets", fd_name(fileno(stream), name, sizeof name))) {
    errno = fault_errno(EIO);
    return nullptr;
  }
  return real_fgets(buf, size, stream);
}

#define SEEK_CALL(name, call, offtype)                                                             \
  int name(FILE *stream, offtype offset, int whence) {                                             \
    REAL(name, int (*)(FILE *, offtype, int));                                                     \
    char what[4096];                                                                               \
    if (stream_counts(stream) && hit(true, call, fd_name(fileno(stream), what, sizeof what))) {    \
      errno = fault_errno(EIO);                                                                    \
      return -1;                                                                                   \
    }                                                                                              \
    return real_##name(stream, offset, whence);                                                    \
  }

SEEK_CALL(fseek, "fseek", long)
SEEK_CALL(fseeko, "fseeko", off_t)
SEEK_CALL(fseeko64, "fseeko", off64_t)

long sysconf(int name) {
  REAL(sysconf, long (*)(int));
  if ((name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) && sCores > 0) {
    return sCores;
  }
  if (name == _SC_PHYS_PAGES && sMemory > 0) {
    long page = real_sysconf(_SC_PAGESIZE);
    return page > 0 ? sMemory / page : sMemory;
  }
  return real_sysconf(name);
}

} // extern "C"
