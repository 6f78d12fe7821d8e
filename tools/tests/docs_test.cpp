// The format documents in docs/ against the updater's readers: each document's examples, the
// annotated hex blocks and the manifest lines, read by the code they describe, must mean what
// the document says they mean.
#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "archivereader.h"
#include "common.h"
#include "dfxpatch.h"
#include "kob_read.h"
#include "manifest.h"
#include "manifestinspect.h"
#include "releasehashes.h"
#include "testutil.h"
#include "tooltest.h"

namespace {

// Reads one document from DOCS_DIR. A failed read is recorded under the file's name but does not
// stop the caller, because gtest's fatal assertions need a function that returns void.
std::string document(const std::string &name) {
  bool ok = false;
  std::string text = read_file(std::string(DOCS_DIR) + "/" + name, &ok);
  EXPECT_TRUE(ok) << name;
  return text;
}

// The contents of every fenced block whose opening fence names `kind` ("```hex").
std::vector<std::string> fenced_blocks(const std::string &text, const std::string &kind) {
  // Walks the text line by line with two flags: `inside` says a fence is open, `wanted` says its
  // kind matched. A block still open when the text ends is not returned, so the callers' check on
  // the block count notices a missing closing fence.
  std::vector<std::string> blocks;
  std::istringstream in(text);
  std::string line;
  std::string block;
  bool inside = false;
  bool wanted = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "```") == 0) {
      if (inside && wanted)
        blocks.push_back(block);
      // Must run before `inside` flips: on a closing fence `inside` is still true, which clears
      // `wanted`. The rest of the line has to equal `kind` exactly, so asking for "manifest" does
      // not pick up "manifest-refused".
      wanted = !inside && line.substr(3) == kind;
      inside = !inside;
      block.clear();
    } else if (inside) {
      // getline drops the newline; putting it back keeps the block's line structure for the
      // parsers.
      block += line + "\n";
    }
  }
  return blocks;
}

// The bytes of a hex block: pairs of hex digits separated by blanks, "#" to the end of the line
// a comment. Anything else fails the test, so that a typo in the document cannot go unseen.
std::string hex_bytes(const std::string &block) {
  std::string bytes;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      // The length is tested first, so both characters exist when they are looked at. The casts
      // matter because isxdigit is undefined for negative char values.
      if (word.size() != 2 || !isxdigit(static_cast<unsigned char>(word[0])) ||
          !isxdigit(static_cast<unsigned char>(word[1]))) {
        ADD_FAILURE() << "not a hex byte: \"" << word << "\" in: " << line;
        // Skips only the bad word, so one run reports each typo in the block.
        continue;
      }
      bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    }
  }
  return bytes;
}

// The one hex block of a document.
std::string hex_example(const std::string &name) {
  std::vector<std::string> blocks = fenced_blocks(document(name), "hex");
  // Not fatal, since this function returns a value; the check for an empty vector below is what
  // keeps blocks[0] in range.
  EXPECT_EQ(blocks.size(), 1u) << name;
  return blocks.empty() ? std::string() : hex_bytes(blocks[0]);
}

TEST(ArchiveDocument, HexExampleIsTheArchiveItDescribes) {
  std::string bytes = hex_example("archive.md");
  // The two items tabled below cover bytes 8 to 97 (8 + 50 = 58, 58 + 40 = 98), which leaves 50 of
  // the 148 bytes after them.
  EXPECT_EQ(bytes.size(), 148u);
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "ex.kob", bytes));

  KobFile *file = kob_open((dir / "ex.kob").c_str());
  ASSERT_NE(file, nullptr);
  // One table serves both readers. `length` is the item's size inside the archive, not that of
  // `content`: "hi\n" is 3 bytes but takes up 40.
  struct Item {
    const char *name;
    uint32_t offset, length, mode;
    const char *content;
  } items[] = {
      {"update.manifest", 8, 50, 0644, "add \"a.txt\"\n"},
      {"a.txt", 58, 40, 0644, "hi\n"},
  };
  size_t count = 0;
  // Counts through the void pointer, as a lambda passed as a plain callback cannot capture; the
  // comma expression makes it return 0. The total catches an extra item, which the lookups by name
  // below would miss.
  kob_enum_items(
      file, [](KobFile *, KobItem *, void *n) { return ++*static_cast<size_t *>(n), 0; }, &count);
  EXPECT_EQ(count, 2u);
  for (const Item &expected : items) {
    SCOPED_TRACE(expected.name);
    KobItem *item = kob_find_item(file, expected.name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->dataOffset, expected.offset);
    EXPECT_EQ(item->dataLength, expected.length);
    EXPECT_EQ(item->mode, expected.mode);
  }
  kob_close(file);

  ArchiveReader reader;
  ASSERT_EQ(reader.Open((dir / "ex.kob").c_str()), kResultOk);
  for (const Item &expected : items) {
    SCOPED_TRACE(expected.name);
    std::string out = dir / "out";
    // Both items are extracted to the same path, so the earlier output is removed first and cannot
    // stand in for the later one. On the first pass there is nothing to remove, and the result is
    // ignored.
    unlink(out.c_str());
    EXPECT_EQ(reader.ExtractFile(expected.name, out.c_str()), kResultOk);
    EXPECT_EQ(read_file(out), expected.content);
  }
}

