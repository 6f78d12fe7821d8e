// Any bytes as a trusted keys file: read and parse it into its public keys.
#include <string.h>

#include <string>
#include <vector>

#include "fuzzfile.h"
#include "signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile input(data, size);
  if (input.Fd() < 0) {
    return 0;
  }
  std::string text, why;
  int rc = sig_read_small_file(input.Path(), &text, &why);
  fuzz_check(rc == 0 || (rc == 9 && size > kSigMaxFileSize), "reading gives 0 or 9 when large");
  if (rc != 0) {
    return 0;
  }
  std::vector<SigPublicKey> keys;
  rc = sig_parse_public_keys(text.data(), text.size(), &keys, &why);
  fuzz_check(rc == 0 || rc == 9, "parsing gives 0 or 9");
  fuzz_check((rc == 0) == !keys.empty(), "keys only on success, and at least one");
  fuzz_check((rc == 0) == why.empty(), "a reason exactly on failure");
  // Every key takes a line pair of 20 + 57 bytes, the last line end may be missing.
  fuzz_check(keys.size() <= (size + 1) / 77, "no more keys than line pairs");
  return 0;
}
