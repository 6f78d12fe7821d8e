// The release's hashes from the tools' side: the item update.hashes that mkupdate writes, its
// check of its own patches, and kobtool verify-install on installations that are and are not
// the release.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archivereader.h"
#include "bytebuffer.h"
#include "common.h"
#include "dfxdiff.h"
#include "kob_write.h"
#include "parallel.h"
#include "releasecheck.h"
#include "releasehashes.h"
#include "testutil.h"
#include "tooltest.h"

namespace {

const unsigned char *bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Clears first, so the buffer holds s alone. A failed ASSERT here leaves only this helper, not the
// test that called it.
void fill(ByteBuffer *buffer, const std::string &s) {
  buffer->Clear();
  ASSERT_TRUE(buffer->Append(s.data(), s.size()));
}

// Gives each test an old and a new release tree on disk, and the same trees as maps to compare
// with. The pair covers a file changed a little, one replaced, one unchanged, one removed and two
// added, among them a path with a space, a read-only file and an empty one. Archive() only names a
// path: Mkupdate() has to succeed before that path, or Item(), is of use.
class ReleaseHashesTools : public ::testing::Test {
protected:
  void SetUp() override {
    std::string app = random_bytes(80000, 1);
    mOld = {{"bin/app", {app, 0755}},
            {"lib/data", {random_bytes(30000, 2), 0644}},
            {"same", {"unchanged\n", 0644}},
            {"gone", {"removed\n", 0644}}};
    // Built from the old bytes, so a patch has much to reuse; lib/data gets unrelated bytes from
    // another seed instead.
    mNew = {{"bin/app", {touched(app, 3), 0755}},
            {"lib/data", {random_bytes(30000, 4), 0644}},
            {"same", {"unchanged\n", 0644}},
            {"doc/read only", {"new and read-only\n", 0444}},
            {"empty", {"", 0600}}};
    ASSERT_TRUE(make_tree(mDir / "old", mOld));
    ASSERT_TRUE(make_tree(mDir / "new", mNew));
  }
  ToolRun Mkupdate() {
    return run_tool(MKUPDATE_PATH, {mDir / "old", mDir / "new", mDir / "out"}, mDir.path());
  }
  ToolRun Kobtool(const std::vector<std::string> &args) {
    return run_tool(KOBTOOL_PATH, args, mDir.path());
  }
  std::string Archive() const { return mDir / "out/update.kob"; }
  // Returns the item's text, or a "(no item ...)" text in its place, so a caller's failed
  // comparison shows what went wrong. After a failed open the null File() stops the lookup.
  std::string Item(const char *name) {
    ArchiveReader reader;
    EXPECT_EQ(reader.Open(Archive().c_str()), kResultOk);
    KobItem *item = reader.File() ? kob_find_item(reader.File(), name) : nullptr;
    HeldBuffer text;
    if (!item || reader.ExtractItemToMemory(item, &text, 1 << 20) != kResultOk)
      return "(no item " + std::string(name) + ")";
    return std::string(reinterpret_cast<const char *>(text.Data()), text.Size());
  }
  TempDir mDir;
  Tree mOld;
  Tree mNew;
};

// A line per file of the new tree with the hash of its bytes, its size and mode, read back by
// the updater's reader; no manifest line names the item, and kobtool check finds it sound.
TEST_F(ReleaseHashesTools, MkupdateCarriesTheNewTreesHashes) {
  ToolRun made = Mkupdate();
  ASSERT_EQ(made.status, 0) << made.err;
  std::string text = Item(kHashesItem);
  EXPECT_EQ(text.find("# update.hashes: BLAKE2b-256 size mode path\n"), 0u) << text;
  ReleaseHashes hashes;
  size_t bad = 0;
  std::string why;
  ASSERT_EQ(hashes.Parse(text.data(), text.size(), &bad, &why), kResultOk) << why;
  // With equal counts here and a line found for each new path below, a stray sixth line would fail
  // the test.
  EXPECT_EQ(hashes.Files().size(), mNew.size()) << text;
  for (const auto &entry : mNew) {
    SCOPED_TRACE(entry.first);
    const ReleaseFile *line = hashes.Find(entry.first.c_str());
    ASSERT_NE(line, nullptr) << text;
    EXPECT_TRUE(
        release_file_matches(*line, bytes(entry.second.content), entry.second.content.size()));
    EXPECT_EQ(line->mode, unsigned(entry.second.mode));
  }
  EXPECT_EQ(hashes.Find("gone"), nullptr);
  std::string manifest = Item("update.manifest");
  // A search for the bare word is enough, since no path in the two trees contains it.
  EXPECT_EQ(manifest.find("hashes"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("patch \"patches/bin/app.dfx\" \"bin/app\""), std::string::npos)
      << manifest;
  ToolRun check = Kobtool({"check", Archive(), "--against", mDir / "old"});
  EXPECT_EQ(check.status, 0) << check.err;
}

// An item that is not sound is a problem of kobtool check.
TEST_F(ReleaseHashesTools, CheckRefusesUnsoundHashes) {
  std::string bad = mDir / "bad.kob";
  KobArchiveWriter writer;
  ASSERT_EQ(writer.Open(bad.c_str()), kResultOk);
  // The manifest and the file it adds agree with each other, so the line that does not parse is
  // the one thing for the check to report.
  std::string manifest = "add \"same\"\n";
  std::string hashes = "not a line\n";
  ASSERT_EQ(writer.AddData("same", 0644, bytes("unchanged\n"), 10), kResultOk);
  ASSERT_EQ(writer.AddData(kHashesItem, 0644, bytes(hashes), hashes.size()), kResultOk);
  ASSERT_EQ(writer.AddData("update.manifest", 0644, bytes(manifest), manifest.size()), kResultOk);
  ASSERT_EQ(writer.Finish(), kResultOk);
  ToolRun check = Kobtool({"check", bad});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("update.hashes: line 1: no hash of 64 hex digits"), std::string::npos)
      << check.err;
}

// mkupdate's check of a patch: only the patch that gives the new file's bytes passes.
TEST_F(ReleaseHashesTools, PatchCheckRefusesAPatchThatGivesOtherBytes) {
  std::string old = random_bytes(50000, 5);
  std::string wanted = touched(old, 6);
  std::string other = touched(old, 7);
  ReleaseFile line;
  // Only the hash and the size are filled in, as these are what check_patch_result is given to
  // compare with.
  release_hash(bytes(wanted), wanted.size(), line.hash);
  line.size = wanted.size();
  // Makes a patch and compresses it, the form in which check_patch_result and make_release_hashes
  // take it. An ASSERT needs a function returning void, so the result goes out through the
  // pointer.
  auto stored = [&](const std::string &from, const std::string &to, ByteBuffer *out) {
    ByteBuffer patch;
    ASSERT_EQ(dfx_make_patch(bytes(from), from.size(), bytes(to), to.size(), &patch), kResultOk);
    ASSERT_EQ(dfx_compress_patch(patch, out), kResultOk);
  };
  ByteBuffer oldBytes;
  fill(&oldBytes, old);
  struct Case {
    const char *name;
    std::string from; // what the patch was made from
    std::string to;   // and to
    const char *why;  // null: the check passes
  };
  // Both touched strings are 50016 bytes long, so in the second case the size agrees and only the
  // hash can tell them apart. The third case gives 50017 bytes. The last patch starts from a
  // 50016-byte file, while the old file has 50000.
  const Case cases[] = {
      {"the right patch", old, wanted, nullptr},
      {"a patch to other bytes", old, other, "the patch gives"},
      {"a patch to the new file with a byte more", old, wanted + "x", "the patch gives"},
      {"a patch for another old file", other, wanted, "not for the old file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer patch;
    stored(c.from, c.to, &patch);
    std::string why;
    EXPECT_EQ(check_patch_result(patch, oldBytes, line.size, line.hash, &why), c.why ? 1 : 0);
    if (c.why) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  ByteBuffer damaged;
  // Begins like a bzip2 stream and goes on as plain text, so the failure has to come from
  // decompressing.
  fill(&damaged, "BZh91AY&SY not a stream");
  std::string why;
  EXPECT_EQ(check_patch_result(damaged, oldBytes, line.size, line.hash, &why), 1);
  EXPECT_NE(why.find("does not decompress"), std::string::npos) << why;

  // Through mkupdate's own pass: the file named, nothing made.
  ASSERT_TRUE(write_file(mDir / "a/f", old));
  ASSERT_TRUE(write_file(mDir / "b/f", wanted));
  // The entry below keeps a pointer to this buffer, so it must live until make_release_hashes
  // returns.
  ByteBuffer wrong;
  stored(old, other, &wrong);
  std::vector<ReleaseTreeFile> files(1);
  files[0].path = "f";
  files[0].mode = 0644;
  files[0].patch = &wrong;
  TaskPool pool(2);
  // A marker that shows whether a failed pass wrote to the output: it must still be there
  // afterwards.
  std::string text = "untouched";
  std::string error;
  EXPECT_EQ(
      make_release_hashes((mDir / "a").c_str(), (mDir / "b").c_str(), files, &pool, &text, &error),
      1);
  EXPECT_EQ(error.find("f: mkupdate's own patch fails its check"), 0u) << error;
  EXPECT_EQ(text, "untouched");
  ByteBuffer right;
  stored(old, wanted, &right);
  // Nothing but the patch changes between the two calls, so the earlier failure was the patch's
  // doing.
  files[0].patch = &right;
  EXPECT_EQ(
      make_release_hashes((mDir / "a").c_str(), (mDir / "b").c_str(), files, &pool, &text, &error),
      0)
      << error;
  EXPECT_NE(text.find(" 0644 f\n"), std::string::npos) << text;
}

// The installation against the release: the exact release, each kind of difference alone, and
// all at once; the updater's state directory is never reported.
TEST_F(ReleaseHashesTools, VerifyInstallReportsEachDifference) {
  ASSERT_EQ(Mkupdate().status, 0);
  struct Case {
    const char *name;
    const char *change; // shell commands run in the installation
    int status;
    std::vector<std::string> lines; // on standard output, in this order
  };
  // Each change but the first and last makes one kind of difference. "unchanged!" has ten bytes,
  // as "unchanged" with its line break has, so the size cannot give it away. A directory where a
  // file belongs counts as the file missing. In the last case the lines come in path order, not
  // grouped by kind: bin/app, doc/read only, extra, lib/data.
  const Case cases[] = {
      {"the release", "mkdir .qor-update && echo seq=1 > .qor-update/seq", 0, {}},
      {"an edited file", "printf x >> lib/data", 1, {"lib/data: other bytes"}},
      {"the same size, other bytes", "printf unchanged! > same", 1, {"same: other bytes"}},
      {"a missing file", "rm 'doc/read only'", 1, {"doc/read only: missing"}},
      {"a directory in its place", "rm empty && mkdir empty", 1, {"empty: missing"}},
      {"an extra file", "echo x > bin/plugin.so", 1, {"bin/plugin.so: not in the release"}},
      {"a stale backup", "cp same same.qor-backup", 1, {"same.qor-backup: not in the release"}},
      {"a mode changed", "chmod 700 bin/app", 1, {"bin/app: mode 0700, the release has 0755"}},
      {"all of them",
       "printf x >> lib/data && rm 'doc/read only' && echo x > extra && chmod 600 bin/app",
       1,
       {"bin/app: mode 0600, the release has 0755", "doc/read only: missing",
        "extra: not in the "
        "release",
        "lib/data: other bytes"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string install = mDir / "install";
    // The old copy has to go first: with the target directory still there, cp -a would put the
    // tree inside it as install/new.
    ASSERT_EQ(system(("rm -rf '" + install + "'").c_str()), 0);
    ASSERT_TRUE(copy_tree(mDir / "new", install));
    // The && keeps the change from running in the test's own directory if cd fails.
    ASSERT_EQ(system(("cd '" + install + "' && " + c.change).c_str()), 0);
    ToolRun run = Kobtool({"verify-install", install, Archive()});
    EXPECT_EQ(run.status, c.status) << run.err;
    std::string expected;
    for (const std::string &line : c.lines)
      expected += line + "\n";
    // The count is of the release's files, so it stays 5 when one is missing or one is extra. The
    // text after the last colon differs by case, so only the beginning of the output is compared.
    expected += install + (c.status == 0 ? ": the release (5 files)\n"
                                         : ": differs from the release (5 files): ");
    EXPECT_EQ(run.out.compare(0, expected.size(), expected), 0) << run.out;
    // Differences are a result, not an error: they go to standard output even with status 1.
    EXPECT_EQ(run.err, "");
  }
}

// Compares the whole output for an exact copy, then makes one difference of each kind and checks
// that each lands in its own list. The option is given before the operands in one run and after
// them in the other.
TEST_F(ReleaseHashesTools, VerifyInstallJson) {
  ASSERT_EQ(Mkupdate().status, 0);
  std::string install = mDir / "install";
  ASSERT_TRUE(copy_tree(mDir / "new", install));
  ToolRun same = Kobtool({"verify-install", "--json", install, Archive()});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "{\"dir\": \"" + install + "\", \"archive\": \"" + Archive() +
                          "\", \"error\": \"\", \"release\": true, \"files\": 5, \"missing\": [], "
                          "\"bytes\": [], \"mode\": [], \"extra\": []}\n");
  // The shell reads the last name as q followed by a double quote, so the output has to escape it
  // to stay valid JSON. The other changes give one entry each: same for bytes, empty for missing,
  // lib/data for mode 0777 against 0644.
  ASSERT_EQ(system(("cd '" + install +
                    "' && printf x >> same && rm empty && chmod 777 lib/data && echo > \"q\\\"\"")
                       .c_str()),
            0);
  ToolRun differs = Kobtool({"verify-install", install, Archive(), "--json"});
  EXPECT_EQ(differs.status, 1);
  EXPECT_NE(differs.out.find("\"release\": false, \"files\": 5, \"missing\": [\"empty\"], "
                             "\"bytes\": [\"same\"], \"mode\": [{\"path\": \"lib/data\", \"mode\": "
                             "\"0777\", \"release_mode\": \"0644\"}], \"extra\": [\"q\\\"\"]}\n"),
            std::string::npos)
      << differs.out;
}

// A usage or read error is status 2, named on standard error (and, with --json, in "error").
TEST_F(ReleaseHashesTools, VerifyInstallErrors) {
  ASSERT_EQ(Mkupdate().status, 0);
  std::string install = mDir / "install";
  ASSERT_TRUE(copy_tree(mDir / "new", install));
  // An archive made without the item.
  KobArchiveWriter writer;
  std::string bare = mDir / "bare.kob";
  ASSERT_EQ(writer.Open(bare.c_str()), kResultOk);
  // The manifest line is 11 bytes with its line break. The archive opens as an update archive, so
  // the complaint can only be about the absent item.
  ASSERT_EQ(writer.AddData("update.manifest", 0644, bytes("remove \"x\"\n"), 11), kResultOk);
  ASSERT_EQ(writer.Finish(), kResultOk);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *message;
  };
  // The operands fail at different stages: the command line itself, opening the archive, finding
  // the item, reading the installation. The status is 2 for each, which keeps them apart from the
  // 1 of an installation that differs.
  const Case cases[] = {
      {"no archive", {install, mDir / "none.kob"}, "none.kob: cannot open: No such file"},
      {"not an archive", {install, mDir / "new/same"}, "cannot be opened as an update archive"},
      {"an archive without the item", {install, bare}, "bare.kob: has no item update.hashes"},
      {"no installation", {mDir / "none", Archive()}, "none"},
      {"one operand", {install}, "wrong operands"},
      {"an unknown option", {"--quick", install, Archive()}, "--quick: unknown option"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"verify-install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = Kobtool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Without --json an error leaves standard output empty, so no partial report can pass for a
    // verdict.
    EXPECT_EQ(run.out, "");
  }
  ToolRun json = Kobtool({"verify-install", "--json", install, bare});
  EXPECT_EQ(json.status, 2);
  // The pattern stops before the closing quote, so the message may go on after the item's name.
  EXPECT_NE(json.out.find("\"error\": \"" + bare + ": has no item update.hashes"),
            std::string::npos)
      << json.out;
  // A file that cannot be read (root reads it anyway).
  if (geteuid() != 0) {
    // Mode 0 also differs from the release's 0644, yet the expected status is 2: a file whose
    // bytes cannot be read outranks a difference.
    ASSERT_EQ(chmod((install + "/same").c_str(), 0), 0);
    ToolRun unreadable = Kobtool({"verify-install", install, Archive()});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_NE(unreadable.err.find("install/same: cannot read: Permission denied"),
              std::string::npos)
        << unreadable.err;
  }
}

} // namespace
