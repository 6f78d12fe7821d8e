// Drives the progress window with a stand-in worker instead of an update, so that the window's
// tests can hold the progress at a chosen value for a chosen time:
//   progressui_probe <percent>:<hold-ms>...
// The worker stores each percentage in turn and holds it for its time, then asks the window to
// quit. At the end the
// program prints ShowProgressUI's result and, in CLOCK_MONOTONIC milliseconds, when ShowProgressUI
// was called, when the quit was requested and when ShowProgressUI returned.

#include "progressui.h"

#include "common.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kMaxSteps = 16;
float sPercent[kMaxSteps];
long sHoldMs[kMaxSteps];
int sSteps;
long sQuitAtMs;

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void *FakeWorker(void *) {
  for (int i = 0; i < sSteps; ++i) {
    UpdateProgressUI(sPercent[i]);
    usleep(static_cast<useconds_t>(sHoldMs[i]) * 1000);
  }
  sQuitAtMs = NowMs();
  QuitProgressUI();
  return nullptr;
}

} // namespace

int main(int argc, char **argv) {
  // What the window logs goes to standard error.
  gLogFP = stderr;
  InitProgressUI(&argc, &argv);
  for (sSteps = 0; sSteps + 1 < argc && sSteps < kMaxSteps; ++sSteps) {
    char *end = nullptr;
    sPercent[sSteps] = strtof(argv[sSteps + 1], &end);
    if (*end != ':')
      break;
    sHoldMs[sSteps] = strtol(end + 1, nullptr, 10);
  }
  if (sSteps == 0 || sSteps + 1 != argc) {
    fprintf(stderr, "usage: progressui_probe <percent>:<hold-ms>...\n");
    return 1;
  }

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
