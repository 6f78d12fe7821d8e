// The tools run the updater's checks without its window: progress goes nowhere.
#include "progressui.h"

int InitProgressUI(int *, char ***) { return 0; }
int ShowProgressUI(void) { return -1; }
void UpdateProgressUI(float) {}
void QuitProgressUI(void) {}
