// Stands in for the progress window in tests: records every value the phases report.
#ifndef PARVEK_UPDATER_TESTS_PROGRESSRECORDER_H
#define PARVEK_UPDATER_TESTS_PROGRESSRECORDER_H

#include <vector>

// A progress callback that records its value.
void record_progress(float percent);

// Every value given to record_progress since the last reset, in order.
const std::vector<float> &recorded_progress();

void reset_progress_recorder();

#endif
