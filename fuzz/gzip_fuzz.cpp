// Any bytes as a gzip file: retrieve ranges of its decompressed data. The first bytes of the
// input choose the range; the rest is the file.
#include "gzipcontent.h"
#include "retrieval_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_retrieval(data, size, retrieve_gzip_content, SIZE_MAX);
}
