// Small helpers the updater's tests share: a temporary directory, whole-file reads and writes,
// and a log captured in memory.
#ifndef PARVEK_UPDATER_TESTS_TESTUTIL_H
#define PARVEK_UPDATER_TESTS_TESTUTIL_H

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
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

// Writes content to path (creating it and its directories, or truncating it) and gives it the mode.
// Gives true on success.
bool write_file(const std::string &path, const std::string &content, mode_t mode = 0644);

// The whole content of path; *ok (when given) tells whether it could be read.
std::string read_file(const std::string &path, bool *ok = nullptr);

bool path_exists(const std::string &path);

// Permission bits of path, or -1 when it cannot be examined.
int file_mode(const std::string &path);

// The names in dir without "." and ".."; empty when dir cannot be read.
std::set<std::string> dir_entries(const std::string &dir);

// Calls visit with the path relative to root and the lstat of every entry below root, each
// directory before what it holds. Links are not followed; an entry that vanished is passed over.
void walk_tree(const std::string &root,
               const std::function<void(const std::string &path, const struct stat &st)> &visit);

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

// Runs body, which may use gtest's EXPECT and ASSERT macros, in a forked child (working
// directory dir when given, umask 022) and gives 0 when it passed, 1 when it failed, 128 +
// signal when it died. The child's messages appear in the test's output.
int run_test_in_child(const std::function<void()> &body, const std::string &dir = std::string());

// Switches the calling process to the unprivileged user nobody (65534) unless it is already
// unprivileged. Gives false when the switch failed. Only for forked children.
bool become_unprivileged();

// Gives the directory (and nothing below it) to nobody, so that an unprivileged child can
// work in it. Gives false when that failed.
bool give_to_nobody(const std::string &path);

// Runs an update in this process through the driver with the manifest text given here: open
// the archive, parse the manifest, Prepare, then Execute and Finish with Execute's result. Gives
// the result. The paths of the manifest are relative to the working directory.
int run_update(const std::string &archive, std::string manifest);

#endif
