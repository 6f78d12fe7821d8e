// Any bytes as a patch file: read its header and, when it is accepted, apply it to a source of
// the length it names.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "dfxpatch.h"
#include "fuzzfile.h"

namespace {
// Larger sources would only cost memory; the records are checked the same way.
const uint32_t kMaxSource = 1 << 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile input(data, size);
  if (input.Fd() < 0) {
    return 0;
  }
  DFXPatchHeader header;
  int rc = DFX_ReadHeader(input.Fd(), &header);
  fuzz_check(rc == 0 || rc == 6 || rc == 8, "the header gives 0, 6 or 8");
  if (rc != 0 || header.sourceLength > kMaxSource) {
    return 0;
  }
  std::vector<unsigned char> source(header.sourceLength);
  for (size_t i = 0; i < source.size(); i++) {
    source[i] = static_cast<unsigned char>(i * 31 + 7);
  }
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    return 0;
  }
  rc = DFX_ApplyPatch(&header, input.Fd(), source.data(), out);
  fuzz_check(rc == 0 || rc == 1 || rc == 6 || rc == 7 || rc == 8, "applying gives a known code");
  close(out);
  return 0;
}
