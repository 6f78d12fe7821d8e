#include "bz2decode.h"

#include "common.h"
#include "dfxpatch.h"
#include "kobwriter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Collects what the decoder writes; fails its Write with failCode once more than failAfter
// bytes have come.
class CollectSink : public Bz2Sink {
public:
  explicit CollectSink(size_t failAfter = SIZE_MAX, int failCode = kResultCannotWrite)
      : mFailAfter(failAfter), mFailCode(failCode) {}
  int Write(const unsigned char *data, size_t length) override {
    EXPECT_GT(length, 0u);
    bytes.append(reinterpret_cast<const char *>(data), length);
    writes++;
    largest = length > largest ? length : largest;
    failures += bytes.size() > mFailAfter ? 1 : 0;
    return bytes.size() > mFailAfter ? mFailCode : kResultOk;
  }
  std::string bytes;
  int writes = 0;
  int failures = 0; // Writes that failed
  size_t largest = 0;

private:
  size_t mFailAfter;
  int mFailCode;
};

const unsigned char *u8(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Text of words from a small vocabulary with numbers: compresses about as well as real files,
// so that a block holds its level's full size.
std::string text(size_t size, uint32_t seed) {
  static const char *const kWords[] = {"update", "archive", "block", "stream", "patch", "file",
                                       "the",    "of",      "and",   "\n",     "index", "item"};
  std::string s;
  uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 12];
    s += ' ';
    if ((x >> 8) % 5 == 0)
      s += std::to_string(x % 100000);
  }
  s.resize(size);
  return s;
}

struct Decoded {
  int rv;
  std::string bytes;
};

Decoded plain(const std::string &stream) {
  CollectSink sink;
  int rv = bz2_decode(u8(stream), stream.size(), &sink);
  return Decoded{rv, sink.bytes};
}

Decoded parallel(const std::string &stream, unsigned threads = 4, size_t maxAhead = 0) {
  CollectSink sink;
  int rv = bz2_decode_parallel(u8(stream), stream.size(), threads, &sink, maxAhead);
  return Decoded{rv, sink.bytes};
}

size_t block_count(const std::string &stream) {
  std::vector<Bz2Block> blocks;
  uint32_t crc;
  return bz2_find_blocks(u8(stream), stream.size(), &blocks, &crc) ? blocks.size() : 0;
}

// Every level, with streams of several blocks and one that ends in a short block.
class EveryLevel : public ::testing::TestWithParam<int> {};

TEST_P(EveryLevel, GivesTheDataOnAnyNumberOfThreads) {
  const int level = GetParam();
  const std::string data = text(static_cast<size_t>(level) * 100000 * 3 + 4321, level);
  const std::string stream = bz2_stream(data, level);
  ASSERT_FALSE(stream.empty());

  std::vector<Bz2Block> blocks;
  uint32_t crc;
  ASSERT_TRUE(bz2_find_blocks(u8(stream), stream.size(), &blocks, &crc));
  EXPECT_EQ(4u, blocks.size());
  EXPECT_EQ(32u, blocks[0].bitStart);
  for (size_t i = 1; i < blocks.size(); i++)
    EXPECT_EQ(blocks[i - 1].bitEnd, blocks[i].bitStart);
  EXPECT_EQ(crc, bz2_combined_crc(blocks));

  for (unsigned threads : {1u, 2u, 3u, 16u}) {
    Decoded d = parallel(stream, threads);
    EXPECT_EQ(kResultOk, d.rv) << threads << " threads";
    EXPECT_TRUE(d.bytes == data) << threads << " threads";
  }
  Decoded one = parallel(stream, 4, 1);
  EXPECT_EQ(kResultOk, one.rv);
  EXPECT_TRUE(one.bytes == data);
}

INSTANTIATE_TEST_SUITE_P(Levels, EveryLevel, ::testing::Range(1, 10));

// Hands each block out as one write, in order.
TEST(Bz2DecodeParallel, WritesEachBlockWhole) {
  const std::string data = text(450000, 7);
  const std::string stream = bz2_stream(data, 1);
  ASSERT_EQ(5u, block_count(stream));
  CollectSink sink;
  EXPECT_EQ(kResultOk, bz2_decode_parallel(u8(stream), stream.size(), 4, &sink));
  EXPECT_TRUE(sink.bytes == data);
  EXPECT_EQ(5, sink.writes);
}

