// Leaks that LeakSanitizer reports in Qt itself, not in the launcher: Qt 5.15's offscreen
// platform plugin does not free its screen when the application ends. The stacks end in Qt, because
// Qt is built without frame pointers, so the suppressions name the frames that allocate.
// Only linked into sanitizer builds; LeakSanitizer looks this function up by name.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n";
}
