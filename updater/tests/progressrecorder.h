// Stands in for the progress window in tests: records every value the worker reports.
#ifndef PARVEK_UPDATER_TESTS_PROGRESSRECORDER_H
#define PARVEK_UPDATER_TESTS_PROGRESSRECORDER_H

#include <vector>

// Every value given to UpdateProgressUI since the last reset, in order.
const std::vector<float> &recorded_progress();

// How often QuitProgressUI was called since the last reset.
int recorded_quit_requests();

void reset_progress_recorder();

#endif
