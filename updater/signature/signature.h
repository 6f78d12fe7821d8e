// Signatures in the format of the stock "minisign" tool, verified with libsodium: the public key
// files that list the trusted keys, the signature file written beside a signed file, and the
// checks of both signatures it carries.
//
// Public key file: one or more line pairs, each
//   "untrusted comment: " free text
//   base64 of 42 bytes:  0  2  algorithm "Ed"
//                        2  8  key id
//                       10 32  Ed25519 public key
// Signature file: exactly four lines
//   "untrusted comment: " free text, covered by no signature
//   base64 of 74 bytes:  0  2  algorithm: "ED" signs the BLAKE2b-512 hash of the file, "Ed"
//                              (legacy) the file itself
//                        2  8  key id of the signing key
//                       10 64  Ed25519 signature of the file or of its hash
//   "trusted comment: " text, covered by the global signature
//   base64 of 64 bytes:  Ed25519 signature of the 64 signature bytes above followed by the
//                        trusted comment's text
// Every line ends in "\n" (the last one may end at the end of the file instead). A key id is
// shown as hex digits of its 8 bytes read as a little-endian number, without leading zeros.
#ifndef PARVEK_UPDATER_SIGNATURE_H
#define PARVEK_UPDATER_SIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <sodium.h>
#include <string>
#include <vector>

constexpr size_t kSigAlgorithmSize = 2;
constexpr size_t kSigKeyIdSize = 8;
constexpr size_t kSigPublicKeySize = 32;
constexpr size_t kSigSignatureSize = 64;
constexpr size_t kSigHashSize = 64; // BLAKE2b-512, the message of an "ED" signature
constexpr size_t kSigKeyLineBytes = kSigAlgorithmSize + kSigKeyIdSize + kSigPublicKeySize;
constexpr size_t kSigSignatureLineBytes = kSigAlgorithmSize + kSigKeyIdSize + kSigSignatureSize;
// Key files and signature files larger than this are refused before they are read.
constexpr size_t kSigMaxFileSize = 64 * 1024;

extern const char kSigUntrustedPrefix[]; // "untrusted comment: "
extern const char kSigTrustedPrefix[];   // "trusted comment: "

struct SigPublicKey {
  uint8_t id[kSigKeyIdSize];
  uint8_t key[kSigPublicKeySize];
};

// What the data signature covers.
enum SigAlgorithm {
  kSigHashed, // "ED": the BLAKE2b-512 hash of the file
  kSigLegacy, // "Ed": the file itself
};

struct SigFile {
  SigAlgorithm algorithm = kSigHashed;
  uint8_t keyId[kSigKeyIdSize] = {};
  uint8_t signature[kSigSignatureSize] = {};
  std::string trustedComment; // the bytes after "trusted comment: ", without the line end
  uint8_t globalSignature[kSigSignatureSize] = {};
};

// Makes libsodium ready; every function below that verifies calls it. Gives 0, or 9 when the
// library cannot be initialised.
int sig_init();

// The key id as a number: its 8 bytes read little-endian. "%llX" prints it as minisign does, in
// upper-case hex digits without leading zeros (so 15 or fewer digits for some keys).
unsigned long long sig_key_id(const uint8_t id[kSigKeyIdSize]);

// Parses the text of a public key file (size bytes, no terminator needed) into *keys, in the
// order of the file. A key listed twice is kept once; two different keys with one id are
// refused. Gives 0; 9 when the text is not one or more well-formed line pairs, and then *keys is
// empty and *why says which line is wrong.
int sig_parse_public_keys(const char *text, size_t size, std::vector<SigPublicKey> *keys,
                          std::string *why);

// Parses the text of a signature file. Gives 0; 9 when it is not a well-formed signature file,
// and then *why says which line is wrong.
int sig_parse_signature(const char *text, size_t size, SigFile *sig, std::string *why);

// Reads a whole key or signature file of at most kSigMaxFileSize bytes into *text. Gives 0; 6
// when it cannot be opened or read (*why names the error); 9 when it is larger than the limit
// or not a regular file. flags are added to those of the open (O_NOFOLLOW: never through a
// link). *text is empty on failure.
int sig_read_small_file(const char *path, std::string *text, std::string *why, int flags = 0);
// The same for path relative to the directory descriptor dir.
int sig_read_small_file_at(int dir, const char *path, std::string *text, std::string *why,
                           int flags = 0);

// The key of the signature's key id among keys, or null when none has it.
const SigPublicKey *sig_find_key(const std::vector<SigPublicKey> &keys, const SigFile &sig);

// Checks the global signature over the signature bytes and the trusted comment. Gives 0, or 9.
int sig_check_trusted_comment(const SigPublicKey &key, const SigFile &sig);

// Checks the data signature: over hash (the file's BLAKE2b-512) for "ED", over the size bytes
// at data for legacy "Ed" (data may be null when size is 0). Gives 0, or 9.
int sig_check_data(const SigPublicKey &key, const SigFile &sig, const uint8_t hash[kSigHashSize],
                   const uint8_t *data, size_t size);

// The BLAKE2b-512 hash of a file given piece by piece, as an "ED" signature covers it.
class SigHasher {
public:
  SigHasher();
  void Update(const uint8_t *data, size_t size);
  // The hash of everything given; the hasher is spent afterwards.
  void Final(uint8_t hash[kSigHashSize]);

private:
  crypto_generichash_state mState;
};

// The release number of a trusted comment: its one whitespace-separated word "seq=N", N a
// decimal number of at most 19 digits. Gives 0; 9 when there is no such word, more than one, or
// a malformed one ("seq=", "seq=-1", "seq=1x"). *seq is 0 on failure.
int sig_parse_seq(const std::string &comment, unsigned long long *seq);

#endif
