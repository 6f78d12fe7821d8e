// parvek-read run as a user runs it: exact bytes on standard output, the registration line on
// standard error, and its exit codes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

struct ToolRun {
  // Stays -1 when fork or waitpid fails or a signal ends the tool; 127 means the child failed
  // before or at execv.
  int exitCode;
  std::string out;
  std::string err;
};

// Runs parvek-read with args, in directory cwd when given.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd = std::string()) {
  // The streams go to files rather than pipes, so the parent can wait for the exit first and read
  // afterwards without the child blocking on a full pipe.
  TempDir dir;
  std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
  std::vector<char *> argv;
  std::string program = PARVEK_READ_PATH;
  argv.push_back(&program[0]);
  // execv wants pointers to writable characters; argv points into these copies, so they must not
  // be resized before the call.
  std::vector<std::string> copies(args);
  for (std::string &a : copies)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the chdir below, since a relative TMPDIR makes these paths relative to the
    // directory the test was started in.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(127);
    // Comes after the chdir, so a relative program path would be looked up in cwd. execv returns
    // only on failure; _exit then skips the test program's exit handlers.
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolRun run = {-1, "", ""};
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exitCode = WEXITSTATUS(status);
  run.out = read_file(outPath);
  run.err = read_file(errPath);
  return run;
}

class ParvekRead : public ::testing::Test {
protected:
  void SetUp() override {
    mData = sample_bytes(300000, 7);
    mBzip2 = mDir.write("data.bz2", bzip2_compress(mData));
    mGzip = mDir.write("data.gz", gzip_compress(mData));
  }
  TempDir mDir;
  std::string mData, mBzip2, mGzip;
};

TEST_F(ParvekRead, WritesTheRangeExactly) {
  struct Case {
    const char *format;
    std::string *file;
    const char *offset;
    const char *length;
    // The slice of mData expected. Length -1 reads to the end, so from 299000 it gives 1000 bytes;
    // an offset equal to the size, 300000, succeeds with none. 131070 with length 10 crosses
    // 131072, a multiple of 64 KiB.
    size_t from;
    size_t count;
  } cases[] = {
      {"bzip2", &mBzip2, "131070", "10", 131070, 10},
      {"gzip", &mGzip, "131070", "10", 131070, 10},
      {"bzip2", &mBzip2, "299000", "-1", 299000, 1000},
      {"gzip", &mGzip, "0", "-1", 0, 300000},
      {"gzip", &mGzip, "300000", "5", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.offset << " " << c.length);
    ToolRun run = run_tool({c.format, *c.file, c.offset, c.length});
    EXPECT_EQ(0, run.exitCode);
    // Compared inside EXPECT_TRUE so that a mismatch reports the size and not up to 300000 binary
    // bytes.
    EXPECT_TRUE(mData.substr(c.from, c.count) == run.out) << run.out.size() << " bytes";
    EXPECT_EQ("parvek component loaded\n", run.err);
  }
}

TEST_F(ParvekRead, TakesTheComponentNamed) {
  ToolRun run = run_tool({"--component", PARVEK_COMPONENT_PATH, "gzip", mGzip, "3", "4"});
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ(mData.substr(3, 4), run.out);
  EXPECT_EQ("parvek component loaded\n", run.err);
}

TEST_F(ParvekRead, TakesTheComponentByItsFileNameInTheCurrentDirectory) {
  // The directory part becomes the tool's working directory and the bare file name its argument.
  // dlopen by itself looks up a name without a slash on its search path, not in the current
  // directory.
  std::string library = PARVEK_COMPONENT_PATH;
  size_t slash = library.rfind('/');
  ASSERT_NE(std::string::npos, slash);
  ToolRun run = run_tool({"--component", library.substr(slash + 1), "gzip", mGzip, "3", "4"},
                         library.substr(0, slash));
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(mData.substr(3, 4), run.out);
  EXPECT_EQ("parvek component loaded\n", run.err);
}

