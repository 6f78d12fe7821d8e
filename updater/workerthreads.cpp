/*
 * Counts the usable cores and keeps the handles of started pthreads until they are joined.
 */
#include "workerthreads.h"

#include <sched.h>
#include <unistd.h>

int core_count() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed sysconf gives -1, which also becomes 1.
  int cores = online > 1 ? static_cast<int>(online) : 1;
  // Of those, the cores the process may run on (taskset, a container's cpuset).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    int mine = CPU_COUNT(&allowed);
    if (mine >= 1 && mine < cores)
      cores = mine;
  }
  return cores;
}

bool WorkerThreads::Start(void *(*fn)(void *), void *arg) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, fn, arg) != 0)
    return false;
  mThreads.push_back(thread);
  return true;
}

void WorkerThreads::Join() {
  for (pthread_t thread : mThreads)
    pthread_join(thread, nullptr);
  // The destructor calls Join again, and joining a pthread twice is undefined.
  mThreads.clear();
}
