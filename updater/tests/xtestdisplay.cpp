/*
 * Runs an Xvfb child process for the window tests and inspects or acts on its windows over one
 * Xlib connection. XvfbServer::Start has to succeed before its display goes to the free functions,
 * and the destructor ends connection and server. The title searches walk TopLevelWindows, while
 * the picture functions share WindowPixels, whose packed RGB rows are encoded as PNG, counted by
 * colour or measured for the bar. Start also installs a process-wide handler that ignores X
 * errors, so callers have to rely on return values.
 */
#include "xtestdisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <vector>

namespace {
int IgnoreXError(Display *, XErrorEvent *) { return 0; }
} // namespace

XvfbServer::~XvfbServer() {
  // Closed while the server still runs: a connection that breaks under XCloseDisplay ends in
  // Xlib's I/O error handler, which exits the program and is separate from the handler set in
  // Start.
  if (mDisplay)
    XCloseDisplay(mDisplay);
  // Without this test an unstarted server's -1 would reach kill, which takes it as every process
  // the user may signal.
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
  }
}

// A false return after the fork leaves mPid set, so the destructor still ends and reaps the child.
bool XvfbServer::Start(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  char geometry[64];
  snprintf(geometry, sizeof(geometry), "%dx%dx24", width, height);
  char fdText[16];
  snprintf(fdText, sizeof(fdText), "%d", fds[1]);
  mPid = fork();
  if (mPid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fdText, "-screen", "0", geometry, "-nolisten", "tcp",
           "-noreset", static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end has to go before the read below: with it open, a server
  // that dies without writing would never produce end of file and Start would hang.
  close(fds[1]);
  if (mPid < 0) {
    close(fds[0]);
    return false;
  }
  // The server writes its display number followed by a line feed once it accepts clients.
  std::string number;
  char c;
  // "7" and a line feed give the name ":7"; end of file with no digits, as after a failed execlp,
  // leaves number empty.
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(fds[0]);
  if (number.empty())
    return false;
  mName = ":" + number;
  // The programs' windows come and go while the tests look at them; a request about a window
  // that has just gone fails, which the callers see as "not on screen" instead of an exit.
  XSetErrorHandler(IgnoreXError);
  mDisplay = XOpenDisplay(mName.c_str());
  return mDisplay != nullptr;
}

namespace {

std::string TextProperty(Display *dpy, Window w, const char *name, Atom type) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  std::string text;
  // The length counts 32-bit units, so 1024 reads at most 4096 bytes. A property of another type
  // than the one asked for comes back with count 0 and thus as empty text.
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (format == 8)
      text.assign(reinterpret_cast<char *>(data), count);
    XFree(data);
  }
  return text;
}

std::string WindowTitle(Display *dpy, Window w) {
  std::string title = TextProperty(dpy, w, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False));
  if (title.empty())
    title = TextProperty(dpy, w, "WM_NAME", AnyPropertyType);
  return title;
}

std::vector<Window> TopLevelWindows(Display *dpy) {
  std::vector<Window> result;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  // Only the root's direct children are listed, bottom of the stack first, so FindViewableWindow
  // picks the lowest of several matches.
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) && children) {
    result.assign(children, children + count);
    XFree(children);
  }
  return result;
}

// The window's pixels as rows of RGB bytes; empty when the image cannot be taken.
std::vector<unsigned char> WindowPixels(Display *dpy, Window w, int *width, int *height) {
  std::vector<unsigned char> rgb;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs))
    return rgb;
  // The server refuses this for a window that is unmapped or reaches off the screen; with errors
  // ignored, that arrives here as a null image.
  XImage *image = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image)
    return rgb;
  *width = attrs.width;
  *height = attrs.height;
  rgb.reserve(static_cast<size_t>(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      // The shifts fit the masks of a 24-bit visual with red in the high byte: pixel 0x336699
      // gives 0x33, 0x66, 0x99.
      rgb.push_back((pixel & image->red_mask) >> 16);
      rgb.push_back((pixel & image->green_mask) >> 8);
      rgb.push_back(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  return rgb;
}

void PutBigEndian(std::string *out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts data alone, while the checksum covers type and data: IEND has length 0 but a
// CRC over its four letters.
void PutChunk(std::string *png, const char *type, const std::string &data) {
  PutBigEndian(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png->append(body);
  PutBigEndian(png, static_cast<uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size())));
}

} // namespace

WindowInfo FindViewableWindow(Display *dpy, const std::string &title) {
  WindowInfo info;
  for (Window w : TopLevelWindows(dpy)) {
    XWindowAttributes attrs;
    // A window gone since the tree was read fails the call, which leaves attrs unset, so the call
    // must come before the map_state test.
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable)
      continue;
    if (WindowTitle(dpy, w) != title)
      continue;
    info.id = w;
    info.x = attrs.x;
    info.y = attrs.y;
    info.width = attrs.width;
    info.height = attrs.height;
    break;
  }
  return info;
}

