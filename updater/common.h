// Result codes, the update log and the other state every part of the updater shares.
#ifndef PARVEK_UPDATER_COMMON_H
#define PARVEK_UPDATER_COMMON_H

#include <cstddef>
#include <cstdio>
#include <string>

// Every updater operation that can fail gives one of these; the first failure of an update
// travels up unchanged to "update.status". 2 and 3 are never produced.
constexpr int kResultOk = 0;           // success
constexpr int kResultNoMemory = 1;     // a buffer could not be allocated
constexpr int kResultBadChecksum = 4;  // a file to be patched has the wrong checksum
constexpr int kResultBadSyntax = 5;    // a manifest or strings-file line cannot be understood
constexpr int kResultCannotRead = 6;   // something cannot be opened, found, examined or read
constexpr int kResultCannotWrite = 7;  // something cannot be created, written or removed
constexpr int kResultBadData = 8;      // content is not as expected (damaged, short, empty)
constexpr int kResultBadSignature = 9; // a signature is missing, unknown, damaged or wrong
constexpr int kResultOlderUpdate = 10; // the update's seq is not above the installed one

// The open "update.log", or null when it is not open; LogPrintf does nothing while it is null.
extern FILE *gLogFP;

// The update directory: the program's first argument itself, set before the worker starts. It is
// where the update comes from ("update.kob", the extracted patches, the status and the log); it is
// not the "source" of the patch code, which is the installed file being patched.
extern const char *gSourcePath;

// Appends printf-style text to gLogFP. Adds no prefix, time stamp or line break and does not
// flush.
void LogPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// While one lives, the log text of the thread that made it goes to *text instead of the log,
// for that thread's caller to write in its turn (LogText).
class LogHold {
public:
  explicit LogHold(std::string *text);
  ~LogHold();
  LogHold(const LogHold &) = delete;
  LogHold &operator=(const LogHold &) = delete;

private:
  std::string *mOuter; // where the thread's text was held before, if anywhere
};

// Appends text, as it stands, to the log (or to where the calling thread's text is held).
void LogText(const std::string &text);

// For a line that gives an errno value only as a number: writes the line fmt makes and, right
// after it, the system's text for err on a line of its own ("errno 13: Permission denied"), both
// at once, so that no other thread's line comes between them. errno is left as it was.
void LogErrnoPrintf(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The bits of a mode that the updater gives the files it creates: read, write and execute for
// owner, group and others. The setuid, setgid and sticky bits of an archive item or of a file
// that is copied are dropped, so that an update never makes a program that runs as its owner.
constexpr unsigned int kPermissionBits = 0777;

// Every path the updater composes lives in a buffer of this size (at most 1023 bytes of text).
constexpr size_t kPathBufferSize = 1024;

// Formats into buf. Gives 0 when the whole text fit; -1 when it would have been cut short (or
// formatting failed), and then buf holds the empty text, so that a shortened name, which may be
// that of another file, is never used.
int compose_path(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
