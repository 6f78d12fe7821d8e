// The threads that share out one piece of work (Prepare's Compute steps, the deletion of many
// backups): started one by one, joined together.
#ifndef PARVEK_UPDATER_WORKERTHREADS_H
#define PARVEK_UPDATER_WORKERTHREADS_H

#include <pthread.h>
#include <vector>

// The processor cores the process may run on; at least 1.
int core_count();

class WorkerThreads {
public:
  WorkerThreads() {}
  ~WorkerThreads() { Join(); }
  WorkerThreads(const WorkerThreads &) = delete;
  WorkerThreads &operator=(const WorkerThreads &) = delete;

  // Starts a thread running fn(arg). Gives false when none could be started: the caller then
  // does that share of the work itself.
  bool Start(void *(*fn)(void *), void *arg);

  // Waits for every thread started.
  void Join();

private:
  std::vector<pthread_t> mThreads;
};

#endif
