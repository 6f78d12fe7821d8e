// The two retrieval operations called directly, on real bzip2 and gzip files made here.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bzip2content.h"
#include "content.h"
#include "gzipcontent.h"
#include "testsupport.h"

namespace {

typedef nsresult (*RetrieveFn)(const char *, uint32_t, int32_t, nsACString &);

const uint32_t kBlock = 0x20000;
// Two full blocks and a part, so that ranges cross block boundaries.
const size_t kDataSize = 2 * kBlock + 5000;

struct Format {
  const char *name;
  RetrieveFn retrieve;
  std::string (*compress)(const std::string &);
};

const Format kFormats[] = {
    {"bzip2", retrieve_bzip2_content, [](const std::string &d) { return bzip2_compress(d); }},
    {"gzip", retrieve_gzip_content, gzip_compress},
};

class ContentTest : public ::testing::TestWithParam<Format> {
protected:
  void SetUp() override {
    mData = sample_bytes(kDataSize, 1);
    mPath = mDir.write("data", GetParam().compress(mData));
  }

  // What a call appends after "old:".
  std::string Read(const std::string &path, uint32_t offset, int32_t length) {
    TestString content("old:");
    EXPECT_EQ(NS_OK, GetParam().retrieve(path.c_str(), offset, length, content.str()));
    std::string got = content.bytes();
    EXPECT_EQ("old:", got.substr(0, 4)) << "the old content must stay in front";
    return got.size() >= 4 ? got.substr(4) : got;
  }

  TempDir mDir;
  std::string mData;
  std::string mPath;
};

struct Range {
  uint32_t offset;
  int32_t length;
};

TEST_P(ContentTest, RangesAppendTheDecompressedBytes) {
  const Range ranges[] = {
      {0, -1},                                     // everything
      {0, 0},                                      // nothing
      {0, 1},                                      // first byte
      {kBlock, -1},                                // from an exact block boundary to the end
      {kBlock, 10},                                // first byte after one discarded block
      {kBlock - 1, 2},                             // across the first boundary
      {kBlock + 1, 5},                             // just past it
      {2 * kBlock, -1},                            // from the last boundary
      {5, static_cast<int32_t>(2 * kBlock + 3)},   // one range longer than two blocks
      {0, static_cast<int32_t>(kDataSize)},        // exactly all
      {0, static_cast<int32_t>(kDataSize + 999)},  // past the end: up to the end
      {static_cast<uint32_t>(kDataSize - 3), 100}, // the last three bytes
      {static_cast<uint32_t>(kDataSize), -1},      // at the end
      {static_cast<uint32_t>(kDataSize), 10},
      {static_cast<uint32_t>(kDataSize + 7 * kBlock), -1}, // well past the end
      {0x7FFFFFFF, -1},                                    // the largest supported offset
      {0, 0x7FFFFFFF},                                     // the largest length
      {0x80000000u, 10},                                   // offsets above 0x7FFFFFFF skip too
      {0xFFFFFFFFu, -1},
      {3, -2}, // lengths below -1 ask for nothing
      {3, INT32_MIN},
  };
  for (const Range &r : ranges) {
    SCOPED_TRACE(testing::Message() << "offset " << r.offset << " length " << r.length);
    std::string expected;
    if (r.offset < mData.size() && r.length != 0 && r.length >= -1)
      expected = mData.substr(r.offset, r.length == -1 ? std::string::npos : r.length);
    std::string got = Read(mPath, r.offset, r.length);
    ASSERT_EQ(expected.size(), got.size());
    ASSERT_TRUE(expected == got);
  }
}

TEST_P(ContentTest, ZeroBytesAreKept) {
  std::string data("\0\0a\0b\0\0", 7);
  std::string path = mDir.write("zeros", GetParam().compress(data));
  EXPECT_EQ(data, Read(path, 0, -1));
  EXPECT_EQ(std::string("\0b\0", 3), Read(path, 3, 3));
}

TEST_P(ContentTest, EmptyFileGivesNothing) {
  std::string path = mDir.write("empty", "");
  EXPECT_EQ("", Read(path, 0, -1));
  EXPECT_EQ("", Read(path, 0, 100));
}

TEST_P(ContentTest, EmptyStreamGivesNothing) {
  std::string path = mDir.write("empty-stream", GetParam().compress(""));
  EXPECT_EQ("", Read(path, 0, -1));
}

TEST_P(ContentTest, MissingFileReplacesContentWithText) {
  TestString content("old content");
  std::string path = mDir.path() + "/missing";
  EXPECT_EQ(NS_OK, GetParam().retrieve(path.c_str(), 0, -1, content.str()));
  EXPECT_EQ("can not fopen", content.bytes());
}

TEST_P(ContentTest, FailedReadAppendsNothing) {
  // A directory opens on Linux, but every read of it fails: the failed reads add nothing.
  const int32_t lengths[] = {-1, 10, 0x7FFFFFFF};
  for (int32_t length : lengths) {
    EXPECT_EQ("", Read(mDir.path(), 0, length)) << "length " << length;
    EXPECT_EQ("", Read(mDir.path(), kBlock + 1, length)) << "length " << length;
  }
}

void PrintTo(const Format &format, std::ostream *os) { *os << format.name; }

INSTANTIATE_TEST_SUITE_P(Formats, ContentTest, ::testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format> &info) {
                           return std::string(info.param.name);
                         });

