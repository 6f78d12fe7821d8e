/*
 * Gathers progress values in one process-wide vector that lasts until reset.
 */
#include "progressrecorder.h"

namespace {
std::vector<float> sValues;
} // namespace

void record_progress(float percent) { sValues.push_back(percent); }

// Gives a live reference, so a later reset empties it too.
const std::vector<float> &recorded_progress() { return sValues; }

void reset_progress_recorder() { sValues.clear(); }
