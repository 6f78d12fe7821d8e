// The updater program: waits for the application to exit, applies "update.kob" from the update
// directory on a worker thread while the main thread shows the progress window, records the
// outcome in "update.status" and "update.log", and then becomes the callback program.

#include "common.h"
#include "fileutils.h"
#include "memorybudget.h"
#include "progressui.h"
#include "signedupdate.h"
#include "update.h"
#include "updatedir.h"
#include "waitprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char kUsage[] = "Usage: updater <dir-path> <parent-pid> [working-dir callback args...]\n";

const char kHelp[] =
    "  Waits for process <parent-pid> (0: for none), applies <dir-path>/update.kob to the\n"
    "  current directory with backups and rollback, writes <dir-path>/update.status and\n"
    "  <dir-path>/update.log, and then runs callback with args in working-dir.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// "--help" or "--version" as the only argument, before the toolkit sees the command line: gives
// true with the exit status in *status.
bool HelpOrVersion(int argc, char **argv, int *status) {
  if (argc != 2)
    return false;
  if (strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
  } else if (strcmp(argv[1], "--version") == 0) {
    printf("updater %s\n", PARVEK_VERSION);
  } else {
    return false;
  }
  *status = fflush(stdout) == 0 ? 0 : 1;
  return true;
}

// Says on standard error when the update directory is missing, no directory or not writable:
// the status file and the log that would tell the outcome cannot be written there.
void WarnUnusableUpdateDir(const char *dir) {
  struct stat st;
  int err = 0;
  if (stat(dir, &st) != 0)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  else if (access(dir, W_OK | X_OK) != 0)
    err = errno;
  if (err != 0)
    fprintf(stderr,
            "updater: %s: the update directory cannot be used: %s; no status file can be "
            "written\n",
            dir, strerror(err));
}

// Entries added to the callback program's environment; putenv keeps the pointers.
char sNoRestartEntry[] = "NO_EM_RESTART=";
char sLaunchedChildEntry[] = "QOR_LAUNCHED_CHILD=1";

// The soft limit of open files the updater was started with; the callback program gets it back.
struct rlimit sStartNoFile;
bool sNoFileRaised = false;

// An update may hold more patch actions, each keeping its patch file open, than the usual soft
// limit of 1024 descriptors: take everything the hard limit allows.
void RaiseOpenFileLimit() {
  if (getrlimit(RLIMIT_NOFILE, &sStartNoFile) != 0 ||
      sStartNoFile.rlim_cur == sStartNoFile.rlim_max)
    return;
  struct rlimit raised = sStartNoFile;
  raised.rlim_cur = raised.rlim_max;
  sNoFileRaised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// Said on standard error when the wait for the application begins, so that an updater that seems
// to do nothing tells why; the log, opened after the wait, has its line too.
void SayWaiting(pid_t pid) {
  fprintf(stderr, "updater: waiting for process %d to end\n", static_cast<int>(pid));
}

// Exit status of an updater that found another one working on the same installation.
const int kExitLocked = 3;

// Takes the installation's lock: an flock on its directory, held until the process ends (or
// becomes the callback program, which does not inherit it), so a killed updater never leaves
// a stale one. Gives the descriptor; -2 when another process holds the lock; -1 when there is
// no lock to take, and the update then runs as it would.
int LockInstallation() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? -2 : -1;
  }
  return fd;
}

// The callback program starts with the limits of the application that started the updater.
void RestoreOpenFileLimit() {
  if (sNoFileRaised)
    setrlimit(RLIMIT_NOFILE, &sStartNoFile);
}

