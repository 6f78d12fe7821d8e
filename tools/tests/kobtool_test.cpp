// kobtool against the updater's own reader: what create writes, list and extract show and the
// reader finds; check finds each kind of damage an update can have.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bytebuffer.h"
#include "common.h"
#include "dfxdiff.h"
#include "kob_read.h"
#include "kob_write.h"
#include "testutil.h"
#include "tooltest.h"

namespace {

// Runs the kobtool program on small archives and holds its exit status, output and error text
// against expected values. An archive comes either from the create command or straight from
// KobArchiveWriter, which can also store bytes that create would refuse or compress. Where list is
// tested, kob_open and kob_find_item read the same archive as an independent second opinion. The
// tests expect status 0 for success, 1 when the work itself fails and 2 for a wrong command line.
// Each test works in its own temporary directory, and the archive must be finished before a
// command reads it.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// GoogleTest builds a new fixture for each test, so mDir and the archive path inside it are shared
// by the helpers of one test but never between tests.
class Kobtool : public ::testing::Test {
protected:
  TempDir mDir;
  // Just the extract tests pass cwd, because a DEST that is left out or relative is resolved
  // against the current directory. The other tests name their files through mDir or -C.
  ToolRun Run(const std::vector<std::string> &args, const std::string &cwd = std::string()) {
    return run_tool(KOBTOOL_PATH, args, mDir.path(), cwd);
  }
  std::string Archive() const { return mDir / "test.kob"; }
  // Writes an archive of (name, content) items, each compressed, plus raw stored items.
  void Write(const std::vector<std::pair<std::string, std::string>> &items,
             const std::vector<std::pair<std::string, std::string>> &stored = {}) {
    KobArchiveWriter writer;
    // A failed ASSERT leaves only this helper, not the test that called it, and it compiles only
    // in a function returning void. That is why Patch, which returns a string, uses EXPECT.
    ASSERT_EQ(writer.Open(Archive().c_str()), kResultOk);
    for (const auto &item : items)
      ASSERT_EQ(writer.AddData(item.first.c_str(), 0644, bytes(item.second), item.second.size()),
                kResultOk);
    // These bytes go in without compression, after all the compressed items. Tests use them where
    // the archive's exact bytes matter or where an item must fail to decompress.
    for (const auto &item : stored)
      ASSERT_EQ(writer.AddStored(item.first.c_str(), 0644, bytes(item.second), item.second.size()),
                kResultOk);
    // Finish comes after the last item because the index lies behind all the stored bytes and
    // lists every one of them.
    ASSERT_EQ(writer.Finish(), kResultOk);
  }
  std::string Patch(const std::string &from, const std::string &to) {
    ByteBuffer patch;
    EXPECT_EQ(dfx_make_patch(bytes(from), from.size(), bytes(to), to.size(), &patch), kResultOk);
    // The size is passed along because a patch is binary: a string built from the pointer alone
    // would end at the first zero byte.
    return std::string(reinterpret_cast<const char *>(patch.Data()), patch.Size());
  }
};

TEST_F(Kobtool, CreateListExtract) {
  // The read-only file shows that extract can fill a file whose final mode forbids writing, and
  // the empty one takes an item without content through all three commands.
  Tree tree = {{"a.txt", {"alpha\n", 0644}},
               {"bin/run", {random_bytes(30000, 1), 0755}},
               {"doc/read-only", {"do not touch\n", 0444}},
               {"empty", {"", 0644}}};
  ASSERT_TRUE(make_tree(mDir / "src", tree));
  ToolRun created =
      Run({"create", Archive(), "-C", mDir / "src", "a.txt", "bin/run", "doc/read-only", "empty"});
  ASSERT_EQ(created.status, 0) << created.err;

  // The listing agrees with what the updater's reader finds, in the order written.
  ToolRun listed = Run({"list", Archive()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  KobFile *file = kob_open(Archive().c_str());
  ASSERT_NE(file, nullptr);
  std::istringstream lines(listed.out);
  std::string line;
  std::vector<std::string> names;
  // Stored bytes begin after the 8-byte header, four bytes of magic and four of index offset, and
  // follow each other without gaps. An item of length 3 at offset 8 therefore puts the next one at
  // 11.
  uint32_t expectedOffset = 8;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, mode;
    uint32_t length = 0, offset = 0;
    // The name is read up to the tab, since it may hold blanks; the numbers after it are split at
    // white space.
    std::getline(fields, name, '\t');
    fields >> mode >> length >> offset;
    names.push_back(name);
    KobItem *item = kob_find_item(file, name.c_str());
    // A listed name the reader does not find stops the test here, before tree[name] below would
    // quietly insert an empty entry for it.
    ASSERT_NE(item, nullptr) << name;
    // The listing prints the mode in octal, so the text must be parsed in base 8: 644 gives 420,
    // which is the value of 0644.
    EXPECT_EQ(std::stoul(mode, nullptr, 8), tree[name].mode) << name;
    EXPECT_EQ(item->mode, tree[name].mode) << name;
    EXPECT_EQ(length, item->dataLength) << name;
    EXPECT_EQ(offset, item->dataOffset) << name;
    EXPECT_EQ(offset, expectedOffset) << name;
    expectedOffset = offset + length;
  }
  kob_close(file);
  // The loop checks only lines that were printed. Comparing the whole list is what catches a
  // missing, repeated or misplaced item.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "bin/run", "doc/read-only", "empty"}));

  // Each item comes back with its bytes and its mode.
  for (const auto &entry : tree) {
    SCOPED_TRACE(entry.first);
    // The content's length names the output: out-6, out-30000, out-13 and out-0. The lengths in
    // tree must stay distinct, or a later extract would find its destination taken and refuse.
    std::string dest = mDir / ("out-" + std::to_string(entry.second.content.size()));
    ToolRun extracted = Run({"extract", Archive(), entry.first, dest});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // Comparing inside EXPECT_TRUE keeps 30000 random bytes out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(read_file(dest) == entry.second.content);
    EXPECT_EQ(file_mode(dest), int(entry.second.mode));
  }
  ToolRun toStdout = Run({"extract", Archive(), "a.txt", "-"});
  EXPECT_EQ(toStdout.status, 0);
  EXPECT_EQ(toStdout.out, "alpha\n");
  // Without DEST, the last name component in the current directory.
  ASSERT_EQ(mkdir((mDir / "here").c_str(), 0755), 0);
  EXPECT_EQ(Run({"extract", Archive(), "bin/run"}, mDir / "here").status, 0);
  EXPECT_TRUE(read_file(mDir / "here/run") == tree["bin/run"].content);

  ToolRun absent = Run({"extract", Archive(), "nothing"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("no item named nothing"), std::string::npos) << absent.err;
}

// Where extract writes an item, and what it never overwrites unless told to with --force.
TEST_F(Kobtool, ExtractRefusesToOverwriteAndWritesIntoDirectories) {
  // The writer is used directly because the Write helper gives every item mode 0644, and this test
  // needs others.
  KobArchiveWriter writer;
  ASSERT_EQ(writer.Open(Archive().c_str()), kResultOk);
  const std::string run = "#!/bin/sh\necho new\n";
  ASSERT_EQ(writer.AddData("bin/run", 0755, bytes(run), run.size()), kResultOk);
  // The item carries the set-user-ID bit, but the extracted file is expected with 04755 & 0777,
  // that is 0755.
  ASSERT_EQ(writer.AddData("suid", 04755, bytes(run), run.size()), kResultOk);
  // The 9 is the length of the text, which is stored uncompressed so that decompressing it must
  // fail. The temporary string lives until the whole call is done, so the pointer into it stays
  // valid.
  ASSERT_EQ(writer.AddStored("bad", 0644, bytes(std::string("not bzip2")), 9), kResultOk);
  ASSERT_EQ(writer.Finish(), kResultOk);
  const std::string here = mDir / "here";
  // This has to come before the mkdir below: nothing else creates the directory here, and mkdir
  // makes only the last component of a path. The old files get mode 0600 so that a kept mode can
  // be told from the item's 0755.
  ASSERT_TRUE(write_file(here + "/run", "old run", 0600));
  ASSERT_EQ(mkdir((here + "/out").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(here + "/out/taken/run", "old taken", 0600));
  ASSERT_TRUE(write_file(here + "/named", "old named", 0600));

  // The rows run in order in one directory and build on each other. The plain "bin/run" row needs
  // the old file still in place before the --force row replaces it, and the "out/" row is refused
  // only because the "out" row before it wrote out/run. Check the neighbours before moving or
  // adding a row.
  const struct {
    std::vector<std::string> args; // after "extract ARCHIVE"
    int status;
    const char *path;  // relative to here: the file the command writes or leaves alone
    std::string bytes; // what it holds afterwards
    int mode;          // and its permission bits
    const char *error; // in standard error, when the command fails
  } cases[] = {
      // Without DEST, the last name component in the current directory, never over a file.
      {{"bin/run"}, 1, "run", "old run", 0600, "exists; --force overwrites it"},
      {{"bin/run", "--force"}, 0, "run", run, 0600, ""}, // an existing file keeps its mode
      {{"--force", "suid"}, 0, "suid", run, 0755, ""},   // only the permission bits
      // Into a directory, the last name component there.
      {{"bin/run", "out"}, 0, "out/run", run, 0755, ""},
      {{"bin/run", "out/"}, 1, "out/run", run, 0755, "exists; --force overwrites it"},
      {{"bin/run", "out/taken"}, 1, "out/taken/run", "old taken", 0600, "exists"},
      {{"bin/run", "out/taken", "--force"}, 0, "out/taken/run", run, 0600, ""},
      // A named file.
      {{"bin/run", "named"}, 1, "named", "old named", 0600, "exists; --force overwrites it"},
      {{"bin/run", "--force", "named"}, 0, "named", run, 0600, ""},
      {{"bin/run", "new/"}, 1, "new", "", -1, "cannot extract bin/run"},
      // A damaged item leaves no file behind.
      {{"bad", "out"}, 1, "out/bad", "", -1, "cannot extract bad"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"extract", Archive()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string what;
    for (const std::string &arg : c.args)
      what += " " + arg;
    SCOPED_TRACE("extract" + what);
    ToolRun extracted = Run(args, here);
    EXPECT_EQ(extracted.status, c.status) << extracted.err;
    if (c.status != 0) {
      EXPECT_NE(extracted.err.find(c.error), std::string::npos) << extracted.err;
    }
    // A mode of -1 stands for a path that does not exist, as in the "new/" and "bad" rows; their
    // content is then not compared.
    EXPECT_EQ(file_mode(here + "/" + c.path), c.mode);
    if (c.mode != -1) {
      EXPECT_TRUE(read_file(here + "/" + c.path) == c.bytes);
    }
  }
  // One operand too many is a usage error, so the status is 2 instead of 1, and the whole error
  // text is compared, not a fragment.
  ToolRun unknown = Run({"extract", Archive(), "bin/run", "a", "b"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "kobtool: extract: wrong operands; expected [--force] ARCHIVE NAME [DEST]\n"
            "Try 'kobtool --help'.\n");
}

// The file as the updater's reader expects it, byte for byte: every number big-endian, the
// stored bytes after the header, the index last, each name ending in a zero byte.
TEST_F(Kobtool, WriterLaysOutHeaderStoredBytesAndIndex) {
  // Stored items keep the expected bytes independent of what bzip2 would produce.
  Write({}, {{"ab", "XYZ"}, {"c", "Q"}});
  // The index offset is 8 + 3 + 1 = 12. Each index entry takes 12 bytes of numbers plus its name
  // and zero byte, so the index size is 15 + 14 = 29, not counting the four bytes that hold the
  // size itself. The mode 0x1a4 is 420, or 0644.
  const unsigned char expected[] = {
      'K',  'O',  'B',  '1',  // magic
      0x00, 0x00, 0x00, 0x0c, // index offset: 12
      'X',  'Y',  'Z',        // stored bytes of "ab"
      'Q',                    // stored bytes of "c"
      0x00, 0x00, 0x00, 0x1d, // index size: 29
      0x00, 0x00, 0x00, 0x08, // "ab": data offset 8
      0x00, 0x00, 0x00, 0x03, //       data length 3
      0x00, 0x00, 0x01, 0xa4, //       mode 0644
      'a',  'b',  0x00,       //       name
      0x00, 0x00, 0x00, 0x0b, // "c": data offset 11
      0x00, 0x00, 0x00, 0x01, //      data length 1
      0x00, 0x00, 0x01, 0xa4, //      mode 0644
      'c',  0x00,             //      name
  };
  EXPECT_TRUE(read_file(Archive()) ==
              std::string(reinterpret_cast<const char *>(expected), sizeof expected));
}

TEST_F(Kobtool, CreateRefusesBadNamesAndLeavesNoArchive) {
  ASSERT_TRUE(make_tree(mDir / "src", {{"ok", {"x", 0644}}, {"sub/f", {"y", 0644}}}));
  // "../src/ok" leads to a file that exists, so it can be refused only for its form. "sub" exists
  // too, as the directory that holds sub/f.
  struct {
    const char *name;
    const char *message;
  } cases[] = {
      {"missing", "No such file"},
      {"../src/ok", "not a relative path"},
      {"/etc/passwd", "not a relative path"},
      {"sub", "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The good name "ok" comes first, so each failure happens with a valid file also requested,
    // and still no archive may appear.
    ToolRun run = Run({"create", Archive(), "-C", mDir / "src", "ok", c.name});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(path_exists(Archive()));
  }
  ToolRun twice = Run({"create", Archive(), "-C", mDir / "src", "ok", "ok"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("named twice"), std::string::npos) << twice.err;

  // A create that fails leaves an archive made before as it was.
  ASSERT_EQ(Run({"create", Archive(), "-C", mDir / "src", "ok"}).status, 0);
  std::string before = read_file(Archive());
  // "sub/f" can be read and "missing" cannot, so the command fails with part of its input usable.
  // The former archive must survive that unchanged.
  EXPECT_EQ(Run({"create", Archive(), "-C", mDir / "src", "sub/f", "missing"}).status, 1);
  EXPECT_TRUE(read_file(Archive()) == before);
  // The new archive is written under this name first; a failed run must not leave it lying about.
  EXPECT_FALSE(path_exists(Archive() + ".part"));
}

TEST_F(Kobtool, CheckPassesSoundUpdateAndPreparesAgainstItsSource) {
  std::string old = random_bytes(20000, 2);
  // Seven bytes are inserted at 15000, so the tail of the file is the same but shifted, and the
  // patch turns 20000 bytes into 20007.
  std::string now = old.substr(0, 15000) + "changed" + old.substr(15000);
  // The manifest counts as an item itself, which makes 3 items; its comment line is no action,
  // which leaves 4. Neither "absent" nor "nothing" exists in the installation below, and the check
  // against it must pass all the same.
  Write({{"update.manifest", "# comment\nadd \"new.txt\"\npatch \"p/lib.dfx\" \"lib\"\n"
                             "patch-if \"absent\" \"p/lib.dfx\" \"nothing\"\nremove \"gone\"\n"},
         {"new.txt", "hello\n"},
         {"p/lib.dfx", Patch(old, now)}});
  ToolRun alone = Run({"check", Archive()});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("sound: 3 items, 4 actions"), std::string::npos) << alone.out;

  ASSERT_TRUE(make_tree(mDir / "install", {{"lib", {old, 0644}}, {"gone", {"bye", 0644}}}));
  ToolRun against = Run({"check", Archive(), "--against", mDir / "install"});
  EXPECT_EQ(against.status, 0) << against.err;
  // Nothing in the installation was touched.
  EXPECT_EQ(read_tree(mDir / "install"), (Tree{{"lib", {old, 0644}}, {"gone", {"bye", 0644}}}));

  // The same update against a source it was not made for.
  std::string other = old;
  // Flipping one bit keeps the length at 20000, so only the checksum can tell this file from the
  // right one. The case after it adds a byte and expects the message about the length instead.
  other[100] ^= 1;
  ASSERT_TRUE(write_file(mDir / "install/lib", other));
  ToolRun wrong = Run({"check", Archive(), "--against", mDir / "install"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("install/lib: its checksum differs from the one the patch "
                           "\"p/lib.dfx\" was made for"),
            std::string::npos)
      << wrong.err;
  EXPECT_NE(wrong.err.find("Prepare phase fails in " + (mDir / "install") + " (result 4)"),
            std::string::npos)
      << wrong.err;
  ASSERT_TRUE(write_file(mDir / "install/lib", old + "x"));
  ToolRun longer = Run({"check", Archive(), "--against", mDir / "install"});
  EXPECT_EQ(longer.status, 1);
  EXPECT_NE(longer.err.find("20001 bytes, but the patch \"p/lib.dfx\" is for 20000"),
            std::string::npos)
      << longer.err;
}

// Options go before, between or after the operand, as with getopt's permutation; what is not
// an option, or an option given twice, is refused with status 2.
TEST_F(Kobtool, CheckTakesOptionsInEitherOrder) {
  std::string old = random_bytes(20000, 2);
  Write(
      {{"update.manifest", "patch \"p/lib.dfx\" \"lib\"\n"}, {"p/lib.dfx", Patch(old, old + "x")}});
  ASSERT_TRUE(make_tree(mDir / "install", {{"lib", {old, 0644}}}));
  std::string said =
      Archive() + ": sound: 2 items, 1 actions, prepared against " + (mDir / "install") + "\n";
  // In the last form "--" ends the options, so what follows it is taken as an operand.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"check", Archive(), "--against", mDir / "install"},
           {"check", "--against", mDir / "install", Archive()},
           {"check", "--against", mDir / "install", "--", Archive()}}) {
    ToolRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Position 0 means the output begins with this line; further output after it would still pass.
    EXPECT_EQ(run.out.find(said), 0u) << run.out;
  }
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } refused[] = {
      {{"check", "--against", mDir / "install", Archive(), "--against", mDir.path()},
       "kobtool: check: --against: given twice\n"},
      {{"check", Archive(), "--bogus"}, "kobtool: check: --bogus: unknown option\n"},
      {{"check", Archive(), "--against"}, "kobtool: check: --against: expected a value\n"},
      {{"check", Archive(), Archive()}, "kobtool: check: wrong operands; expected ARCHIVE"},
      {{"list", "--json"}, "kobtool: list: wrong operands; expected ARCHIVE [--json]\n"},
  };
  // A refused command line must print nothing to standard output, so a caller reading it never
  // sees a partial result. The message has to open the error text.
  for (const Case &c : refused) {
    SCOPED_TRACE(c.says);
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find(c.says), 0u) << run.err;
  }
}

TEST_F(Kobtool, ListAndCheckAsJson) {
  std::string old = random_bytes(20000, 2);
  // The name with a tab is there because JSON does not allow a raw tab inside a string: the output
  // has to carry it as a backslash and a t.
  Write({{"update.manifest", "patch \"p/lib.dfx\" \"lib\"\nadd \"a\tb\"\n"},
         {"a\tb", "tab"},
         {"p/lib.dfx", Patch(old, old + "x")}});
  ToolRun listed = Run({"list", "--json", Archive()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The first line feed is also the last character, so the whole document stands on one line.
  EXPECT_EQ(listed.out.find('\n'), listed.out.size() - 1) << "one line: " << listed.out;
  KobFile *file = kob_open(Archive().c_str());
  ASSERT_NE(file, nullptr);
  const char *names[] = {"update.manifest", "a\tb", "p/lib.dfx"};
  for (int i = 0; i < 3; ++i) {
    // This builds the path to one array element, such as ["items"][0], and the checks below append
    // the field's key to it.
    std::string at = "[\"items\"][" + std::to_string(i) + "]";
    KobItem *item = kob_find_item(file, names[i]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(json_pick(listed.out, at + "[\"name\"]", mDir.path()),
              i == 1 ? "\"a\\tb\"" : "\"" + std::string(names[i]) + "\"");
    // JSON has no octal numbers, so mode 0644 appears as decimal 420, unlike in the plain listing.
    EXPECT_EQ(json_pick(listed.out, at + "[\"mode\"]", mDir.path()), "420");
    EXPECT_EQ(json_pick(listed.out, at + "[\"stored\"]", mDir.path()),
              std::to_string(item->dataLength));
    EXPECT_EQ(json_pick(listed.out, at + "[\"offset\"]", mDir.path()),
              std::to_string(item->dataOffset));
  }
  kob_close(file);
  EXPECT_EQ(json_pick(listed.out, "[\"error\"]", mDir.path()), "null");
  ToolRun missing = Run({"list", mDir / "none.kob", "--json"});
  EXPECT_EQ(missing.status, 1);
  // A failure is still reported as JSON on standard output, with the reason in the same "error"
  // field that is null on success.
  EXPECT_EQ(json_pick(missing.out, "[\"error\"]", mDir.path()),
            "\"cannot open: No such file or directory\"");

  ASSERT_TRUE(make_tree(mDir / "install", {{"lib", {old, 0644}}}));
  ToolRun sound = Run({"check", Archive(), "--json", "--against", mDir / "install"});
  ASSERT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(json_pick(sound.out, "[\"sound\"]", mDir.path()), "true");
  EXPECT_EQ(json_pick(sound.out, "[\"items\"]", mDir.path()), "3");
  EXPECT_EQ(json_pick(sound.out, "[\"actions\"]", mDir.path()), "2");
  EXPECT_EQ(json_pick(sound.out, "[\"against\"]", mDir.path()), "\"" + (mDir / "install") + "\"");
  EXPECT_EQ(json_pick(sound.out, "[\"problems\"]", mDir.path()), "[]");
  // An unsigned archive still counts as sound, and the signature object keeps all its keys, with
  // null where there is no value.
  EXPECT_EQ(json_pick(sound.out, "[\"signature\"]", mDir.path()),
            "{\"state\": \"none\", \"key\": null, \"trusted_comment\": null}");

  ASSERT_TRUE(write_file(mDir / "install/lib", old + "yy"));
  ToolRun wrong = Run({"check", "--json", Archive(), "--against", mDir / "install"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(json_pick(wrong.out, "[\"sound\"]", mDir.path()), "false");
  // The file on disk is now 20000 + 2 bytes long, and the problem names that actual length.
  EXPECT_NE(json_pick(wrong.out, "[\"problems\"][0]", mDir.path()).find("20002 bytes"),
            std::string::npos)
      << wrong.out;
  // With --json the count of problems still goes to standard error.
  EXPECT_NE(wrong.err.find("1 problem found"), std::string::npos) << wrong.err;
}

TEST_F(Kobtool, CheckFindsEachKindOfDamage) {
  std::string goodPatch = Patch("abc", "abd!");
  // Without its last byte the patch still has its header, but its length no longer fits. That is a
  // different failure from the eight characters "DFXPAT10", which end before a header is complete,
  // hence results 8 and 6.
  std::string shortPatch = goodPatch.substr(0, goodPatch.size() - 1);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::pair<std::string, std::string>> stored;
    const char *message;
  };
  // Each case is built so that just one thing is wrong. The archive does hold "../a", so only the
  // path can be at fault, and in the unknown keyword case the valid "add" line shows that "Add"
  // fails for its capital letter.
  std::vector<Case> cases = {
      {"no manifest", {{"a", "x"}}, {}, "the manifest item \"update.manifest\" is missing"},
      {"empty manifest", {{"update.manifest", "# nothing\n\n"}}, {}, "no action lines"},
      {"unknown keyword",
       {{"update.manifest", "add \"a\"\nAdd \"a\"\n"}, {"a", "x"}},
       {},
       "manifest line \"Add \"a\"\" does not parse (result 5)"},
      {"missing argument", {{"update.manifest", "patch \"p\"\n"}}, {}, "does not parse"},
      {"path leaving the installation",
       {{"update.manifest", "add \"../a\"\n"}, {"../a", "x"}},
       {},
       "does not parse"},
      {"missing add item",
       {{"update.manifest", "add \"a\"\nadd \"b\"\n"}, {"a", "x"}},
       {},
       "names the item \"b\", which the archive does not hold"},
      {"missing patch item",
       {{"update.manifest", "patch \"p.dfx\" \"a\"\n"}},
       {},
       "names the item \"p.dfx\""},
      {"patch of the wrong length",
       {{"update.manifest", "patch \"p.dfx\" \"a\"\n"}, {"p.dfx", shortPatch}},
       {},
       "patch item \"p.dfx\" has no sound patch header (result 8)"},
      {"patch too short for a header",
       {{"update.manifest", "patch \"p.dfx\" \"a\"\n"}, {"p.dfx", "DFXPAT10"}},
       {},
       "has no sound patch header (result 6)"},
      {"item not bzip2",
       {{"update.manifest", "add \"a\"\n"}},
       {{"a", "this is not a bzip2 stream"}},
       "item \"a\" does not decompress (result 8)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes to the same path, so each archive replaces the one before it.
    Write(c.items, c.stored);
    ToolRun run = Run({"check", Archive()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // The fourth byte differs from the magic "KOB1", so the file is turned down before any item or
  // manifest is looked at.
  ASSERT_TRUE(write_file(Archive(), "KOB2 not an archive"));
  ToolRun notArchive = Run({"check", Archive()});
  EXPECT_EQ(notArchive.status, 1);
  EXPECT_NE(notArchive.err.find("cannot be opened as an update archive"), std::string::npos);
}

// Lines of standard error that start with `prefix`.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  // Comparing from position 0 takes no more characters than the line has, so a line shorter than
  // the prefix simply does not match. An empty text gives an empty result.
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      found.push_back(line);
  return found;
}

TEST_F(Kobtool, CheckAgainstCountsProblemsNotTheirConsequences) {
  std::string old = random_bytes(5000, 3);
  Write({{"update.manifest", "patch \"p1.dfx\" \"a\"\npatch \"p2.dfx\" \"b\"\n"},
         {"p1.dfx", Patch(old, old + "1")},
         {"p2.dfx", Patch(old, old + "2")}});
  std::string says = "kobtool: " + Archive() + ": ";

  // A directory that is not there is one problem, not one per file.
  ToolRun missing = Run({"check", Archive(), "--against", mDir / "nonexistent"});
  EXPECT_EQ(missing.status, 1);
  // The whole error text is compared: one line for the directory and one for the count. A line
  // about "a" or "b" would fail the test.
  EXPECT_EQ(missing.err, says + (mDir / "nonexistent") +
                             ": cannot check against it: No such file or directory\n" + says +
                             "1 problem found\n");
  // This path exists but is no directory, so the reason given must change with the actual error.
  ASSERT_TRUE(write_file(mDir / "plain", "a file"));
  ToolRun file = Run({"check", Archive(), "--against", mDir / "plain"});
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find((mDir / "plain") + ": cannot check against it: Not a directory\n"),
            std::string::npos)
      << file.err;

  // Two sources missing: two problems, with the system's reason; the Prepare phase's failure
  // follows from them and is shown, not counted.
  ASSERT_TRUE(make_tree(mDir / "install", {{"other", {"x", 0644}}}));
  ToolRun sources = Run({"check", Archive(), "--against", mDir / "install"});
  EXPECT_EQ(sources.status, 1);
  EXPECT_NE(sources.err.find("install/a: cannot be read for the patch \"p1.dfx\": No such file "
                             "or directory\n"),
            std::string::npos)
      << sources.err;
  // Exactly one such line may appear, and the total after it must still be 2, not 3.
  EXPECT_EQ(lines_starting(sources.err, says + "so the updater's Prepare phase fails").size(), 1u)
      << sources.err;
  EXPECT_EQ(lines_starting(sources.err, says + "2 problems found").size(), 1u) << sources.err;
}

TEST_F(Kobtool, CannotOpenMessagesCarryTheSystemsReason) {
  // The create case with a missing output directory names the ".part" file, since that is the one
  // create opens. The case after it has a good destination, so the message names the input, joined
  // to the -C directory.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"list", mDir / "none.kob"},
       (mDir / "none.kob") + ": cannot open: No such file or directory"},
      {{"check", mDir / "none.kob"},
       (mDir / "none.kob") + ": cannot open: No such file or directory"},
      {{"extract", mDir / "none.kob", "a"},
       (mDir / "none.kob") + ": cannot open: No such file or directory"},
      {{"create", mDir / "no/dir/x.kob", "a"},
       (mDir / "no/dir/x.kob.part") + ": cannot open for writing: No such file or directory"},
      {{"create", mDir / "x.kob", "-C", mDir.path(), "absent"},
       (mDir / "absent") + ": cannot read: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // The item itself is sound, so the extract below can fail only because the directories above
  // DEST do not exist; extract does not create them.
  Write({{"a", "content"}});
  ToolRun extract = Run({"extract", Archive(), "a", mDir / "no/dir/a"});
  EXPECT_EQ(extract.status, 1);
  EXPECT_NE(extract.err.find("cannot extract a to " + (mDir / "no/dir/a") +
                             ": No such file or directory"),
            std::string::npos)
      << extract.err;
}

} // namespace