// A stream of bytes that compresses to a block whose header holds the block magic at bit 70 of
// the block (102 of the stream): the block's CRC ends in the magic's first 10 bits, the
// randomised bit is 0, the 24-bit origPtr holds the next 24 and the map of used byte ranges the
// last 13. origPtr is the rank of the data's first rotation: its first byte 0xC8 appears once,
// and exactly 706866 bytes are smaller. The bytes avoid runs of four, which bzip2 would shorten
// before sorting. The last five bytes are chosen for the CRC.
std::string false_magic_block() {
  static const unsigned char kSmall[] = {0x05, 0x0a, 0x35, 0x3c, 0x45, 0x4e,
                                         0x65, 0x6b, 0x85, 0x8d, 0x95, 0x9e};
  std::string data(1, '\xc8');
  uint32_t x = 99;
  while (data.size() < 1 + 706866) {
    x = x * 1103515245u + 12345u;
    char c = static_cast<char>(kSmall[(x >> 16) % 12]);
    size_t n = data.size();
    if (n >= 4 && data[n - 1] == c && data[n - 2] == c && data[n - 3] == c)
      continue;
    data.push_back(c);
  }
  // The CRC-32/BZIP2 register after the fixed bytes, carried on through each choice of tail.
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++)
      c = c & 0x80000000u ? c << 1 ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  auto feed = [&](uint32_t c, const std::string &bytes) {
    for (unsigned char b : bytes)
      c = c << 8 ^ table[(c >> 24 ^ b) & 0xFF];
    return c;
  };
  const uint32_t fixed = feed(0xFFFFFFFFu, data);
  for (uint32_t pick = 0; pick < 7 * 7 * 7 * 7 * 7; pick++) {
    std::string tail;
    for (uint32_t p = pick, i = 0; i < 5; i++, p /= 7)
      tail.push_back(static_cast<char>(0xc9 + p % 7));
    if ((~feed(fixed, tail) & 0x3ff) == 0x0c5) {
      data += tail;
      EXPECT_EQ(0x0c5u, DFX_Crc32(u8(data), data.size()) & 0x3ff);
      return data;
    }
  }
  return std::string();
}

TEST(Bz2DecodeParallel, FalseMagicInsideABlockFallsBackToThePlainDecoder) {
  const std::string data = false_magic_block();
  ASSERT_FALSE(data.empty());
  const std::string stream = bz2_stream(data, 9);
  std::vector<Bz2Block> blocks;
  uint32_t crc;
  ASSERT_TRUE(bz2_find_blocks(u8(stream), stream.size(), &blocks, &crc));
  // The false magic splits the one block in two; their CRCs do not combine to the stream's.
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(102u, blocks[1].bitStart);
  EXPECT_NE(crc, bz2_combined_crc(blocks));
  Decoded d = parallel(stream);
  EXPECT_EQ(kResultOk, d.rv);
  EXPECT_TRUE(d.bytes == data);
}

// The same block after a full first block, so that the doubt comes in the middle of a stream.
TEST(Bz2DecodeParallel, FalseMagicInALaterBlock) {
  const std::string crafted = false_magic_block();
  ASSERT_FALSE(crafted.empty());
  // 899981 bytes without runs fill a level-9 block exactly.
  std::string data;
  uint32_t x = 5;
  while (data.size() < 899981) {
    x = x * 1103515245u + 12345u;
    char c = static_cast<char>(x >> 24);
    size_t n = data.size();
    if (n >= 4 && data[n - 1] == c && data[n - 2] == c && data[n - 3] == c)
      continue;
    data.push_back(c);
  }
  data += crafted;
  const std::string stream = bz2_stream(data, 9);
  std::vector<Bz2Block> blocks;
  uint32_t crc;
  ASSERT_TRUE(bz2_find_blocks(u8(stream), stream.size(), &blocks, &crc));
  ASSERT_EQ(3u, blocks.size());
  EXPECT_EQ(blocks[1].bitStart + 70, blocks[2].bitStart);
  Decoded d = parallel(stream);
  EXPECT_EQ(kResultOk, d.rv);
  EXPECT_TRUE(d.bytes == data);
}

// Damaged streams: the parallel decoder gives the plain decoder's result and bytes.
struct Damage {
  const char *what;
  std::string (*make)(const std::string &stream);
  int rv; // what both give
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.what; }

std::string flip_bit(std::string s, uint64_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> bit % 8));
  return s;
}

std::vector<Bz2Block> blocks_of(const std::string &stream) {
  std::vector<Bz2Block> blocks;
  uint32_t crc;
  bz2_find_blocks(u8(stream), stream.size(), &blocks, &crc);
  return blocks;
}