TEST(PatchDocument, HexExampleTurnsAbcIntoAbdBang) {
  std::string bytes = hex_example("patch.md");
  // The three lengths checked below add up to 12 + 3 + 1 = 16, leaving 32 of the 48 bytes for the
  // rest.
  EXPECT_EQ(bytes.size(), 48u);
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "ex.dfx", bytes));
  int patchFd = open((dir / "ex.dfx").c_str(), O_RDONLY);
  ASSERT_GE(patchFd, 0);
  DFXPatchHeader header;
  ASSERT_EQ(DFX_ReadHeader(patchFd, &header), kResultOk);
  // Built with an explicit length because the array is filled by the 8 characters and has no
  // terminating NUL.
  EXPECT_EQ(std::string(header.magic, sizeof(header.magic)), "DFXPAT10");
  EXPECT_EQ(header.sourceLength, 3u);
  EXPECT_EQ(header.sourceCrc, 0x648CBB73u);
  // Ties the literal above to the real source bytes: the checksum computed over "abc" must be the
  // one the header carries.
  EXPECT_EQ(DFX_Crc32(reinterpret_cast<const unsigned char *>("abc"), 3), header.sourceCrc);
  EXPECT_EQ(header.resultLength, 4u);
  EXPECT_EQ(header.controlLength, 12u);
  EXPECT_EQ(header.diffLength, 3u);
  EXPECT_EQ(header.extraLength, 1u);

  int outFd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(outFd, 0);
  // Uses the descriptor as DFX_ReadHeader left it, with no seek in between, so keep the two calls
  // in this order.
  EXPECT_EQ(DFX_ApplyPatch(&header, patchFd, reinterpret_cast<const unsigned char *>("abc"), outFd),
            kResultOk);
  close(outFd);
  close(patchFd);
  EXPECT_EQ(read_file(dir / "out"), "abd!");

  // The document's claims on length: a byte more or less is refused.
  for (const std::string &changed : {bytes + "x", bytes.substr(0, bytes.size() - 1)}) {
    // The two variants are 49 and 47 bytes long.
    ASSERT_TRUE(write_file(dir / "changed.dfx", changed));
    int fd = open((dir / "changed.dfx").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The refusal is expected from reading the header alone, before any patch is applied.
    EXPECT_EQ(DFX_ReadHeader(fd, &header), kResultBadData) << changed.size() << " bytes";
    close(fd);
  }
}

// What the updater's parser makes of a manifest text: its result and, line by line, what each
// action names.
class ManifestDocument : public ::testing::Test {
protected:
  // gSourcePath is a global that outlives the fixture, so TearDown resets it before mDir is
  // destroyed.
  void SetUp() override { gSourcePath = mDir.path().c_str(); }
  void TearDown() override { gSourcePath = nullptr; }

  // Gives the parser a writable copy of the text and sets `count` even when parsing fails. The
  // action list is local, so only its size leaves this method.
  int Parse(const std::string &text, int *count) {
    std::vector<char> buffer(text.begin(), text.end());
    // No length is passed to the parser, and the vector has no terminator of its own.
    buffer.push_back('\0');
    ActionList list;
    int rc = parse_manifest(buffer.data(), &list);
    *count = list.Count();
    return rc;
  }
  std::vector<ManifestLine> Inspect(const std::string &text) {
    std::vector<ManifestLine> lines;
    inspect_manifest(text.c_str(), &lines);
    return lines;
  }

  TempDir mDir;
};

TEST_F(ManifestDocument, ExampleWithEveryKeywordParses) {
  std::vector<std::string> blocks = fenced_blocks(document("manifest.md"), "manifest");
  ASSERT_EQ(blocks.size(), 1u);
  int count = 0;
  EXPECT_EQ(Parse(blocks[0], &count), kResultOk);
  EXPECT_EQ(count, 6);
  // `guard` is filled only for the "-if" keywords, and "remove" has no item. For "add" the item
  // and target are the same path, while for "patch" the item is the patch file and the target the
  // file it changes. The last row covers a path with a blank in it.
  struct Expected {
    const char *keyword, *guard, *item, *target;
  } expected[] = {
      {"add", "", "bin/parvek", "bin/parvek"},
      {"remove", "", "", "lib/old-plugin.so"},
      {"patch", "", "patches/lib/libcore.so.dfx", "lib/libcore.so"},
      {"add-if", "extensions/dict", "extensions/dict/ar.dic", "extensions/dict/ar.dic"},
      {"patch-if", "plugins/viewer.so", "patches/viewer.dfx", "plugins/viewer.so"},
      {"add", "", "share/read me.txt", "share/read me.txt"},
  };
  std::vector<ManifestLine> lines = Inspect(blocks[0]);
  // Fatal, because the loop indexes `expected` by the number of lines found.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].text);
    EXPECT_EQ(lines[i].parseResult, kResultOk);
    EXPECT_EQ(lines[i].keyword, expected[i].keyword);
    EXPECT_EQ(lines[i].guard, expected[i].guard);
    EXPECT_EQ(lines[i].item, expected[i].item);
    EXPECT_EQ(lines[i].target, expected[i].target);
  }
}

