#include "dfxpatch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common.h"
#include "patchwriter.h"
#include "testutil.h"

namespace {

// The worked example: turns "abc" into "abd!".
const unsigned char kWorkedExample[48] = {
    'D',  'F',  'X',  'P',  'A', 'T', '1', '0', // magic
    0x00, 0x00, 0x00, 0x03,                     // sourceLength 3
    0x64, 0x8C, 0xBB, 0x73,                     // sourceCrc of "abc"
    0x00, 0x00, 0x00, 0x04,                     // resultLength 4
    0x00, 0x00, 0x00, 0x0C,                     // controlLength 12
    0x00, 0x00, 0x00, 0x03,                     // diffLength 3
    0x00, 0x00, 0x00, 0x01,                     // extraLength 1
    0x00, 0x00, 0x00, 0x03,                     // record 0: addLength 3
    0x00, 0x00, 0x00, 0x01,                     //           copyLength 1
    0x00, 0x00, 0x00, 0x00,                     //           seekOffset 0
    0x00, 0x00, 0x01,                           // diff block
    0x21,                                       // extra block "!"
};

std::string worked_example() { return std::string((const char *)kWorkedExample, 48); }

class DFXPatchTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(mDir.path().empty()); }

  std::string path(const char *name) const { return mDir / name; }

  // Writes `bytes` as the patch file and opens it for reading.
  int open_patch(const std::string &bytes) {
    int fd = open(path("patch").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return open(path("patch").c_str(), O_RDONLY);
  }

  std::string read_out() const {
    std::string data;
    int fd = open(path("out").c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
      data.append(buf, (size_t)n);
    if (fd >= 0)
      close(fd);
    return data;
  }

  int read_header(const std::string &bytes, DFXPatchHeader *header) {
    int fd = open_patch(bytes);
    int rv = DFX_ReadHeader(fd, header);
    close(fd);
    return rv;
  }

  // Reads the header and applies the patch to `source`, leaving the output in *out. A header
  // failure is given as it is, with no output.
  int apply(const std::string &bytes, const std::string &source, std::string *out) {
    int fd = open_patch(bytes);
    DFXPatchHeader header;
    int rv = DFX_ReadHeader(fd, &header);
    if (rv == kResultOk) {
      int outFd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      EXPECT_GE(outFd, 0);
      // The source goes in a buffer of its own size so that ASan sees any read beyond it.
      unsigned char *copy = (unsigned char *)malloc(source.size() ? source.size() : 1);
      memcpy(copy, source.data(), source.size());
      rv = DFX_ApplyPatch(&header, fd, copy, outFd);
      free(copy);
      close(outFd);
      *out = read_out();
    }
    close(fd);
    return rv;
  }

  TempDir mDir;
};

TEST(Crc32, CheckValues) {
  EXPECT_EQ(DFX_Crc32((const unsigned char *)"123456789", 9), 0xFC891918u);
  EXPECT_EQ(DFX_Crc32((const unsigned char *)"abc", 3), 0x648CBB73u);
  EXPECT_EQ(DFX_Crc32(nullptr, 0), 0u);

  // Every table entry is reached by a long random input; the bitwise CRC must agree.
  std::mt19937 rng(7);
  std::string data(4096, '\0');
  for (char &c : data)
    c = (char)rng();
  EXPECT_EQ(DFX_Crc32((const unsigned char *)data.data(), data.size()), patch_crc32(data));
}

// Pieces checked apart (on several threads) and combined give the CRC of the whole, wherever
// the whole is cut, an empty piece and a long run of zeros among them.
TEST(Crc32, CombinedPiecesGiveTheCrcOfTheWhole) {
  std::mt19937 rng(11);
  std::string data(70000, '\0');
  for (size_t i = 0; i < 30000; i++)
    data[i] = (char)rng();
  const unsigned char *bytes = (const unsigned char *)data.data();
  const uint32_t whole = patch_crc32(data);
  for (size_t cut : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(4097), size_t(29999),
                     size_t(50000), data.size()}) {
    uint32_t first = DFX_Crc32(bytes, cut);
    uint32_t second = DFX_Crc32(bytes + cut, data.size() - cut);
    EXPECT_EQ(whole, DFX_Crc32Combine(first, second, data.size() - cut)) << cut;
  }
}