// Writes the block magic over 48 bits starting at bit.
std::string plant_magic(std::string s, uint64_t bit) {
  const uint64_t magic = 0x314159265359ULL;
  for (unsigned i = 0; i < 48; i++) {
    uint64_t at = bit + i;
    unsigned char mask = static_cast<unsigned char>(0x80 >> at % 8);
    if (magic >> (47 - i) & 1)
      s[at / 8] = static_cast<char>(s[at / 8] | mask);
    else
      s[at / 8] = static_cast<char>(s[at / 8] & ~mask);
  }
  return s;
}

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, GivesWhatThePlainDecoderGives) {
  const std::string data = text(560000, 3);
  const std::string good = bz2_stream(data, 1);
  ASSERT_EQ(6u, block_count(good));
  const std::string stream = GetParam().make(good);
  Decoded p = plain(stream);
  EXPECT_EQ(GetParam().rv, p.rv);
  for (unsigned threads : {2u, 4u}) {
    Decoded d = parallel(stream, threads);
    EXPECT_EQ(p.rv, d.rv) << threads << " threads";
    if (p.rv == kResultOk) {
      EXPECT_TRUE(p.bytes == d.bytes) << threads << " threads";
    } else {
      // Before a failure each has written some of what decodes: the one the other's start.
      const std::string &shorter = p.bytes.size() < d.bytes.size() ? p.bytes : d.bytes;
      const std::string &longer = p.bytes.size() < d.bytes.size() ? d.bytes : p.bytes;
      EXPECT_TRUE(longer.compare(0, shorter.size(), shorter) == 0) << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        Damage{
            "cut_in_the_fourth_block",
            [](const std::string &s) { return s.substr(0, blocks_of(s)[3].bitStart / 8 + 5000); },
            kResultBadData},
        Damage{"cut_before_the_end_marker",
               [](const std::string &s) { return s.substr(0, s.size() - 11); }, kResultBadData},
        Damage{"cut_in_the_combined_crc",
               [](const std::string &s) { return s.substr(0, s.size() - 2); }, kResultBadData},
        Damage{"header_only", [](const std::string &s) { return s.substr(0, 4); }, kResultBadData},
        Damage{"bit_flipped_in_the_third_block",
               [](const std::string &s) { return flip_bit(s, blocks_of(s)[2].bitStart + 9000); },
               kResultBadData},
        Damage{"third_block_crc_changed",
               [](const std::string &s) { return flip_bit(s, blocks_of(s)[2].bitStart + 60); },
               kResultBadData},
        Damage{"combined_crc_changed",
               [](const std::string &s) { return flip_bit(s, s.size() * 8 - 20); }, kResultBadData},
        Damage{"magic_planted_in_the_second_block",
               [](const std::string &s) { return plant_magic(s, blocks_of(s)[1].bitStart + 4003); },
               kResultBadData},
        Damage{"end_magic_planted_in_the_fifth_block",
               [](const std::string &s) {
                 std::string t = plant_magic(s, blocks_of(s)[4].bitStart + 777);
                 // Turn the block magic into the end marker's.
                 const uint64_t bit = blocks_of(s)[4].bitStart + 777;
                 const uint64_t endMagic = 0x177245385090ULL;
                 for (unsigned i = 0; i < 48; i++) {
                   uint64_t at = bit + i;
                   unsigned char mask = static_cast<unsigned char>(0x80 >> at % 8);
                   t[at / 8] = static_cast<char>(endMagic >> (47 - i) & 1 ? t[at / 8] | mask
                                                                          : t[at / 8] & ~mask);
                 }
                 return t;
               },
               kResultBadData},
        Damage{"level_digit_wrong", [](const std::string &s) { return "BZh0" + s.substr(4); },
               kResultBadData},
        Damage{"bytes_after_the_end_marker",
               [](const std::string &s) { return s + "trailing bytes"; }, kResultOk},
        Damage{"a_second_stream_after_the_first", [](const std::string &s) { return s + s; },
               kResultOk}));

// The blocks before the damage are written, once, when the plain decoder takes over.
TEST(Bz2DecodeParallel, TakesOverAfterTheBlocksWritten) {
  const std::string data = text(560000, 11);
  const std::string good = bz2_stream(data, 1);
  const std::vector<Bz2Block> blocks = blocks_of(good);
  ASSERT_EQ(6u, blocks.size());
  const std::string bad = flip_bit(good, blocks[4].bitStart + 3000);
  Decoded d = parallel(bad, 3);
  EXPECT_EQ(kResultBadData, d.rv);
  ASSERT_GE(d.bytes.size(), 390000u);
  ASSERT_LT(d.bytes.size(), data.size());
  EXPECT_TRUE(d.bytes == data.substr(0, d.bytes.size()));
}

// Runs of one byte make a block decode to many times its level's size; such blocks are not held
// whole but go to the sink in pieces when their turn comes.
TEST(Bz2DecodeParallel, BlocksOfLongRunsAreStreamed) {
  std::string data;
  for (int i = 0; i < 40; i++)
    data += std::string(100000, static_cast<char>('a' + i % 26)) + text(3000, i);
  const std::string stream = bz2_stream(data, 1);
  ASSERT_GE(block_count(stream), 2u);
  CollectSink sink;
  EXPECT_EQ(kResultOk, bz2_decode_parallel(u8(stream), stream.size(), 4, &sink));
  EXPECT_TRUE(sink.bytes == data);
  EXPECT_LE(sink.largest, 8u * 100000 + 8192);
  // A damaged block among them: what the plain decoder gives.
  const std::string bad = flip_bit(stream, blocks_of(stream)[1].bitStart + 2000);
  Decoded p = plain(bad);
  Decoded d = parallel(bad);
  EXPECT_EQ(kResultBadData, p.rv);
  EXPECT_EQ(kResultBadData, d.rv);
}

struct SmallCase {
  const char *what;
  std::string stream;
  int rv;
  std::string bytes;
};

void PrintTo(const SmallCase &c, std::ostream *os) { *os << c.what; }

class Small : public ::testing::TestWithParam<SmallCase> {};

TEST_P(Small, GivesBytesAndResult) {
  const SmallCase &c = GetParam();
  Decoded p = plain(c.stream);
  Decoded d = parallel(c.stream);
  EXPECT_EQ(c.rv, p.rv);
  EXPECT_EQ(c.rv, d.rv);
  EXPECT_EQ(c.bytes, p.bytes);
  EXPECT_EQ(c.bytes, d.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Small,
    ::testing::Values(SmallCase{"one_block", bz2_stream("hello, blocks\n"), kResultOk,
                                "hello, blocks\n"},
                      SmallCase{"no_block", bz2_stream(""), kResultOk, ""},
                      SmallCase{"no_bytes", "", kResultBadData, ""},
                      SmallCase{"not_bzip2", "plain text, not a stream", kResultBadData, ""},
                      SmallCase{"one_block_cut", bz2_stream("hello, blocks\n").substr(0, 20),
                                kResultBadData, ""}));

TEST(Bz2FindBlocks, EmptyStreamHasNoBlocks) {
  const std::string stream = bz2_stream("");
  std::vector<Bz2Block> blocks;
  uint32_t crc = 1;
  ASSERT_TRUE(bz2_find_blocks(u8(stream), stream.size(), &blocks, &crc));
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(0u, crc);
}

// A failed write stops the decoding with the sink's code, on either decoder; a sink that finds
// what it was given damaged (8) is not handed the stream again by the plain decoder.
TEST(Bz2DecodeParallel, SinkFailureStops) {
  const std::string data = text(450000, 5);
  const std::string stream = bz2_stream(data, 1);
  for (int code : {kResultCannotWrite, kResultBadData, kResultNoMemory}) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(code) + " on " + std::to_string(threads));
      CollectSink sink(150000, code);
      EXPECT_EQ(code, bz2_decode_parallel(u8(stream), stream.size(), threads, &sink));
      EXPECT_EQ(1, sink.failures);
      EXPECT_LE(sink.bytes.size(), 300000u);
      EXPECT_TRUE(sink.bytes == data.substr(0, sink.bytes.size()));
    }
  }
}

TEST(Bz2Decode, SkipsTheFirstBytes) {
  const std::string data = text(250000, 9);
  const std::string stream = bz2_stream(data, 1);
  for (uint64_t skip : {0ull, 1ull, 100000ull, 249999ull, 250000ull, 300000ull}) {
    CollectSink sink;
    EXPECT_EQ(kResultOk, bz2_decode(u8(stream), stream.size(), &sink, skip));
    EXPECT_TRUE(sink.bytes == data.substr(std::min<uint64_t>(skip, data.size()))) << skip;
  }
}

} // namespace
