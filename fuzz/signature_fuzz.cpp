// Any bytes as a signature file: parse it, then make both checks with a key of its own key id,
// over the input itself as the signed file.
#include <string.h>

#include <string>
#include <vector>

#include "fuzzfile.h"
#include "signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SigFile sig;
  std::string why;
  int rc = sig_parse_signature(reinterpret_cast<const char *>(data), size, &sig, &why);
  fuzz_check(rc == 0 || rc == 9, "parsing gives 0 or 9");
  fuzz_check((rc == 0) == why.empty(), "a reason exactly on failure");
  if (rc != 0) {
    return 0;
  }
  fuzz_check(sig.trustedComment.size() < size, "the comment lies inside the file");
  fuzz_check(memchr(sig.trustedComment.data(), '\n', sig.trustedComment.size()) == nullptr,
             "the comment is one line");
  unsigned long long seq = 0;
  rc = sig_parse_seq(sig.trustedComment, &seq);
  fuzz_check(rc == 0 || (rc == 9 && seq == 0), "seq gives 0, or 9 and no number");

  // A key made from the input's own bytes: the checks must refuse, never crash.
  std::vector<SigPublicKey> keys(1);
  memcpy(keys[0].id, sig.keyId, kSigKeyIdSize);
  memcpy(keys[0].key, sig.signature, kSigPublicKeySize);
  const SigPublicKey *key = sig_find_key(keys, sig);
  fuzz_check(key == &keys[0], "the key of the signature's id is found");
  uint8_t hash[kSigHashSize];
  SigHasher hasher;
  hasher.Update(data, size);
  hasher.Final(hash);
  rc = sig_check_trusted_comment(*key, sig);
  fuzz_check(rc == 0 || rc == 9, "the comment check gives 0 or 9");
  rc = sig_check_data(*key, sig, hash, data, size);
  fuzz_check(rc == 0 || rc == 9, "the data check gives 0 or 9");
  return 0;
}
