// Compressed items must be one bzip2 stream that gives back exactly the input, however the input
// is cut into segments.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <string>
#include <vector>

#include "bytebuffer.h"
#include "bz2compress.h"
#include "common.h"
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

} // namespace
