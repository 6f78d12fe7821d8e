// Small helpers the updater's tests share: a temporary directory, whole-file reads and writes,
// and a log captured in memory.
#ifndef UPDATER_TESTS_TESTUTIL_H
#define UPDATER_TESTS_TESTUTIL_H

#include <cstdio>
#include <string>
#include <sys/types.h>

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return mPath; }
  std::string operator/(const std::string &name) const { return mPath + "/" + name; }

private:
  std::string mPath;
};

// Writes content to path (creating or truncating it) and gives it the mode. Gives true on
// success.
bool write_file(const std::string &path, const std::string &content, mode_t mode = 0644);

// The whole content of path; *ok (when given) tells whether it could be read.
std::string read_file(const std::string &path, bool *ok = nullptr);

bool path_exists(const std::string &path);

// Permission bits of path, or -1 when it cannot be examined.
int file_mode(const std::string &path);

// Points gLogFP at a stream in memory for its lifetime; text() gives what was logged so far.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string text();
  void clear();

private:
  char *mBuf = nullptr;
  size_t mSize = 0;
  FILE *mStream = nullptr;
  FILE *mPrevious = nullptr;
};

// Runs body in a forked child and gives its exit status (or 128 + signal), so that a test can
// change the working directory, the umask or its user without touching the other tests.
int run_in_child(int (*body)(void *), void *arg);

#endif