TEST(Crc32, StepsOfEightAndSixtyFourBytesAgreeWithTheBitwiseCrc) {
  // Every length around the eight-byte steps and the 16- and 64-byte folds, at every alignment
  // of a 16-byte load, from the start and continued from another CRC: the steps and the bytes
  // left after them must give the bitwise CRC.
  std::mt19937 rng(3);
  std::string data(400, '\0');
  for (char &c : data)
    c = (char)rng();
  const std::string before = "a piece before";
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t length = 0; length + offset <= 300; length++) {
      const std::string piece = data.substr(offset, length);
      const unsigned char *bytes = (const unsigned char *)data.data() + offset;
      EXPECT_EQ(DFX_Crc32(bytes, length), patch_crc32(piece))
          << "offset " << offset << ", length " << length;
      EXPECT_EQ(DFX_Crc32Continue(patch_crc32(before), bytes, length), patch_crc32(before + piece))
          << "continued, offset " << offset << ", length " << length;
    }
  }
  // Runs of one byte value reach each table with the same index eight times over.
  for (int value : {0x00, 0x80, 0xFF}) {
    const std::string run(1000, (char)value);
    EXPECT_EQ(DFX_Crc32((const unsigned char *)run.data(), run.size()), patch_crc32(run))
        << "byte " << value;
  }
}

TEST_F(DFXPatchTest, WorkedExample) {
  PatchParts parts;
  parts.sourceLength = 3;
  parts.sourceCrc = patch_crc32("abc");
  parts.resultLength = 4;
  parts.records = {{3, 1, 0}};
  parts.diff = std::string("\x00\x00\x01", 3);
  parts.extra = "!";
  ASSERT_EQ(write_patch(parts), worked_example());

  int fd = open_patch(worked_example());
  DFXPatchHeader header;
  ASSERT_EQ(DFX_ReadHeader(fd, &header), kResultOk);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 32);
  EXPECT_EQ(std::string(header.magic, 8), "DFXPAT10");
  EXPECT_EQ(header.sourceLength, 3u);
  EXPECT_EQ(header.sourceCrc, 0x648CBB73u);
  EXPECT_EQ(header.resultLength, 4u);
  EXPECT_EQ(header.controlLength, 12u);
  EXPECT_EQ(header.diffLength, 3u);
  EXPECT_EQ(header.extraLength, 1u);
  close(fd);

  std::string out;
  ASSERT_EQ(apply(worked_example(), "abc", &out), kResultOk);
  EXPECT_EQ(out, "abd!");
}

// The bytes with the big-endian word at offset replaced by value.
std::string with_field(std::string bytes, size_t offset, uint32_t value) {
  const char field[4] = {(char)(value >> 24), (char)(value >> 16), (char)(value >> 8), (char)value};
  bytes.replace(offset, sizeof field, field, sizeof field);
  return bytes;
}

TEST_F(DFXPatchTest, HeaderChecks) {
  const std::string good = worked_example();
  // The example with a second, empty record: a control block of 24 bytes.
  std::string twoRecords = good;
  twoRecords.insert(44, std::string(12, '\0'));
  twoRecords = with_field(twoRecords, kDFXControlLengthOffset, 24);
  const struct {
    const char *what;
    std::string bytes;
    int expected;
  } cases[] = {
      {"one byte more", good + "x", kResultBadData},
      {"one byte less", good.substr(0, 47), kResultBadData},
      {"shorter than a header", good.substr(0, 31), kResultCannotRead},
      {"empty file", "", kResultCannotRead},
      {"header only, lengths of the example", good.substr(0, 32), kResultBadData},
      {"wrong magic", "DFXPAT11" + good.substr(8), kResultBadData},
      {"empty control block", with_field(with_field(good, 20, 0), 28, 13), kResultBadData},
      {"control block of 13 bytes", with_field(with_field(good, 20, 13), 28, 0), kResultBadData},
      {"control block of 11 bytes", with_field(with_field(good, 20, 11), 28, 2), kResultBadData},
      // 12 + 0x80000000 + 0x80000004 is 16 more than 2^32: a 32-bit sum would match 48 bytes.
      {"lengths that wrap around", with_field(with_field(good, 24, 0x80000000u), 28, 0x80000004u),
       kResultBadData},
      {"two records", twoRecords, kResultOk},
  };
  for (const auto &c : cases) {
    DFXPatchHeader header;
    EXPECT_EQ(read_header(c.bytes, &header), c.expected) << c.what;
  }
}

