#include "progressrecorder.h"

#include "progressui.h"

namespace {
std::vector<float> sValues;
int sQuitRequests = 0;
} // namespace

const std::vector<float> &recorded_progress() { return sValues; }

int recorded_quit_requests() { return sQuitRequests; }

void reset_progress_recorder() {
  sValues.clear();
  sQuitRequests = 0;
}

int InitProgressUI(int *, char ***) { return 0; }

// There is no window to show.
int ShowProgressUI(void) { return -1; }

void UpdateProgressUI(float progress) { sValues.push_back(progress); }

void QuitProgressUI(void) { sQuitRequests++; }