// Writes the outcome to "update.status", whole or not at all (written aside, flushed, renamed
// in place, the directory flushed). Gives false when it is not on disk.
bool WriteStatus(int result) {
  char line[32];
  int len = result == kResultOk ? snprintf(line, sizeof(line), "succeeded\n")
                                : snprintf(line, sizeof(line), "failed: %d\n", result);
  // The application reads the outcome after a restart, maybe after a power cut.
  if (len > 0 && update_dir_replace("update.status", line, static_cast<size_t>(len), 0644))
    return true;
  int err = errno;
  LogErrnoPrintf(err, "update.status cannot be written: %d\n", err);
  // Where the update directory is gone or read-only, the log is not there either: standard
  // error is the one place left to tell the outcome.
  fprintf(stderr, "updater: update.status cannot be written: %s; the outcome: %s", strerror(err),
          len > 0 ? line : "unknown\n");
  return false;
}

// The trusted keys file beside the program; empty when the program's place cannot be told, and
// then every update is refused.
char sKeysPath[kPathBufferSize];

void *UpdateThreadFunc(void * /* unused */) {
  UpdateRun run;
  run.mProgress = UpdateProgressUI;
  run.mKeysPath = sKeysPath;
  run.mChanges.KeepJournal();
  int result = recover_installation(&run.mRecovery);
  if (result == kResultOk)
    result = ApplyUpdate(&run);
  if (result != kResultOk)
    LogPrintf("failed: %d\n", result);
  else
    LogPrintf("succeeded\n");
  // Only now may the journal go: a run cut short before the status is settled again, and
  // told, by the next start; so is a run whose status could not be written.
  if (WriteStatus(result))
    FinishRun(&run);
  LogPrintf("calling QuitProgressUI\n");
  QuitProgressUI();
  return nullptr;
}

} // namespace

int main(int argc, char **argv) {
  int helpStatus = 0;
  if (HelpOrVersion(argc, argv, &helpStatus))
    return helpStatus;
  RaiseOpenFileLimit();
  return_large_blocks();
  InitProgressUI(&argc, &argv);

  if (argc < 3) {
    fputs(kUsage, stderr);
    return 1;
  }
  WarnUnusableUpdateDir(argv[1]);

  // No number, or 0, means there is nothing to wait for; a failed wait is of no concern. The
  // application is normally not the updater's child (it started the updater), so waitpid
  // alone would return at once.
  pid_t parent = static_cast<pid_t>(strtol(argv[2], nullptr, 10));
  WaitOutcome waited = wait_for_process(parent, SayWaiting);
  int waitError = errno;

  gSourcePath = argv[1];
  trusted_keys_path(sKeysPath, sizeof(sKeysPath));

  // One updater per installation: a second one changes nothing, not even the log or status.
  if (LockInstallation() == -2) {
    fputs("updater: another updater is working on this installation\n", stderr);
    return kExitLocked;
  }

  // A new log each run, never written through a link or into a FIFO at its name.
  int logFd = update_dir_create("update.log", 0666);
  if (logFd >= 0) {
    gLogFP = fdopen(logFd, "w");
    if (!gLogFP)
      close(logFd);
  }

  // The log opens only after the wait (before the lock it would be another updater's), so the
  // wait's line comes first in it.
  if (waited == kWaitEnded)
    LogPrintf("waited for process %d to end\n", static_cast<int>(parent));
  else if (waited == kWaitNotRunning)
    LogPrintf("process %d to wait for is not running\n", static_cast<int>(parent));
  else if (waited == kWaitFailed)
    LogPrintf("cannot wait for process %d: %s\n", static_cast<int>(parent), strerror(waitError));

  pthread_t worker;
  if (pthread_create(&worker, nullptr, UpdateThreadFunc, nullptr) == 0) {
    ShowProgressUI();
    pthread_join(worker, nullptr);
  }

  if (gLogFP) {
    fclose(gLogFP);
    gLogFP = nullptr;
  }

  if (argc >= 5) {
    putenv(sNoRestartEntry);
    putenv(sLaunchedChildEntry);
    if (chdir(argv[3]) != 0) {
      // Started from the current directory instead.
    }
    RestoreOpenFileLimit();
    execv(argv[4], argv + 4);
  }
  return 0;
}
