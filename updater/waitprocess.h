// Waiting for the process that started the updater (the application) to end, whether or not it
// is the updater's child: the application starts the updater, so it is normally not.
#ifndef PARVEK_UPDATER_WAITPROCESS_H
#define PARVEK_UPDATER_WAITPROCESS_H

#include <sys/types.h>

// What wait_for_process found.
enum WaitOutcome {
  kWaitNone = 0,   // pid is 0 or below: nothing to wait for
  kWaitNotRunning, // no process with that id was running
  kWaitEnded,      // the process ran and has ended (a child of the updater is reaped)
  kWaitFailed,     // the process could not be watched; the updater goes on without waiting
};

// Returns once process pid has ended. A child is reaped with waitpid; any other process is
// watched through a pidfd, or, where the kernel has none, by looking at it every
// pollIntervalMs milliseconds. started (may be null) is called once, before the waiting,
// when there is a running process to wait for.
WaitOutcome wait_for_process(pid_t pid, void (*started)(pid_t pid) = nullptr);

// The fallback on its own, for kernels without pidfd_open: looks whether pid still runs (a
// zombie has ended) every pollIntervalMs milliseconds. Gives kWaitNotRunning when it was not
// running at the first look, else kWaitEnded.
WaitOutcome wait_by_polling(pid_t pid, long pollIntervalMs, void (*started)(pid_t pid));

#endif
