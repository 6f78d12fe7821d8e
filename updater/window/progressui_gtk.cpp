// The progress window, built with GTK+ 2. The worker thread only stores the progress value and
// the quit flag; every toolkit call happens on the main thread, which polls both values on a
// 100 ms timer.

#include "progressui.h"

#include "common.h"
#include "readstrings.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>

namespace {

// Written by the worker, read by the main thread's timer: each is one 32-bit value, so no lock.
std::atomic<float> sProgressVal(0.0f);
std::atomic<int> sQuit(0);

int sEnableUI;            // non-zero once the toolkit has been initialised
const char *sProgramPath; // argument 0 as the program was started
GtkWidget *sWin;          // null until the window is created; then kept, hidden at the end
GtkWidget *sLabel;        // the label above the bar
GtkWidget *sProgressBar;  // the bar, fed by the timer
guint sTimerID;           // the 100 ms timer, running while the main loop runs

const useconds_t kShowDelayMicroseconds = 500000;
const guint kTimerMilliseconds = 100;
const float kShowLimitPercent = 50.0f;
const size_t kIniPathSize = 4096;

gboolean UpdateDialog(gpointer /* data */) {
  if (sQuit.load(std::memory_order_relaxed)) {
    gtk_widget_hide(sWin);
    gtk_main_quit();
  }
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(sProgressBar),
                                sProgressVal.load(std::memory_order_relaxed) / 100.0);
  return TRUE;
}

// Refuses the window manager's request to close: the window closes only when the update is done.
gboolean OnDeleteEvent(GtkWidget * /* widget */, GdkEvent * /* event */, gpointer /* data */) {
  return TRUE;
}

} // namespace

int InitProgressUI(int *pargc, char ***pargv) {
  sProgramPath = (*pargv)[0];
  sEnableUI = gtk_init_check(pargc, pargv);
  return 0;
}

int ShowProgressUI() {
  if (!sEnableUI)
    return -1;

  // A short update ends before anything appears; nor is a window worth showing when the update
  // is already past its middle.
  usleep(kShowDelayMicroseconds);
  if (sQuit.load(std::memory_order_relaxed) ||
      sProgressVal.load(std::memory_order_relaxed) > kShowLimitPercent)
    return 0;

  // The strings file is the program's own path with ".ini" appended.
  char iniPath[kIniPathSize];
  if (compose_path(iniPath, sizeof(iniPath), "%s.ini", sProgramPath) != 0) {
    LogPrintf("no progress window: the strings file's path is too long\n");
    return -1;
  }
  StringTable strings;
  int rv = ReadStrings(iniPath, &strings);
  if (rv != kResultOk) {
    LogPrintf("no progress window: %s: %s\n", iniPath, strings_problem(iniPath, rv));
    return -1;
  }

  sWin = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!sWin)
    return -1;

  g_signal_connect(G_OBJECT(sWin), "delete_event", G_CALLBACK(OnDeleteEvent), nullptr);

  gtk_window_set_title(GTK_WINDOW(sWin), strings.titleText);
  gtk_window_set_type_hint(GTK_WINDOW(sWin), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(sWin), GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(GTK_WINDOW(sWin), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(sWin), FALSE);

  GtkWidget *vbox = gtk_vbox_new(TRUE, 6);

  sLabel = gtk_label_new(strings.labelText);
  gtk_misc_set_alignment(GTK_MISC(sLabel), 0.0f, 0.0f);

  sProgressBar = gtk_progress_bar_new();

  gtk_box_pack_start(GTK_BOX(vbox), sLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), sProgressBar, TRUE, TRUE, 0);

  sTimerID = g_timeout_add(kTimerMilliseconds, UpdateDialog, nullptr);

  gtk_container_set_border_width(GTK_CONTAINER(sWin), 10);
  gtk_container_add(GTK_CONTAINER(sWin), vbox);
  gtk_widget_show_all(sWin);
  gtk_main();
  return 0;
}

void UpdateProgressUI(float progress) { sProgressVal.store(progress, std::memory_order_relaxed); }

void QuitProgressUI() { sQuit.store(1, std::memory_order_relaxed); }
