/*
 * Builds minisign public key and signature texts from a libsodium Ed25519 key pair made in the
 * constructor. Sign chains the steps: SignatureBytes gives the raw bytes, GlobalSignature signs
 * their signature part together with the trusted comment, and signature_file lays out the base64
 * lines. A test can call the same steps itself and alter one result in between.
 */
#include "sigwriter.h"

#include <sodium.h>
#include <vector>

namespace {

std::string id_bytes(uint64_t id) {
  std::string bytes;
  // Shifting puts the low byte first whatever the host's byte order: id 0x0102 gives 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<char>(id >> (8 * i)));
  return bytes;
}

} // namespace

std::string base64(const std::string &bytes) {
  // The length macro counts the terminating zero, so the result can be read back as a C string: 3
  // bytes need 4 characters and the zero, 5 in all.
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

std::string signature_file(const std::string &sigLine, const std::string &trustedComment,
                           const std::string &globalLine) {
  return "untrusted comment: signature from a test key\n" + sigLine +
         "\ntrusted comment: " + trustedComment + "\n" + globalLine + "\n";
}

TestSigningKey::TestSigningKey(uint64_t id) : mId(id) {
  // sodium_init gives 1 when the library is already set up, so a second key in one process passes;
  // a negative value is the failure.
  if (sodium_init() < 0)
    abort();
  crypto_sign_keypair(mPublic, mSecret);
}

std::string TestSigningKey::PublicKeyFile() const {
  char comment[64];
  snprintf(comment, sizeof(comment), "untrusted comment: minisign public key %016llX\n",
           static_cast<unsigned long long>(mId));
  return comment +
         base64("Ed" + id_bytes(mId) + std::string(reinterpret_cast<const char *>(mPublic), 32)) +
         "\n";
}

std::string TestSigningKey::SignatureBytes(const std::string &data, bool legacy) const {
  unsigned char message[64];
  const unsigned char *signed_ = reinterpret_cast<const unsigned char *>(data.data());
  size_t length = data.size();
  if (!legacy) {
    // The hashed form signs this unkeyed 64-byte BLAKE2b hash in place of the data.
    crypto_generichash(message, sizeof(message), signed_, length, nullptr, 0);
    signed_ = message;
    length = sizeof(message);
  }
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, signed_, length, mSecret);
  return std::string(legacy ? "Ed" : "ED") + id_bytes(mId) +
         std::string(reinterpret_cast<const char *>(sig), sizeof(sig));
}

std::string TestSigningKey::GlobalSignature(const std::string &signatureBytes,
                                            const std::string &trustedComment) const {
  // Skips the 2 algorithm and 8 key id bytes, so 74 bytes leave the 64 of the signature. Input
  // shorter than 10 bytes makes substr throw.
  std::string message = signatureBytes.substr(10) + trustedComment;
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size(), mSecret);
  return std::string(reinterpret_cast<const char *>(sig), sizeof(sig));
}

std::string TestSigningKey::Sign(const std::string &data, const std::string &trustedComment,
                                 bool legacy) const {
  std::string bytes = SignatureBytes(data, legacy);
  return signature_file(base64(bytes), trustedComment,
                        base64(GlobalSignature(bytes, trustedComment)));
}
