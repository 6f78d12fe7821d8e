#ifndef PARVEK_UPDATER_TESTS_XTESTDISPLAY_H
#define PARVEK_UPDATER_TESTS_XTESTDISPLAY_H

// A private X server for window tests, and the few things the tests ask of it: find a program's
// window by title, see whether it is on screen, ask it to close the way a window manager does,
// and save a picture of it.

#include <sys/types.h>

#include <string>

// Xlib's own types, declared as it declares them; its headers define macros (None, Status, ...)
// that would clash with the tests' code.
typedef struct _XDisplay Display;
typedef unsigned long Window;

class XvfbServer {
public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer &) = delete;
  XvfbServer &operator=(const XvfbServer &) = delete;

  // Starts Xvfb on a free display number and connects to it. False when either fails.
  bool Start(int width, int height);
  // ":N", for the DISPLAY of programs under test.
  const std::string &name() const { return mName; }
  Display *display() const { return mDisplay; }

private:
  pid_t mPid = -1;             // the server, or -1 when not running
  Display *mDisplay = nullptr; // the tests' own connection, null when closed
  std::string mName;
};

struct WindowInfo {
  Window id = 0;    // 0 when no such window is on screen
  int x = 0, y = 0; // position relative to the root window
  int width = 0, height = 0;
};

// The first top-level window on screen (mapped and viewable) whose title is the given UTF-8 text.
WindowInfo FindViewableWindow(Display *dpy, const std::string &title);
// Whether any top-level window on screen has a title at all (GTK's own helper windows have none).
bool AnyTitledWindowViewable(Display *dpy);
bool WindowIsViewable(Display *dpy, Window w);

// The window's type hints as atom names, e.g. "_NET_WM_WINDOW_TYPE_DIALOG".
std::string WindowTypeName(Display *dpy, Window w);
// Decorations asked through the Motif hints: -1 when the window sets none.
long MotifDecorations(Display *dpy, Window w);
// True when the size hints fix the window's size (minimum equals maximum).
bool SizeIsFixed(Display *dpy, Window w);

// Sends the WM_DELETE_WINDOW request that a window manager sends when the user closes a window.
void SendDeleteRequest(Display *dpy, Window w);
// Saves the window's pixels as an RGB PNG file. False when the image or the file fails.
bool SaveWindowPng(Display *dpy, Window w, const std::string &path);
// How much of the window's widest run of bar-coloured (bluish) pixels in one row covers its inner
// width (the window less a border of the given size on either side): 0 to about 1.
double BarFillFraction(Display *dpy, Window w, int border);
// Number of distinct colours in the window's pixels: a drawn text and bar give many.
int CountColours(Display *dpy, Window w);

#endif
