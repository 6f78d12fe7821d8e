#include "workerthreads.h"

#include <sched.h>
#include <unistd.h>

int core_count() {
  // The cores the process may run on (taskset, a container's cpuset), not all that are online.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    int cores = CPU_COUNT(&allowed);
    if (cores >= 1)
      return cores;
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 1 ? static_cast<int>(cores) : 1;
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
  mThreads.clear();
}