TEST_F(ParvekRead, MissingFileGivesTheComponentsText) {
  ToolRun run = run_tool({"bzip2", mDir.path() + "/missing.bz2", "0", "-1"});
  // A file that cannot be opened does not fail the tool: the component's text arrives as if it
  // were content.
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("can not fopen", run.out);
}

TEST_F(ParvekRead, BadUsageIsNamedAndExitsWithTwo) {
  // The limits are tried one step outside: 4294967296 is 2^32 and 2147483648 is 2^31. -1 is
  // refused as OFFSET but valid as LENGTH, and --help followed by another argument is an unknown
  // option.
  struct Case {
    std::vector<std::string> args;
    std::string says; // the line before the hint
  } cases[] = {
      {{}, "expected bzip2|gzip FILE OFFSET LENGTH, got 0 arguments"},
      {{"bzip2", mBzip2, "0"}, "expected bzip2|gzip FILE OFFSET LENGTH, got 3 arguments"},
      {{"bzip2", mBzip2, "0", "1", "extra"},
       "expected bzip2|gzip FILE OFFSET LENGTH, got 5 arguments"},
      {{"zip", mBzip2, "0", "1"}, "zip: unknown format; expected bzip2 or gzip"},
      {{"bzip2", mBzip2, "x", "1"}, "OFFSET: expected a number from 0 to 4294967295, got x"},
      {{"bzip2", mBzip2, "-1", "1"}, "OFFSET: expected a number from 0 to 4294967295, got -1"},
      {{"bzip2", mBzip2, "4294967296", "1"},
       "OFFSET: expected a number from 0 to 4294967295, got 4294967296"},
      {{"bzip2", mBzip2, "0", "-2"}, "LENGTH: expected a number from -1 to 2147483647, got -2"},
      {{"bzip2", mBzip2, "0", "2147483648"},
       "LENGTH: expected a number from -1 to 2147483647, got 2147483648"},
      {{"bzip2", mBzip2, "0", "1x"}, "LENGTH: expected a number from -1 to 2147483647, got 1x"},
      {{"bzip2", mBzip2, "", "1"}, "OFFSET: expected a number from 0 to 4294967295, got "},
      {{"--component"}, "--component: expected the path of a library, got nothing"},
      {{"--component", PARVEK_COMPONENT_PATH},
       "expected bzip2|gzip FILE OFFSET LENGTH, got 0 arguments"},
      {{"--bogus", "bzip2", mBzip2, "0", "1"}, "--bogus: unknown option"},
      {{"--help", "bzip2"}, "--help: unknown option"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(2, run.exitCode);
    EXPECT_EQ("", run.out);
    // The whole of standard error is compared, so the registration line must be absent when the
    // usage is bad.
    EXPECT_EQ("parvek-read: " + c.says + "\nTry 'parvek-read --help'.\n", run.err);
  }
}

TEST_F(ParvekRead, HelpAndVersionGoToStandardOutput) {
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_EQ("", help.err);
  EXPECT_EQ(0u, help.out.find("Usage: parvek-read [--component LIBRARY] bzip2|gzip FILE OFFSET "
                              "LENGTH\n"))
      << help.out;
  ToolRun version = run_tool({"--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ("parvek-read " PARVEK_VERSION "\n", version.out);
}

TEST_F(ParvekRead, LibraryThatCannotServeExitsWithOne) {
  // Three stages of failure: no such file, a file that is no library, and a library without the
  // entry point. Bad usage gives 2 instead.
  struct Case {
    std::string library;
    const char *says;
  } cases[] = {
      {mDir.path() + "/none.so", "cannot load"},
      {mBzip2, "cannot load"},
      // A real shared library, but not a component.
      {XPCOM_HOST_PATH, "no NSGetModule"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.library);
    ToolRun run = run_tool({"--component", c.library, "bzip2", mBzip2, "0", "1"});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.library)) << run.err;
  }
}

} // namespace