bool AnyTitledWindowViewable(Display *dpy) {
  for (Window w : TopLevelWindows(dpy)) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable &&
        !WindowTitle(dpy, w).empty())
      return true;
  }
  return false;
}

bool WindowIsViewable(Display *dpy, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

std::string WindowTypeName(Display *dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  std::string names;
  if (XGetWindowProperty(dpy, w, prop, 0, 16, False, XA_ATOM, &actualType, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits, so the data can be
    // read as an array of Atom.
    const Atom *atoms = reinterpret_cast<const Atom *>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char *name = XGetAtomName(dpy, atoms[i]);
      if (name) {
        names += names.empty() ? "" : " ";
        names += name;
        XFree(name);
      }
    }
    XFree(data);
  }
  return names;
}

long MotifDecorations(Display *dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  long decorations = -1;
  if (XGetWindowProperty(dpy, w, prop, 0, 5, False, AnyPropertyType, &actualType, &format, &count,
                         &after, &data) == Success &&
      data) {
    // Fields: flags, functions, decorations, input mode, status; bit 1 of flags marks the
    // decorations field as set.
    const long *fields = reinterpret_cast<const long *>(data);
    // Flags 2 with decorations 0 gives 0, an explicit request for none; flags 0 leaves -1 whatever
    // the third field holds.
    if (format == 32 && count >= 3 && (fields[0] & 2))
      decorations = fields[2];
    XFree(data);
  }
  return decorations;
}

bool SizeIsFixed(Display *dpy, Window w) {
  XSizeHints hints;
  long supplied = 0;
  if (!XGetWMNormalHints(dpy, w, &hints, &supplied))
    return false;
  // The size fields mean something only when their flag is set, so equal values alone do not
  // count.
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
         hints.min_width == hints.max_width && hints.min_height == hints.max_height;
}

void SendDeleteRequest(Display *dpy, Window w) {
  XEvent event;
  memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // XSendEvent merely queues it, hence the flush.
  XSendEvent(dpy, w, False, NoEventMask, &event);
  XFlush(dpy);
}

bool SaveWindowPng(Display *dpy, Window w, const std::string &path) {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb = WindowPixels(dpy, w, &width, &height);
  if (rgb.empty())
    return false;

  // Each row starts with filter type 0 (none).
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char *>(&rgb[static_cast<size_t>(y) * width * 3]),
               static_cast<size_t>(width) * 3);
  }
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef *>(&packed[0]), &packedSize,
                reinterpret_cast<const Bytef *>(raw.data()), raw.size(), 9) != Z_OK)
    return false;
  // compress2 has replaced the upper bound in packedSize with the real length; the unused tail
  // must not enter the IDAT chunk.
  packed.resize(packedSize);

  std::string header;
  PutBigEndian(&header, static_cast<uint32_t>(width));
  PutBigEndian(&header, static_cast<uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  PutChunk(&png, "IHDR", header);
  PutChunk(&png, "IDAT", packed);
  PutChunk(&png, "IEND", std::string());

  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp)
    return false;
  bool ok = fwrite(png.data(), 1, png.size(), fp) == png.size();
  // fclose comes first so that the file is closed even after a short write, and its result counts
  // because buffered bytes may fail only then.
  return fclose(fp) == 0 && ok;
}

int CountColours(Display *dpy, Window w) {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb = WindowPixels(dpy, w, &width, &height);
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    colours.insert((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  return static_cast<int>(colours.size());
}

// Counts the bluish pixels of each row, adjacent or not, and divides the largest count by the
// inner width: 100 pixels in a window 204 wide with border 2 give 100 / 200 = 0.5. A missing image
// or a window no wider than its borders gives 0, which also keeps the divisor positive.
double BarFillFraction(Display *dpy, Window w, int border) {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb = WindowPixels(dpy, w, &width, &height);
  if (rgb.empty() || width <= 2 * border)
    return 0.0;
  int widest = 0;
  for (int y = 0; y < height; ++y) {
    int count = 0;
    for (int x = 0; x < width; ++x) {
      const unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // The bar's fill is a muted blue; the theme's greys and the black text have blue close to
      // red.
      if (p[2] > p[0] + 30)
        ++count;
    }
    if (count > widest)
      widest = count;
  }
  return static_cast<double>(widest) / (width - 2 * border);
}
