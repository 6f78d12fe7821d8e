/*
 * Checks ReadStrings against real files: each test gives it a path and compares the result code
 * and, on success, the two texts left in the StringTable. Most cases are rows of one table,
 * written in turn to a file in a temporary directory. The last test reads the file at
 * UPDATER_INI_PATH instead, so it depends on that file's wording.
 */
#include "readstrings.h"

#include "common.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StringsCase {
  const char *what;
  std::string file; // the strings file's bytes
  int result;
  const char *title; // checked when result is 0
  const char *label;
};

TEST(ReadStrings, TableOfFiles) {
  const std::string longTitle(197, 't');
  const StringsCase cases[] = {
      {"four lines, values after the keys", "[x]\nanything\nTitle=Hello\nInfo=Please wait\n", 0,
       "Hello", "Please wait"},
      {"first two lines and the keys are not examined", "no equals\n==\nA=one\nB=two\n", 0, "one",
       "two"},
      {"last line without line feed keeps its last character", "1\n2\nT=abc\nL=wait", 0, "abc",
       "wait"},
      {"later = characters stay in the value", "1\n2\nT=a=b\nL==c=\n", 0, "a=b", "=c="},
      {"a carriage return before the line feed stays", "1\n2\nT=win\r\nL=dos\r\n", 0, "win\r",
       "dos\r"},
      {"empty values", "1\n2\nT=\nL=\n", 0, "", ""},
      {"lines after the fourth are not read", "1\n2\nT=x\nL=y\nno equals here\n", 0, "x", "y"},
      {"a line of 199 bytes or more splits; its rest is line 4",
       "1\n2\nT=" + longTitle + "L=rest\n", 0, longTitle.c_str(), "rest"},
      {"arabic text passes through unchanged",
       "1\n2\nTitle=\xd8\xaa\xd8\xad\xd8\xaf\xd9\x8a\xd8\xab\nInfo=\xd8\xa8\n", 0,
       "\xd8\xaa\xd8\xad\xd8\xaf\xd9\x8a\xd8\xab", "\xd8\xa8"},
      {"three lines", "1\n2\nT=x\n", kResultCannotRead, nullptr, nullptr},
      {"empty file", "", kResultCannotRead, nullptr, nullptr},
      {"line 3 without =", "1\n2\nTitle\nL=y\n", kResultBadSyntax, nullptr, nullptr},
      {"line 4 without =", "1\n2\nT=x\nLabel\n", kResultBadSyntax, nullptr, nullptr},
      {"an empty fourth line", "1\n2\nT=x\n\n", kResultBadSyntax, nullptr, nullptr},
  };
  TempDir dir;
  for (const StringsCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "strings.ini";
    ASSERT_TRUE(write_file(path, c.file));
    StringTable table;
    // A wrong result ends the whole test, so later rows don't run; the trace names the row.
    ASSERT_EQ(ReadStrings(path.c_str(), &table), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(table.titleText, c.title);
      EXPECT_STREQ(table.labelText, c.label);
    }
  }
}

TEST(ReadStrings, MissingFileCannotBeRead) {
  TempDir dir;
  StringTable table;
  EXPECT_EQ(ReadStrings((dir / "absent.ini").c_str(), &table), kResultCannotRead);
}

TEST(ReadStrings, ShippedStringsFile) {
  // The file installed beside the program: an Arabic title and label.
  StringTable table;
  ASSERT_EQ(ReadStrings(UPDATER_INI_PATH, &table), 0);
  EXPECT_STREQ(table.titleText, "\xd8\xaa\xd8\xad\xd8\xaf\xd9\x8a\xd8\xab "
                                "\xd8\xa8\xd8\xa7\xd8\xb1\xd9\x81\xd9\x8a\xd9\x83");
  // The label need only contain the title's second word; the rest of its wording may change.
  EXPECT_NE(std::string(table.labelText).find("\xd8\xa8\xd8\xa7\xd8\xb1\xd9\x81\xd9\x8a\xd9\x83"),
            std::string::npos);
}

} // namespace
