// What the tests' program entry saw before anything else ran.
#ifndef PARVEK_LAUNCHER_TESTS_LAUNCHER_TEST_MAIN_H
#define PARVEK_LAUNCHER_TESTS_LAUNCHER_TEST_MAIN_H

// Whether both pictures could be opened at the first line of the program entry, before the
// application object existed.
extern bool gPicturesAtEntry;

#endif