// A string that already holds something, for the appends below.
std::string read_after(RetrieveFn retrieve, const std::string &path, uint32_t offset,
                       int32_t length) {
  TestString content("old:");
  EXPECT_EQ(NS_OK, retrieve(path.c_str(), offset, length, content.str()));
  return content.bytes();
}

TEST(Bzip2Content, OnlyTheFirstStreamIsRead) {
  TempDir dir;
  std::string path = dir.write("two.bz2", bzip2_compress("first ") + bzip2_compress("second"));
  EXPECT_EQ("old:first ", read_after(retrieve_bzip2_content, path, 0, -1));
  EXPECT_EQ("old:first ", read_after(retrieve_bzip2_content, path, 0, 100));
  EXPECT_EQ("old:", read_after(retrieve_bzip2_content, path, 6, -1));
}

TEST(Bzip2Content, PlainFileGivesNothing) {
  TempDir dir;
  std::string path = dir.write("plain.txt", "plain text, not compressed\n");
  EXPECT_EQ("old:", read_after(retrieve_bzip2_content, path, 0, -1));
  EXPECT_EQ("old:", read_after(retrieve_bzip2_content, path, 2, 5));
}

TEST(GzipContent, ConsecutiveMembersAreOneStream) {
  TempDir dir;
  std::string path = dir.write("two.gz", gzip_compress("first ") + gzip_compress("second"));
  EXPECT_EQ("old:first second", read_after(retrieve_gzip_content, path, 0, -1));
  EXPECT_EQ("old:st sec", read_after(retrieve_gzip_content, path, 3, 6));
  EXPECT_EQ("old:cond", read_after(retrieve_gzip_content, path, 8, -1));
}

TEST(GzipContent, PlainFileIsReadAsItStands) {
  TempDir dir;
  std::string path = dir.write("plain.txt", "plain text, not compressed\n");
  EXPECT_EQ("old:plain text, not compressed\n", read_after(retrieve_gzip_content, path, 0, -1));
  EXPECT_EQ("old:text", read_after(retrieve_gzip_content, path, 6, 4));
}

// True when got is the start of data, cut at a block boundary or at the end of the data.
::testing::AssertionResult is_block_prefix(const std::string &data, const std::string &got) {
  if (data.compare(0, got.size(), got) != 0)
    return ::testing::AssertionFailure() << "not the start of the data";
  if (got.size() % kBlock != 0 && got.size() != data.size())
    return ::testing::AssertionFailure() << got.size() << " bytes, not whole blocks";
  return ::testing::AssertionSuccess();
}

// Damaged bzip2 files of 6 blocks' worth of data. Both decode about 300000 bytes (a little more
// than two blocks) and then fail.
struct Bzip2Damage {
  const char *what;
  std::string (*make)(const std::string &data);
};

const Bzip2Damage kBzip2Damages[] = {
    // 100k bzip2 blocks cut in the middle of the stream.
    {"truncated stream",
     [](const std::string &data) {
       std::string packed = bzip2_compress(data, 1);
       return packed.substr(0, packed.size() / 2);
     }},
    // 300k bzip2 blocks, the first of which has a wrong stored CRC: its bytes are decoded, and
    // the check at its end fails.
    {"wrong CRC of the first block",
     [](const std::string &data) {
       std::string packed = bzip2_compress(data, 3);
       const size_t kBlockCrcOffset = 10; // after "BZh3" and the block's 6-byte magic
       packed[kBlockCrcOffset] = static_cast<char>(packed[kBlockCrcOffset] ^ 0x55);
       return packed;
     }},
};

