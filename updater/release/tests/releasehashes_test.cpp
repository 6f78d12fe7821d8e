// The release's hashes: the lines of update.hashes as they are read and written, the hash
// itself, and the item read from an archive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archivereader.h"
#include "common.h"
#include "kobwriter.h"
#include "releasehashes.h"
#include "testutil.h"

namespace {

// The view is valid only as long as the string it is taken from.
const unsigned char *bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

std::string hex(const unsigned char *hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < kReleaseHashSize; ++i)
    text += std::string(1, kDigits[hash[i] >> 4]) + kDigits[hash[i] & 15];
  return text;
}

// Fixed results for the three bytes "abc" and for no bytes. As literals they do not follow
// release_hash, so a change of the algorithm or of the digest's length fails the test rather than
// moving the expectation with it.
const std::string kHashAbc = "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319";
const std::string kHashEmpty = "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8";

int parse(const std::string &text, ReleaseHashes *hashes, size_t *line, std::string *why) {
  return hashes->Parse(text.data(), text.size(), line, why);
}

// BLAKE2b-256 as b2sum -l 256 gives it, at once and in pieces.
TEST(ReleaseHashes, HashIsBlake2b256) {
  unsigned char hash[kReleaseHashSize];
  release_hash(bytes("abc"), 3, hash);
  EXPECT_EQ(hex(hash), kHashAbc);
  release_hash(nullptr, 0, hash);
  EXPECT_EQ(hex(hash), kHashEmpty);
  // Splitting the input into 1 and 2 bytes must not change the hash, and Length must count over
  // the calls: 1 + 2 = 3. The check of a streamed result rests on both.
  ReleaseHasher pieces;
  pieces.Update(bytes("a"), 1);
  pieces.Update(bytes("bc"), 2);
  pieces.Final(hash);
  EXPECT_EQ(hex(hash), kHashAbc);
  EXPECT_EQ(pieces.Length(), 3u);
}

TEST(ReleaseHashes, LinesReadBackAsWritten) {
  ReleaseFile file;
  release_hash(bytes("abc"), 3, file.hash);
  file.size = 3;
  file.mode = 0755;
  // The path is the rest of the line, taken as it stands: blanks do not end it, and # and the
  // backslash have no special meaning inside it.
  file.path = "bin/with blanks/#and \\ signs";
  std::string line = release_hash_line(file);
  EXPECT_EQ(line, kHashAbc + " 3 0755 bin/with blanks/#and \\ signs\n");

  ReleaseFile empty;
  release_hash(nullptr, 0, empty.hash);
  empty.size = 0;
  empty.mode = 0644;
  empty.path = "empty";
  std::string text =
      "# update.hashes: BLAKE2b-256 size mode path\n" + line + release_hash_line(empty);
  ReleaseHashes hashes;
  size_t bad = 0;
  std::string why;
  ASSERT_EQ(parse(text, &hashes, &bad, &why), kResultOk) << bad << ": " << why;
  ASSERT_EQ(hashes.Files().size(), 2u);
  const ReleaseFile *found = hashes.Find("bin/with blanks/#and \\ signs");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->size, 3u);
  EXPECT_EQ(found->mode, 0755u);
  EXPECT_EQ(hex(found->hash), kHashAbc);
  EXPECT_TRUE(release_file_matches(*found, bytes("abc"), 3));
  EXPECT_FALSE(release_file_matches(*found, bytes("abd"), 3));
  // The first three bytes are right here, but the length is 4 and the listed size 3.
  EXPECT_FALSE(release_file_matches(*found, bytes("abcd"), 4));
  ASSERT_NE(hashes.Find("empty"), nullptr);
  EXPECT_TRUE(release_file_matches(*hashes.Find("empty"), nullptr, 0));
  // Find takes whole paths, byte for byte: a directory above a listed file is no entry, and case
  // counts.
  EXPECT_EQ(hashes.Find("bin"), nullptr);
  EXPECT_EQ(hashes.Find("Empty"), nullptr);
}