TEST_F(ManifestDocument, EveryRefusedLineFailsWithFive) {
  std::vector<std::string> blocks = fenced_blocks(document("manifest.md"), "manifest-refused");
  ASSERT_EQ(blocks.size(), 1u);
  std::istringstream in(blocks[0]);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    int count = 0;
    // Each line is parsed as a manifest of its own, so one refusal cannot hide a line that would
    // be accepted. The newline that getline removed is put back.
    EXPECT_EQ(Parse(line + "\n", &count), kResultBadSyntax);
    ++lines;
  }
  // An empty block would otherwise pass without checking anything.
  EXPECT_GT(lines, 0);
}

TEST_F(ManifestDocument, HexExampleParsesAsAnnotated) {
  std::string bytes = hex_example("manifest.md");
  int count = 0;
  EXPECT_EQ(Parse(bytes, &count), kResultOk);
  EXPECT_EQ(count, 2);
  std::vector<ManifestLine> lines = Inspect(bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].keyword, "add");
  EXPECT_EQ(lines[0].target, "bin/app");
  EXPECT_EQ(lines[1].keyword, "patch");
  EXPECT_EQ(lines[1].item, "p/l.dfx");
  EXPECT_EQ(lines[1].target, "lib/l.so");
}

// The release index's example has the fields, and the kinds of values, of an index that mkupdate
// writes.
TEST(ReleaseIndexDocument, ExampleHasTheFieldsMkupdateWrites) {
  std::vector<std::string> blocks = fenced_blocks(document("release-index.md"), "json");
  ASSERT_EQ(blocks.size(), 1u);
  TempDir dir;
  for (const char *tree : {"1.0", "1.1", "2.0"})
    ASSERT_TRUE(make_tree(dir / tree, {{"a", {std::string("a of ") + tree + "\n", 0644}}}));
  // Builds a real index from three small trees whose file "a" differs in content, to compare the
  // document's example with.
  ToolRun made =
      run_tool(MKUPDATE_PATH, {dir / "1.0", dir / "1.1", dir / "2.0", dir / "out"}, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  std::string index = read_file(dir / "out/index.json");
  // The picked value "d and X" is X: the field names, and each archive's as (name, type) pairs.
  for (const char *value : {" and sorted(d)", " and sorted(d[\"archives\"][0])",
                            " and [a[\"kind\"] for a in d[\"archives\"]][-1]",
                            " and sorted(type(v).__name__ for k, v in d[\"archives\"][0].items() "
                            "if k != \"signature\")"}) {
    SCOPED_TRACE(value);
    std::string written = json_pick(index, value, dir.path());
    // Two unusable picks could compare equal, so the generated side has to be valid first.
    EXPECT_NE(written, "(invalid)");
    EXPECT_EQ(json_pick(blocks[0], value, dir.path()), written);
  }
}

// The example's lines are those of the three files the document describes.
TEST(HashesDocument, ExampleIsTheReleaseItDescribes) {
  std::vector<std::string> blocks = fenced_blocks(document("hashes.md"), "hashes");
  ASSERT_EQ(blocks.size(), 1u);
  ReleaseHashes hashes;
  size_t bad = 0;
  std::string why;
  ASSERT_EQ(hashes.Parse(blocks[0].data(), blocks[0].size(), &bad, &why), kResultOk)
      << "line " << bad << ": " << why;
  struct File {
    const char *path;
    std::string content;
    unsigned int mode;
  };
  const File files[] = {
      {"a.txt", "hi\n", 0644}, {"bin/run", "#!/bin/sh\necho run\n", 0755}, {"empty", "", 0600}};
  // Together with the three lookups below, this rules out additional entries.
  ASSERT_EQ(hashes.Files().size(), 3u);
  for (const File &file : files) {
    SCOPED_TRACE(file.path);
    const ReleaseFile *line = hashes.Find(file.path);
    ASSERT_NE(line, nullptr);
    // The size is passed separately, which also covers the entry "empty" with zero bytes of
    // content.
    EXPECT_TRUE(release_file_matches(
        *line, reinterpret_cast<const unsigned char *>(file.content.data()), file.content.size()));
    // Compared on its own, as the call above is given the file's bytes but not its mode.
    EXPECT_EQ(line->mode, file.mode);
  }
}

} // namespace
