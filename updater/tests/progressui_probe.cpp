// Drives the progress window with a stand-in worker instead of an update, so that the window's
// tests can hold the progress at a chosen value for a chosen time:
//   progressui_probe <percent> <hold-ms>
// The worker stores the percentage at once, waits, then asks the window to quit. At the end the
// program prints ShowProgressUI's result and, in CLOCK_MONOTONIC milliseconds, when ShowProgressUI
// was called, when the quit was requested and when ShowProgressUI returned.

#include "progressui.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

float sPercent;
long sHoldMs;
long sQuitAtMs;

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void *FakeWorker(void *) {
  UpdateProgressUI(sPercent);
  usleep(static_cast<useconds_t>(sHoldMs) * 1000);
  sQuitAtMs = NowMs();
  QuitProgressUI();
  return nullptr;
}

} // namespace

int main(int argc, char **argv) {
  InitProgressUI(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: progressui_probe <percent> <hold-ms>\n");
    return 1;
  }
  sPercent = strtof(argv[1], nullptr);
  sHoldMs = strtol(argv[2], nullptr, 10);

  pthread_t worker;
  if (pthread_create(&worker, nullptr, FakeWorker, nullptr) != 0)
    return 1;
  long shownAt = NowMs();
  int rv = ShowProgressUI();
  long returnedAt = NowMs();
  pthread_join(worker, nullptr);
  printf("show=%d called=%ld quit=%ld returned=%ld\n", rv, shownAt, sQuitAtMs, returnedAt);
  return 0;
}
