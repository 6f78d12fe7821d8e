// Any bytes as a bzip2 stream: the decoder over the cores gives what the plain decoder gives
// (the result, and on success the bytes; on failure the one's output starts the other's).
#include <string>

#include "bz2decode.h"
#include "common.h"
#include "fuzzfile.h"

namespace {

// A stream of repeated bytes decodes to far more than it holds; past this both stop.
const size_t kMaxOutput = 64 << 20;

class Collect : public Bz2Sink {
public:
  int Write(const unsigned char *data, size_t length) override {
    if (bytes.size() + length > kMaxOutput)
      return kResultNoMemory;
    bytes.append(reinterpret_cast<const char *>(data), length);
    return kResultOk;
  }
  std::string bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Collect plain, parallel;
  int a = bz2_decode(data, size, &plain);
  int b = bz2_decode_parallel(data, size, 3, &parallel);
  fuzz_check(a == kResultOk || a == kResultNoMemory || a == kResultBadData,
             "the plain decoder gives 0, 1 or 8");
  // Stopped at the cap, the two may have stopped in different places.
  if (a == kResultNoMemory || b == kResultNoMemory)
    return 0;
  fuzz_check(a == b, "both decoders give the same result");
  if (a == kResultOk) {
    fuzz_check(plain.bytes == parallel.bytes, "both decode the same bytes");
  } else {
    const std::string &shorter =
        plain.bytes.size() < parallel.bytes.size() ? plain.bytes : parallel.bytes;
    const std::string &longer =
        plain.bytes.size() < parallel.bytes.size() ? parallel.bytes : plain.bytes;
    fuzz_check(longer.compare(0, shorter.size(), shorter) == 0,
               "before a failure the one's output starts the other's");
  }
  return 0;
}
