// Writes minisign key and signature files for tests, from key pairs made with libsodium, so
// that each case can change one thing of a valid file.
#ifndef PARVEK_UPDATER_TESTS_SIGWRITER_H
#define PARVEK_UPDATER_TESTS_SIGWRITER_H

#include <cstdint>
#include <string>

class TestSigningKey {
public:
  // A fresh key pair with the given key id (its 8 bytes little-endian), so that a test can
  // make two keys with one id.
  explicit TestSigningKey(uint64_t id);

  // The public key file: "untrusted comment: ..." and the base64 line.
  std::string PublicKeyFile() const;

  // A signature file for data: "ED" (hash) unless legacy, with the trusted comment.
  std::string Sign(const std::string &data, const std::string &trustedComment,
                   bool legacy = false) const;

  // The 74 bytes of a signature line (algorithm, key id, signature) and the global signature
  // for them and a trusted comment, to build damaged files from.
  std::string SignatureBytes(const std::string &data, bool legacy) const;
  std::string GlobalSignature(const std::string &signatureBytes,
                              const std::string &trustedComment) const;

  uint64_t Id() const { return mId; }

private:
  uint64_t mId;
  unsigned char mPublic[32];
  unsigned char mSecret[64];
};

// Canonical base64 of bytes.
std::string base64(const std::string &bytes);

// A signature file of the four lines given as they are.
std::string signature_file(const std::string &sigLine, const std::string &trustedComment,
                           const std::string &globalLine);

#endif
