#include "workerthreads.h"

#include <unistd.h>

int core_count() {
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
