// Any bytes as a bzip2 file: retrieve ranges of its decompressed data. The first bytes of the
// input choose the range; the rest is the file.
#include "bzip2content.h"
#include "retrieval_fuzz.h"

// A bzip2 block of repeated bytes shrinks 900000 bytes to a few dozen, so only a small file is
// read to its end: that keeps the output within memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_retrieval(data, size, retrieve_bzip2_content, 8192);
}
