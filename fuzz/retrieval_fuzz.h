// The body both retrieval fuzzers share: the first four bytes of the input choose the range, the
// rest is the file, and the result must keep the operations' promises.
#ifndef PARVEK_FUZZ_RETRIEVAL_FUZZ_H
#define PARVEK_FUZZ_RETRIEVAL_FUZZ_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzzfile.h"
#include "nsStringAPI.h"

// Lengths are kept small so that a run measures the decoder, not the allocator.
const int32_t kFuzzMaxLength = 1 << 20;

typedef nsresult (*RetrieveFunction)(const char *path, uint32_t offset, int32_t length,
                                     nsACString &content);

// Inputs larger than maxReadToEndInput are never read to their end (length -1), so that a file
// that decompresses by a huge factor stays within memory.
inline int fuzz_retrieval(const uint8_t *data, size_t size, RetrieveFunction retrieve,
                          size_t maxReadToEndInput) {
  if (size < 4) {
    return 0;
  }
  // Offset: up to 2 MiB, so skipping crosses block boundaries; length: -1 (to the end) or up
  // to the cap.
  uint32_t offset = ((uint32_t)data[0] << 13) | ((uint32_t)data[1] << 5) | (data[2] & 31);
  int32_t length = (data[3] & 0x80) ? -1 : (int32_t)((data[3] & 0x7f) * 4099) % kFuzzMaxLength;
  if (length < 0 && size > maxReadToEndInput) {
    length = kFuzzMaxLength;
  }
  FuzzFile input(data + 4, size - 4);
  if (input.Fd() < 0) {
    return 0;
  }
  nsCStringContainer content;
  NS_CStringContainerInit2(content, "old:", 4, 0);
  nsresult rv = retrieve(input.Path(), offset, length, content);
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

#endif