TEST_F(DFXPatchTest, RecordChecks) {
  const struct {
    const char *what;
    std::string source;
    std::vector<PatchRecord> records;
    std::string diff;
    std::string extra;
    int expected;
    std::string output; // written before the result was known
  } cases[] = {
      {"add longer than the source left, nothing of its record written",
       "abc",
       {{2, 1, 0}, {2, 1, 0}},
       std::string(4, '\0'),
       "XY",
       kResultBadData,
       "abX"},
      {"add longer than the diff left",
       "abcdef",
       {{2, 0, 0}, {3, 0, 0}},
       std::string(4, '\0'),
       "",
       kResultBadData,
       "ab"},
      {"copy longer than the extra left, after the add bytes",
       "abc",
       {{3, 2, 0}},
       std::string("\x01\x01\x01", 3),
       "!",
       kResultBadData,
       "bcd"},
      {"seek to exactly the end",
       "abcdef",
       {{2, 0, 4}, {0, 1, 0}},
       std::string(2, '\0'),
       "!",
       kResultOk,
       "ab!"},
      {"seek one past the end, after both writes",
       "abcdef",
       {{2, 1, 5}, {0, 1, 0}},
       std::string(2, '\0'),
       "!?",
       kResultBadData,
       "ab!"},
      {"negative seeks reuse source bytes",
       "abc",
       {{3, 0, -3}, {3, 1, -2}, {2, 0, 0}},
       std::string(8, '\0'),
       "-",
       kResultOk,
       "abcabc-bc"},
      {"seek before the start",
       "abc",
       {{1, 0, -2}, {1, 0, 0}},
       std::string(2, '\0'),
       "",
       kResultBadData,
       "a"},
      {"most negative seek",
       "abc",
       {{0, 0, INT32_MIN}, {1, 0, 0}},
       std::string(1, '\0'),
       "",
       kResultBadData,
       ""},
      {"largest add", "abc", {{0xFFFFFFFFu, 0, 0}}, std::string(3, '\0'), "", kResultBadData, ""},
      {"largest copy", "abc", {{0, 0xFFFFFFFFu, 0}}, "", "xyz", kResultBadData, ""},
      {"blocks left over after the last record",
       "abc",
       {{1, 1, 0}},
       std::string(3, '\x01'),
       "xyz",
       kResultOk,
       "bx"},
      {"empty source", "", {{0, 3, 0}}, "", "xyz", kResultOk, "xyz"},
  };
  for (const auto &c : cases) {
    PatchParts parts;
    parts.sourceLength = (uint32_t)c.source.size();
    parts.sourceCrc = patch_crc32(c.source);
    parts.resultLength = 12345; // never checked
    parts.records = c.records;
    parts.diff = c.diff;
    parts.extra = c.extra;
    std::string out;
    EXPECT_EQ(apply(write_patch(parts), c.source, &out), c.expected) << c.what;
    EXPECT_EQ(out, c.output) << c.what;
  }
}

TEST_F(DFXPatchTest, BlockLoadFailures) {
  DFXPatchHeader header;
  int fd = open_patch(worked_example());
  ASSERT_EQ(DFX_ReadHeader(fd, &header), kResultOk);
  close(fd);
  const unsigned char source[3] = {'a', 'b', 'c'};

  // The file shrank after its header was read: the blocks end early.
  fd = open_patch(worked_example().substr(0, 40));
  ASSERT_EQ(lseek(fd, 32, SEEK_SET), 32);
  int outFd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(DFX_ApplyPatch(&header, fd, source, outFd), kResultBadData);
  close(outFd);
  close(fd);
  EXPECT_EQ(read_out(), "");

  // Reading a directory fails.
  fd = open(mDir.path().c_str(), O_RDONLY | O_DIRECTORY);
  outFd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(DFX_ApplyPatch(&header, fd, source, outFd), kResultCannotRead);
  close(outFd);
  close(fd);

  // An output that cannot be written to.
  fd = open_patch(worked_example());
  ASSERT_EQ(lseek(fd, 32, SEEK_SET), 32);
  outFd = open(path("out").c_str(), O_RDONLY);
  EXPECT_EQ(DFX_ApplyPatch(&header, fd, source, outFd), kResultCannotWrite);
  close(outFd);
  close(fd);

  // A header that breaks the record rule is refused here too.
  header.controlLength = 0;
  header.diffLength = 15;
  fd = open_patch(worked_example());
  ASSERT_EQ(lseek(fd, 32, SEEK_SET), 32);
  outFd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(DFX_ApplyPatch(&header, fd, source, outFd), kResultBadData);
  close(outFd);
  close(fd);
}

