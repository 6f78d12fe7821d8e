// Any bytes as a bzip2 file: retrieve ranges of its decompressed data. The first bytes of the
// input choose the range; the rest is the file.
#include <string.h>

#include "bzip2content.h"
#include "fuzzfile.h"
#include "nsStringAPI.h"

namespace {
// Lengths are kept small so that a run measures the decoder, not the allocator.
const int32_t kMaxLength = 1 << 20;
const size_t kMaxReadToEndInput = 8192;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  // Offset: up to 2 MiB, so skipping crosses block boundaries; length: -1 (to the end) or up
  // to the cap.
  uint32_t offset = ((uint32_t)data[0] << 13) | ((uint32_t)data[1] << 5) | (data[2] & 31);
  int32_t length = (data[3] & 0x80) ? -1 : (int32_t)((data[3] & 0x7f) * 4099) % kMaxLength;
  // A bzip2 block of repeated bytes shrinks 900000 bytes to a few dozen, so only a small file
  // is read to its end: that keeps the output within memory.
  if (length < 0 && size > kMaxReadToEndInput) {
    length = kMaxLength;
  }
  FuzzFile input(data + 4, size - 4);
  if (input.Fd() < 0) {
    return 0;
  }
  nsCStringContainer content;
  NS_CStringContainerInit2(content, "old:", 4, 0);
  nsresult rv = retrieve_bzip2_content(input.Path(), offset, length, content);
  fuzz_check(rv == NS_OK, "retrieval gives NS_OK");
  const char *bytes = nullptr;
  uint32_t n = NS_CStringGetData(content, &bytes, nullptr);
  // Either an error text replaced everything, or the old bytes stay in front of the new ones.
  bool replaced = (n == 13 && memcmp(bytes, "can not fopen", 13) == 0) ||
                  (n == 22 && memcmp(bytes, "can not BZ2_bzReadOpen", 22) == 0);
  fuzz_check(replaced || (n >= 4 && memcmp(bytes, "old:", 4) == 0), "the old content stays");
  fuzz_check(replaced || length < 0 || n - 4 <= (uint32_t)length, "at most length bytes come");
  NS_CStringContainerFinish(content);
  return 0;
}
