// Compressed items must be one bzip2 stream that gives back exactly the input, however the input
// is cut into segments.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytebuffer.h"
#include "bz2compress.h"
#include "common.h"
#include "parallel.h"
#include "testutil.h"
#include "tooltest.h"

namespace {

std::string decompress(const ByteBuffer &stored, size_t expected, int *rc) {
  std::string out(expected + 1, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  *rc = BZ2_bzBuffToBuffDecompress(
      &out[0], &length, const_cast<char *>(reinterpret_cast<const char *>(stored.Data())),
      static_cast<unsigned>(stored.Size()), 0, 0);
  out.resize(length);
  return out;
}

std::string text_of(const ByteBuffer &b) {
  return std::string(reinterpret_cast<const char *>(b.Data()), b.Size());
}

TEST(Bz2Compress, SegmentsGiveBackTheInput) {
  std::string data = random_bytes(3000, 1) + std::string(5000, 'a') + random_bytes(2000, 2);
  struct Case {
    const char *name;
    std::vector<size_t> segments;
  } cases[] = {
      {"whole", {data.size()}},   {"three", {3000, 5000, 2000}}, {"empty middle", {3000, 0, 7000}},
      {"empty last", {10000, 0}}, {"empty first", {0, 10000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer stored;
    ASSERT_EQ(bz2_compress_segments(reinterpret_cast<const uint8_t *>(data.data()),
                                    c.segments.data(), c.segments.size(), &stored),
              kResultOk);
    int rc = -1;
    EXPECT_TRUE(decompress(stored, data.size(), &rc) == data);
    EXPECT_EQ(rc, BZ_OK);
  }
  // No data at all is still one complete, empty stream.
  for (size_t count : {size_t(0), size_t(1)}) {
    ByteBuffer stored;
    size_t zero = 0;
    ASSERT_EQ(bz2_compress_segments(nullptr, &zero, count, &stored), kResultOk);
    int rc = -1;
    EXPECT_EQ(decompress(stored, 0, &rc), "");
    EXPECT_EQ(rc, BZ_OK);
  }
}

// Inputs whose compressor blocks end in awkward places: within long runs (coded shorter, so a
// block holds more bytes), on runs of exactly 4 and 255 bytes, and at segment ends.
struct ParallelCase {
  const char *name;
  std::string data;
  std::vector<size_t> segments;
};

std::vector<ParallelCase> parallel_cases() {
  std::string random = random_bytes(2500000, 3);
  std::string zeros(3000000, '\0');
  std::string runs;
  for (size_t i = 0; runs.size() < 2600000; ++i)
    runs += std::string(i % 7 == 0 ? 255 : i % 5 == 0 ? 4 : i % 300 + 1, static_cast<char>(i));
  std::string mixed = random.substr(0, 1000000) + zeros.substr(0, 1500000) + runs.substr(0, 900000);
  std::string small = "a small input";
  return {
      {"random, three blocks", random, {random.size()}},
      {"one long run", zeros, {zeros.size()}},
      {"runs of every length", runs, {runs.size()}},
      {"mixed in segments", mixed, {1000000, 1500000, 0, 900000}},
      {"block-sized segments", random, {899981, 899981, random.size() - 2 * 899981}},
      {"small", small, {small.size()}},
      {"empty", "", {0}},
      {"no segments", "", {}},
  };
}

// The parallel compressor's stream must be the very bytes of the one-thread compressor, which
// the library and the bzip2 program read back as the input.
TEST(Bz2CompressParallel, SameStreamAsOneThread) {
  TaskPool pool(4);
  TempDir dir;
  for (const ParallelCase &c : parallel_cases()) {
    SCOPED_TRACE(c.name);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(c.data.data());
    ByteBuffer serial;
    ByteBuffer parallel;
    ASSERT_EQ(bz2_compress_segments(data, c.segments.data(), c.segments.size(), &serial),
              kResultOk);
    ASSERT_EQ(bz2_compress_segments_parallel(data, c.segments.data(), c.segments.size(), &pool,
                                             &parallel),
              kResultOk);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(parallel.Data()), parallel.Size()) ==
                std::string(reinterpret_cast<const char *>(serial.Data()), serial.Size()))
        << parallel.Size() << " bytes against " << serial.Size();
    int rc = -1;
    EXPECT_TRUE(decompress(parallel, c.data.size(), &rc) == c.data);
    EXPECT_EQ(rc, BZ_OK);

    // And so at the lowest level that holds each segment, as patches are stored.
    const int level = bz2_segments_level(data, c.segments.data(), c.segments.size());
    ByteBuffer serialAtLevel, parallelAtLevel;
    ASSERT_EQ(
        bz2_compress_segments(data, c.segments.data(), c.segments.size(), &serialAtLevel, level),
        kResultOk);
    ASSERT_EQ(bz2_compress_segments_parallel(data, c.segments.data(), c.segments.size(), &pool,
                                             &parallelAtLevel, level),
              kResultOk);
    EXPECT_TRUE(text_of(parallelAtLevel) == text_of(serialAtLevel)) << "level " << level;
    // The fitted form picks that level itself, on the pool or on the calling thread.
    ByteBuffer fittedPool, fittedHere;
    ASSERT_EQ(bz2_compress_segments_fitted(data, c.segments.data(), c.segments.size(), &pool,
                                           &fittedPool),
              kResultOk);
    ASSERT_EQ(bz2_compress_segments_fitted(data, c.segments.data(), c.segments.size(), nullptr,
                                           &fittedHere),
              kResultOk);
    EXPECT_TRUE(text_of(fittedPool) == text_of(serialAtLevel)) << "level " << level;
    EXPECT_TRUE(text_of(fittedHere) == text_of(serialAtLevel)) << "level " << level;

    std::string packed = dir / "packed.bz2";
    ASSERT_TRUE(write_file(
        packed, std::string(reinterpret_cast<const char *>(parallel.Data()), parallel.Size())));
    EXPECT_EQ(system(("bzip2 -tq " + packed).c_str()), 0);
    EXPECT_EQ(system(("bzip2 -dc " + packed + " > " + (dir / "unpacked")).c_str()), 0);
    EXPECT_TRUE(read_file(dir / "unpacked") == c.data);
  }
}

// Bytes without runs: each byte of the input is a byte of the compressor's block.
std::string without_runs(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(i % 251);
  return s;
}

// A patch's segments are compressed at the lowest level whose blocks hold each whole: the stream
// is the level-9 stream but for the level in its header, and one level lower a segment would be
// cut in two.
TEST(Bz2SegmentsLevel, LowestLevelHoldingEachSegment) {
  // Runs of exactly four bytes, which the compressor codes as five.
  std::string fours;
  for (size_t i = 0; fours.size() < 256 * 1024; ++i)
    fours += std::string(4, static_cast<char>(i % 200));
  const std::string random = random_bytes(1000000, 4);
  struct Case {
    const char *name;
    std::string data;
    std::vector<size_t> segments;
    int level;
  } cases[] = {
      // The block takes its last byte while it holds 99,980 bytes, under level 1's 99,981.
      {"level 1 to its last byte", without_runs(99982), {99982}, 1},
      {"one byte more", without_runs(99983), {99983}, 2},
      {"a piece of runs of four", fours, {fours.size()}, 4},
      {"the largest segment decides", random.substr(0, 550000), {100000, 450000, 0}, 5},
      {"one long run", std::string(3000000, '\0'), {3000000}, 1},
      {"more than level 9 holds", random, {random.size()}, 9},
      {"small", "a small input", {13}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(c.data.data());
    const int level = bz2_segments_level(data, c.segments.data(), c.segments.size());
    EXPECT_EQ(level, c.level);
    ByteBuffer at9, atLevel, below;
    ASSERT_EQ(bz2_compress_segments(data, c.segments.data(), c.segments.size(), &at9), kResultOk);
    ASSERT_EQ(bz2_compress_segments(data, c.segments.data(), c.segments.size(), &atLevel, level),
              kResultOk);
    std::string expected = text_of(at9);
    expected[3] = static_cast<char>('0' + level);
    EXPECT_TRUE(text_of(atLevel) == expected);
    int rc = -1;
    EXPECT_TRUE(decompress(atLevel, c.data.size(), &rc) == c.data);
    EXPECT_EQ(rc, BZ_OK);
    if (level > 1 && level < 9) {
      ASSERT_EQ(
          bz2_compress_segments(data, c.segments.data(), c.segments.size(), &below, level - 1),
          kResultOk);
      EXPECT_NE(text_of(below).substr(4), expected.substr(4));
    }
  }
}

} // namespace