// The output as the records make it, one record after the other: the reference for patches
// whose output is gathered into large writes.
std::string apply_records(const std::string &source, const PatchParts &parts) {
  std::string out;
  size_t sourcePos = 0, diffPos = 0, extraPos = 0;
  for (const PatchRecord &r : parts.records) {
    for (uint32_t i = 0; i < r.addLength; i++)
      out += (char)(parts.diff[diffPos + i] + source[sourcePos + i]);
    out += parts.extra.substr(extraPos, r.copyLength);
    sourcePos += r.addLength + r.seekOffset;
    diffPos += r.addLength;
    extraPos += r.copyLength;
  }
  return out;
}

TEST_F(DFXPatchTest, OutputGatheredIntoLargeWrites) {
  std::mt19937 rng(5);
  std::string source(4096, '\0');
  for (char &c : source)
    c = (char)rng();
  // Many small records (far more pieces than one gathered write takes), one copy larger than
  // a gathered write's bytes, and small records after it.
  PatchParts many;
  for (int i = 0; i < 3000; i++) {
    many.records.push_back({3, 2, -3});
    many.diff += std::string("\x01\x02\x03", 3);
    many.extra += std::string(1, (char)i) + std::string(1, (char)(i >> 8));
  }
  PatchParts large;
  large.records = {{100, 20u << 20, 0}, {5, 1, 0}, {0, 7, 0}};
  large.diff = std::string(105, '\x07');
  large.extra = std::string(20u << 20, '\0');
  for (char &c : large.extra)
    c = (char)rng();
  large.extra += "abcdefgh";
  for (PatchParts *parts : {&many, &large}) {
    parts->sourceLength = (uint32_t)source.size();
    parts->sourceCrc = patch_crc32(source);
    std::string out;
    ASSERT_EQ(apply(write_patch(*parts), source, &out), kResultOk);
    EXPECT_TRUE(out == apply_records(source, *parts)) << out.size() << " bytes";
  }
}

TEST_F(DFXPatchTest, GatheredWriteThatFails) {
  // A device that is always full: the gathered write fails as a single write did.
  int fd = open_patch(make_patch("abcdef", "abcdefgh"));
  DFXPatchHeader header;
  ASSERT_EQ(DFX_ReadHeader(fd, &header), kResultOk);
  int outFd = open("/dev/full", O_WRONLY);
  ASSERT_GE(outFd, 0);
  const unsigned char source[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(DFX_ApplyPatch(&header, fd, source, outFd), kResultCannotWrite);
  close(outFd);
  close(fd);
}

TEST_F(DFXPatchTest, GeneratedPatchesRoundTrip) {
  std::mt19937 rng(11);
  std::string base(20000, '\0');
  for (char &c : base)
    c = (char)(rng() % 16); // few distinct bytes, so that windows repeat
  std::string edited = base;
  edited.replace(100, 50, std::string(80, 'x')); // replaced by a longer run
  for (size_t i = 3000; i < 3200; i += 7)
    edited[i] ^= 0x55;              // scattered changes
  edited += base.substr(500, 4000); // a block repeated at the end
  edited.erase(9000, 1000);         // a block removed

  const struct {
    const char *what;
    std::string source;
    std::string result;
  } cases[] = {
      {"edited", base, edited},
      {"swapped halves", base, base.substr(10000) + base.substr(0, 10000)},
      {"identical", base, base},
      {"empty source", "", "new file"},
      {"empty result", base, ""},
      {"both empty", "", ""},
      {"shorter than a window", "abc", "abd!"},
  };
  for (const auto &c : cases) {
    const PatchParts parts = make_patch_parts(c.source, c.result);
    std::string out;
    EXPECT_EQ(apply(write_patch(parts), c.source, &out), kResultOk) << c.what;
    EXPECT_TRUE(out == c.result) << c.what;
    if (c.source.size() > 1000) {
      EXPECT_LT(parts.extra.size(), c.result.size() / 4 + 100) << c.what << ": matches were found";
    }
  }
}

} // namespace
