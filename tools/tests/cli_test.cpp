// The tools' command lines as a release engineer scripts them: --help on standard output with
// status 0, --version with the project's version, and a bad argument named with a hint, status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "tooltest.h"

namespace {

// Runs the command-line programs and compares exit status, standard output and standard error with
// expected text. The help and version tests loop over one shared table of programs, while the
// bad-argument test has its own table, because its arguments and messages differ from row to row.
// Each test makes one temporary directory and hands it to its runs. Most comparisons are of whole
// strings, so rewording a message in a tool means changing it here too.
struct Tool {
  // More than a label: the help and version tests expect the program to print exactly this word.
  const char *name;
  const char *path;
};

// A program added here gets the help and version checks only; bad arguments need rows of their own
// in the last test.
const Tool kTools[] = {
    {"dfxdiff", DFXDIFF_PATH},
    {"kobtool", KOBTOOL_PATH},
    {"mkupdate", MKUPDATE_PATH},
};

TEST(ToolCommandLine, HelpGoesToStandardOutputWithStatusZero) {
  TempDir dir;
  for (const Tool &tool : kTools) {
    // The checks below don't stop the loop, so a failure has to say which program it belongs to.
    SCOPED_TRACE(tool.name);
    ToolRun run = run_tool(tool.path, {"--help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Position 0 means the output starts with this text. The space after the name keeps a longer
    // name with the same beginning from passing.
    EXPECT_EQ(run.out.find(std::string("Usage: ") + tool.name + " "), 0u) << run.out;
    EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
  }
}

TEST(ToolCommandLine, VersionIsTheProjectVersion) {
  TempDir dir;
  for (const Tool &tool : kTools) {
    SCOPED_TRACE(tool.name);
    ToolRun run = run_tool(tool.path, {"--version"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // PARVEK_VERSION must be a string literal, since it is joined to the literals on both sides at
    // compile time.
    EXPECT_EQ(run.out, std::string(tool.name) + " " PARVEK_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
}

// None of the files named in the arguments is created here, so each message has to come from
// checking the arguments, before a missing file is reported.
TEST(ToolCommandLine, BadArgumentIsNamedWithAHint) {
  TempDir dir;
  struct Case {
    const char *tool;
    const char *path;
    // An empty list is a case too: mkupdate then reports 0 operands.
    std::vector<std::string> args;
    // Only the middle of the message; the loop adds the program's name before it and the hint
    // after it.
    const char *says;
  } cases[] = {
      {"mkupdate",
       MKUPDATE_PATH,
       {"--jobs", "0", "a", "b", "c"},
       "--jobs: expected a number from 1 to 1024, got 0"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"--jobs", "1025", "a", "b", "c"},
       "--jobs: expected a number from 1 to 1024, got 1025"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"a", "b", "c", "--jobs"},
       "--jobs: expected a number from 1 to 1024, got nothing"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"--max-patches", "-1", "a", "b", "c"},
       "--max-patches: expected a number from 0 to 18446744073709551615, got -1"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"--max-patches", "7x", "a", "b", "c"},
       "--max-patches: expected a number from 0 to 18446744073709551615, got 7x"},
      {"mkupdate", MKUPDATE_PATH, {"--bogus", "a", "b", "c"}, "--bogus: unknown option"},
      {"mkupdate", MKUPDATE_PATH, {"-h"}, "-h: unknown option"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"a", "b"},
       "expected OLD_DIR... NEW_DIR OUT_DIR, got 2 operands"},
      {"mkupdate", MKUPDATE_PATH, {}, "expected OLD_DIR... NEW_DIR OUT_DIR, got 0 operands"},
      {"kobtool",
       KOBTOOL_PATH,
       {},
       "expected a command: create, list, extract, check, sign, verify or verify-install"},
      {"kobtool",
       KOBTOOL_PATH,
       {"frob", "x.kob"},
       "frob: unknown command; expected create, list, extract, check, sign, verify or "
       "verify-install"},
      {"kobtool", KOBTOOL_PATH, {"list"}, "list: wrong operands; expected ARCHIVE [--json]"},
      {"kobtool",
       KOBTOOL_PATH,
       {"extract", "x.kob"},
       "extract: wrong operands; expected [--force] ARCHIVE NAME [DEST]"},
      {"kobtool",
       KOBTOOL_PATH,
       {"create", "x.kob", "-C", "dir"},
       "create: wrong operands; expected ARCHIVE [-C DIR] NAME..."},
      {"kobtool",
       KOBTOOL_PATH,
       {"check", "x.kob", "--against"},
       "check: --against: expected a value"},
      {"kobtool",
       KOBTOOL_PATH,
       {"check", "x.kob", "y.kob"},
       "check: wrong operands; expected ARCHIVE [--against DIR] [--keys FILE] [--json]"},
      {"kobtool",
       KOBTOOL_PATH,
       {"sign", "x.kob", "--key"},
       "sign: wrong operands; expected ARCHIVE --key SECRETKEY --seq N [--password-file FILE]"},
      {"kobtool",
       KOBTOOL_PATH,
       {"sign", "x.kob", "--key", "k", "--seq", "-1"},
       "--seq: expected a decimal number of at most 19 digits, got -1"},
      {"kobtool",
       KOBTOOL_PATH,
       {"verify", "x.kob"},
       "verify: wrong operands; expected ARCHIVE --keys FILE [--json]"},
      {"mkupdate", MKUPDATE_PATH, {"--seq", "3", "a", "b", "c"}, "--sign and --seq go together"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"--sign", "k", "--seq", "x", "a", "b", "c"},
       "--seq: expected a decimal number of at most 19 digits, got x"},
      {"mkupdate",
       MKUPDATE_PATH,
       {"--password-file", "p", "a", "b", "c"},
       "--password-file needs --sign"},
      {"dfxdiff", DFXDIFF_PATH, {"a", "b"}, "expected OLD NEW PATCH, got 2 operands"},
      {"dfxdiff",
       DFXDIFF_PATH,
       {"--apply", "a", "p"},
       "expected OLD PATCH NEW after --apply, got 2 operands"},
      {"dfxdiff", DFXDIFF_PATH, {"--bogus", "a", "b"}, "--bogus: unknown option"},
      {"dfxdiff", DFXDIFF_PATH, {"a", "b", "--help"}, "--help: unknown option"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.says);
    ToolRun run = run_tool(c.path, c.args, dir.path());
    // Status 2 is for wrong usage; the dfxdiff tests expect 1 when the work itself fails, as with
    // an absent input.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // For mkupdate with -h this is "mkupdate: -h: unknown option", then "Try 'mkupdate --help'."
    // on a second line, and nothing else.
    EXPECT_EQ(run.err, std::string(c.tool) + ": " + c.says + "\nTry '" + c.tool + " --help'.\n");
  }
}

} // namespace