// Each fault of a line is refused with its line's number, and nothing of the item is kept.
TEST(ReleaseHashes, UnsoundLinesAreRefused) {
  // A sound line that precedes each fault, so that the test can tell whether a line accepted
  // earlier is dropped again. The last case repeats it to name the path a twice.
  const std::string good = kHashAbc + " 3 0644 a\n";
  struct Case {
    const char *name;
    std::string line;
    const char *why;
  };
  const Case cases[] = {
      {"no line break at the end", kHashAbc + " 3 0644 b", "no line break"},
      {"empty line", "\n", "an empty line"},
      {"short hash", kHashAbc.substr(1) + " 3 0644 b\n", "no hash"},
      {"upper-case hash", "BDDD" + kHashAbc.substr(4) + " 3 0644 b\n", "no hash"},
      {"no size", kHashAbc + "  0644 b\n", "no decimal size"},
      {"leading zero", kHashAbc + " 03 0644 b\n", "leading zero"},
      {"size of 20 digits", kHashAbc + " 12345678901234567890 0644 b\n", "more than 19 digits"},
      {"mode of three digits", kHashAbc + " 3 644 b\n", "no mode"},
      {"mode not octal", kHashAbc + " 3 0648 b\n", "no mode"},
      {"no path", kHashAbc + " 3 0644 \n", "no path"},
      {"absolute path", kHashAbc + " 3 0644 /etc/passwd\n", "an absolute path"},
      {"path leaving the root", kHashAbc + " 3 0644 a/../../x\n", "component"},
      {"empty component", kHashAbc + " 3 0644 a//b\n", "component"},
      {"trailing slash", kHashAbc + " 3 0644 a/\n", "component"},
      {"carriage return", kHashAbc + " 3 0644 b\r\n", "carriage return"},
      {"path named twice", good, "an earlier line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseHashes hashes;
    size_t bad = 0;
    std::string why;
    EXPECT_EQ(parse("# a comment\n" + good + c.line, &hashes, &bad, &why), kResultBadData);
    EXPECT_EQ(bad, 3u);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_TRUE(hashes.Files().empty());
    EXPECT_EQ(hashes.Find("a"), nullptr);
  }
}

// From an archive: absent, present, damaged or unsound, as the updater and the tools read it.
TEST(ReleaseHashes, ItemIsReadFromTheArchive) {
  TempDir dir;
  const std::string good = kHashAbc + " 3 0644 a\n";
  struct Case {
    const char *name;
    bool present;
    std::string stored; // the item's stored bytes
    int result;
    const char *why;
  };
  const Case cases[] = {
      {"absent", false, "", kResultOk, ""},
      {"present", true, bz2_stream(good), kResultOk, ""},
      {"damaged", true, "BZh9 not a stream", kResultBadData, "update.hashes: does not decompress"},
      {"unsound", true, bz2_stream(good + "x\n"), kResultBadData, "update.hashes: line 2: no hash"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KobWriter writer;
    writer.AddItem("update.manifest", 0644, "add \"a\"\n");
    if (c.present)
      writer.AddRawItem(kHashesItem, 0644, c.stored);
    ASSERT_TRUE(writer.Write(dir / "update.kob"));
    ArchiveReader reader;
    ASSERT_EQ(reader.Open((dir / "update.kob").c_str()), kResultOk);
    ReleaseHashes hashes;
    // Starts as the opposite of what is expected, so the check below passes only if the call sets
    // it.
    bool present = !c.present;
    std::string why;
    EXPECT_EQ(read_release_hashes(&reader, &hashes, &present, &why), c.result);
    // An item that is damaged or unsound still counts as present; only the result tells it from a
    // usable one.
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(why.find(c.why), 0u) << why;
    EXPECT_EQ(hashes.Find("a") != nullptr, c.result == kResultOk && c.present);
  }
}

} // namespace