TEST(Bzip2Content, DamagedDataToTheEndKeepsTheBlocksBefore) {
  TempDir dir;
  std::string data = sample_bytes(6 * kBlock, 4);
  for (const Bzip2Damage &damage : kBzip2Damages) {
    SCOPED_TRACE(damage.what);
    std::string path = dir.write("damaged.bz2", damage.make(data));
    std::string got = read_after(retrieve_bzip2_content, path, 0, -1).substr(4);
    EXPECT_EQ(2 * kBlock, got.size());
    EXPECT_TRUE(is_block_prefix(data, got));
  }
}

// A fixed-length read gives everything asked for or, when it meets damaged data, nothing: fewer
// bytes than asked must only ever mean that the data ended.
TEST(Bzip2Content, DamagedDataInAFixedLengthReadGivesNothing) {
  TempDir dir;
  std::string data = sample_bytes(6 * kBlock, 4);
  for (const Bzip2Damage &damage : kBzip2Damages) {
    std::string path = dir.write("damaged.bz2", damage.make(data));
    const Range ranges[] = {
        {0, 0x50001}, // two blocks and a byte: the third block meets the damage
        {0, static_cast<int32_t>(data.size() + 1)},
        {0, 0x7FFFFFFF},
        {kBlock + 3, static_cast<int32_t>(2 * kBlock)},
    };
    for (const Range &r : ranges) {
      SCOPED_TRACE(testing::Message()
                   << damage.what << ", offset " << r.offset << " length " << r.length);
      std::string got = read_after(retrieve_bzip2_content, path, r.offset, r.length);
      EXPECT_EQ(4u, got.size()) << "bytes appended: " << got.size() - 4;
      EXPECT_EQ("old:", got.substr(0, 4));
    }
    // Bytes before the damage still come when a read asks for them alone.
    SCOPED_TRACE(damage.what);
    EXPECT_TRUE("old:" + data.substr(5, kBlock) ==
                read_after(retrieve_bzip2_content, path, 5, static_cast<int32_t>(kBlock)));
  }
}

TEST(GzipContent, BadChecksumStopsTheReading) {
  TempDir dir;
  std::string data = sample_bytes(kDataSize, 5);
  std::string packed = gzip_compress(data);
  // The member ends with the CRC-32 of the data and its length; the last read meets it.
  packed[packed.size() - 8] = static_cast<char>(packed[packed.size() - 8] ^ 0xFF);
  std::string path = dir.write("crc.gz", packed);
  const int32_t lengths[] = {-1, static_cast<int32_t>(kDataSize), 0x7FFFFFFF};
  for (int32_t length : lengths) {
    std::string got = read_after(retrieve_gzip_content, path, 0, length).substr(4);
    EXPECT_GE(got.size(), 2 * kBlock) << "length " << length;
    EXPECT_TRUE(is_block_prefix(data, got)) << "length " << length;
  }
}

TEST(GzipContent, TruncatedMemberKeepsWhatCameBefore) {
  TempDir dir;
  std::string data = sample_bytes(kDataSize, 2);
  std::string packed = gzip_compress(data);
  std::string path = dir.write("cut.gz", packed.substr(0, packed.size() / 2));
  std::string got = read_after(retrieve_gzip_content, path, 0, -1).substr(4);
  EXPECT_LT(got.size(), data.size());
  EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
}

// The largest length must not make the readers ask for memory of that size: in a process
// that may map little more than it already has, both still read a small file whole.
TEST(ContentMemory, HugeLengthNeedsNoHugeBuffer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory, so an address-space limit "
                  "cannot be set";
#else
  TempDir dir;
  std::string data = sample_bytes(kDataSize, 3);
  std::string bz = dir.write("data.bz2", bzip2_compress(data));
  std::string gz = dir.write("data.gz", gzip_compress(data));
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    FILE *fp = fopen("/proc/self/statm", "r");
    if (!fp || fscanf(fp, "%ld", &pages) != 1)
      _exit(3);
    fclose(fp);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(3);
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
      TestString content;
      RetrieveFn fn = i == 0 ? retrieve_bzip2_content : retrieve_gzip_content;
      fn((i == 0 ? bz : gz).c_str(), 0, 0x7FFFFFFF, content.str());
      if (content.bytes() != data)
        failures |= 1 << i;
    }
    _exit(failures ? 10 + failures : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the reader brought the process down";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10 + 1: bzip2 wrong, 10 + 2: gzip wrong";
#endif
}

} // namespace
