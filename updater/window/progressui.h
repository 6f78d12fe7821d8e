// The progress window: the main thread shows it, the worker drives it with two values. The
// updater program links the window; tests link a recorder of the values instead.
#ifndef PARVEK_UPDATER_PROGRESSUI_H
#define PARVEK_UPDATER_PROGRESSUI_H

// Remembers argv[0] and initialises the toolkit, which may remove its own options. Gives 0.
int InitProgressUI(int *argc, char ***argv);

// Shows the window and returns when it has closed. Gives -1 when no window could be shown,
// else 0.
int ShowProgressUI(void);

// Worker: sets the progress in percent, 0 to 100.
void UpdateProgressUI(float progress);

// Worker: asks the window to close on its next tick.
void QuitProgressUI(void);

#endif
