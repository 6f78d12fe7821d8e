/*
 * Parses minisign key and signature files and checks Ed25519 signatures with libsodium. The
 * functions form a path: read a file's text, parse it, pick the key by the signature's key id,
 * then verify the trusted comment and the data as two separate checks. Parsing settles only the
 * form: nothing in a SigFile is authenticated until a check with a listed key succeeds, so the
 * number sig_parse_seq finds means something only after sig_check_trusted_comment has given 0. The
 * parsers build their result in a local value and hand it over at the end, so a refusal leaves no
 * partial result.
 */
#include "signature.h"

#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char kSigUntrustedPrefix[] = "untrusted comment: ";
const char kSigTrustedPrefix[] = "trusted comment: ";

namespace {

const char kKeyAlgorithm[kSigAlgorithmSize] = {'E', 'd'};
const char kHashedAlgorithm[kSigAlgorithmSize] = {'E', 'D'};
const int kBase64 = sodium_base64_VARIANT_ORIGINAL;
// The longest base64 line of the formats: a signature line's 74 bytes.
constexpr size_t kMaxBase64Line = sodium_base64_ENCODED_LEN(kSigSignatureLineBytes, kBase64);

// One line of a text: its bytes without the line end.
struct Line {
  // Points into the caller's text without a terminator, so the text must outlive the lines, and
  // string functions that look for a zero byte cannot be used on it.
  const char *text;
  size_t size;
};

// Splits text into lines at "\n"; the last line may end at the end of the text instead. A text
// that ends in "\n" has no empty line after it.
std::vector<Line> split_lines(const char *text, size_t size) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < size) {
    const void *nl = memchr(text + start, '\n', size - start);
    size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : size;
    lines.push_back(Line{text + start, end - start});
    start = nl ? end + 1 : size;
  }
  return lines;
}

bool has_prefix(const Line &line, const char *prefix) {
  size_t n = strlen(prefix);
  return line.size >= n && memcmp(line.text, prefix, n) == 0;
}

// A comment is text: no zero byte, which would cut it short wherever it is shown.
bool is_text(const Line &line) { return memchr(line.text, '\0', line.size) == nullptr; }

// Decodes a line that must be the canonical base64 of exactly size bytes: the right length,
// nothing but base64 characters with their padding, and the same text when encoded again (no
// stray bits in the last character). Gives true when it is.
bool decode_exact(const Line &line, uint8_t *out, size_t size) {
  // Caveat: the line's bytes are untrusted until they have been decoded and encoded again.
  if (size > kSigSignatureLineBytes ||
      line.size + 1 != static_cast<size_t>(sodium_base64_ENCODED_LEN(size, kBase64)))
    return false;
  // The length is settled by now: 42 bytes need 56 characters, 74 need 100 and 64 need 88, and the
  // library's macro adds one for a terminator. A line that ends in a carriage return is one too
  // long and has been refused.
  size_t decoded = 0;
  const char *end = nullptr;
  if (sodium_base642bin(out, size, line.text, line.size, nullptr, &decoded, &end, kBase64) != 0 ||
      end != line.text + line.size || decoded != size)
    return false;
  // For 64 bytes the last character before the padding carries 2 bits of data and 4 spare ones;
  // encoding again gives zeros there, so only one spelling of a signature passes.
  char again[kMaxBase64Line];
  sodium_bin2base64(again, sizeof(again), out, size, kBase64);
  return memcmp(again, line.text, line.size) == 0;
}

int refuse(std::string *why, const std::string &text) {
  *why = text;
  return kResultBadSignature;
}

std::string line_name(size_t index) { return "line " + std::to_string(index + 1); }

} // namespace

// sodium_init gives 1 when the library is ready already, so only a negative value is a failure and
// repeated calls are fine.
int sig_init() { return sodium_init() < 0 ? kResultBadSignature : kResultOk; }

unsigned long long sig_key_id(const uint8_t id[kSigKeyIdSize]) {
  unsigned long long value = 0;
  // Goes from the last byte down to the first, which ends up lowest: the bytes 01 02 and six zeros
  // give 0x201. The test comes before the decrement, so the unsigned index stops after 0.
  for (size_t i = kSigKeyIdSize; i-- > 0;)
    value = (value << 8) | id[i];
  return value;
}

int sig_parse_public_keys(const char *text, size_t size, std::vector<SigPublicKey> *keys,
                          std::string *why) {
  keys->clear();
  why->clear();
  std::vector<Line> lines = split_lines(text, size);
  if (lines.empty())
    return refuse(why, "holds no key");
  std::vector<SigPublicKey> parsed;
  // Lines go in pairs: i is the comment, i + 1 the key. An odd line count is met at the last
  // comment, before lines[i + 1] is touched.
  for (size_t i = 0; i < lines.size(); i += 2) {
    if (!has_prefix(lines[i], kSigUntrustedPrefix) || !is_text(lines[i]))
      return refuse(why, line_name(i) + ": not \"untrusted comment: \" and text");
    if (i + 1 == lines.size())
      return refuse(why, line_name(i) + ": a comment without its key line");
    uint8_t bytes[kSigKeyLineBytes];
    if (!decode_exact(lines[i + 1], bytes, sizeof(bytes)))
      return refuse(why, line_name(i + 1) + ": not the base64 of a public key");
    if (memcmp(bytes, kKeyAlgorithm, kSigAlgorithmSize) != 0)
      return refuse(why, line_name(i + 1) + ": not an Ed25519 public key");
    SigPublicKey key;
    memcpy(key.id, bytes + kSigAlgorithmSize, kSigKeyIdSize);
    memcpy(key.key, bytes + kSigAlgorithmSize + kSigKeyIdSize, kSigPublicKeySize);
    bool listed = false;
    for (const SigPublicKey &other : parsed) {
      if (memcmp(other.id, key.id, kSigKeyIdSize) != 0)
        continue;
      // One id must name one key: otherwise which key a signature asks for is ambiguous.
      if (memcmp(other.key, key.key, kSigPublicKeySize) != 0) {
        char id[32];
        snprintf(id, sizeof(id), "%llX", sig_key_id(key.id));
        return refuse(why, line_name(i + 1) + ": key id " + id + " names two different keys");
      }
      listed = true;
    }
    if (!listed)
      parsed.push_back(key);
  }
  keys->swap(parsed);
  return kResultOk;
}

int sig_parse_signature(const char *text, size_t size, SigFile *sig, std::string *why) {
  why->clear();
  std::vector<Line> lines = split_lines(text, size);
  // split_lines gives no line for the final line end, so 4 holds with or without it, while a blank
  // line at the end makes 5.
  if (lines.size() != 4)
    return refuse(why, "has " + std::to_string(lines.size()) + " lines, not 4");
  if (!has_prefix(lines[0], kSigUntrustedPrefix) || !is_text(lines[0]))
    return refuse(why, "line 1: not \"untrusted comment: \" and text");
  uint8_t bytes[kSigSignatureLineBytes];
  if (!decode_exact(lines[1], bytes, sizeof(bytes)))
    return refuse(why, "line 2: not the base64 of a signature");
  SigFile parsed;
  if (memcmp(bytes, kHashedAlgorithm, kSigAlgorithmSize) == 0)
    parsed.algorithm = kSigHashed;
  else if (memcmp(bytes, kKeyAlgorithm, kSigAlgorithmSize) == 0)
    parsed.algorithm = kSigLegacy;
  else
    return refuse(why, "line 2: an unknown signature algorithm");
  memcpy(parsed.keyId, bytes + kSigAlgorithmSize, kSigKeyIdSize);
  memcpy(parsed.signature, bytes + kSigAlgorithmSize + kSigKeyIdSize, kSigSignatureSize);
  if (!has_prefix(lines[2], kSigTrustedPrefix) || !is_text(lines[2]))
    return refuse(why, "line 3: not \"trusted comment: \" and text");
  size_t prefix = strlen(kSigTrustedPrefix);
  parsed.trustedComment.assign(lines[2].text + prefix, lines[2].size - prefix);
  if (!decode_exact(lines[3], parsed.globalSignature, sizeof(parsed.globalSignature)))
    return refuse(why, "line 4: not the base64 of a signature");
  *sig = parsed;
  return kResultOk;
}

int sig_read_small_file(const char *path, std::string *text, std::string *why, int flags) {
  return sig_read_small_file_at(AT_FDCWD, path, text, why, flags);
}

int sig_read_small_file_at(int dir, const char *path, std::string *text, std::string *why,
                           int flags) {
  why->clear();
  switch (read_small_file_at(dir, path, kSigMaxFileSize, flags, text)) {
  case kSmallFileRead:
    return kResultOk;
  case kSmallFileUnreadable:
    *why = strerror(errno);
    return kResultCannotRead;
  case kSmallFileNotRegular:
    *why = "not a regular file";
    return kResultBadSignature;
  case kSmallFileTooLarge:
    break;
  }
  *why = "larger than " + std::to_string(kSigMaxFileSize) + " bytes";
  return kResultBadSignature;
}

const SigPublicKey *sig_find_key(const std::vector<SigPublicKey> &keys, const SigFile &sig) {
  // The first match is the only one in a list from sig_parse_public_keys, which keeps no two
  // entries with one id.
  for (const SigPublicKey &key : keys)
    if (memcmp(key.id, sig.keyId, kSigKeyIdSize) == 0)
      return &key;
  return nullptr;
}

int sig_check_trusted_comment(const SigPublicKey &key, const SigFile &sig) {
  if (sig_init() != kResultOk)
    return kResultBadSignature;
  // The signed message is the 64 signature bytes followed by the comment's text without its prefix
  // or line end. This ties the comment to one signature: put beside another, it does not verify.
  std::string message(reinterpret_cast<const char *>(sig.signature), kSigSignatureSize);
  message += sig.trustedComment;
  return crypto_sign_verify_detached(sig.globalSignature,
                                     reinterpret_cast<const unsigned char *>(message.data()),
                                     message.size(), key.key) == 0
             ? kResultOk
             : kResultBadSignature;
}

int sig_check_data(const SigPublicKey &key, const SigFile &sig, const uint8_t hash[kSigHashSize],
                   const uint8_t *data, size_t size) {
  if (sig_init() != kResultOk)
    return kResultBadSignature;
  int rc;
  // hash is used only for the hashed form and data only for the legacy one, so only the latter
  // needs the whole file at hand.
  if (sig.algorithm == kSigHashed) {
    rc = crypto_sign_verify_detached(sig.signature, hash, kSigHashSize, key.key);
  } else {
    if (!data && size != 0)
      return kResultBadSignature;
    // An empty file has no bytes to point at; libsodium still wants a pointer.
    static const uint8_t kNothing[1] = {0};
    rc = crypto_sign_verify_detached(sig.signature, data ? data : kNothing, size, key.key);
  }
  return rc == 0 ? kResultOk : kResultBadSignature;
}

// No key makes this the plain BLAKE2b hash. The digest length enters the computation, so it must
// be the same here and in Final; a longer hash cut short would differ.
SigHasher::SigHasher() { crypto_generichash_init(&mState, nullptr, 0, kSigHashSize); }

void SigHasher::Update(const uint8_t *data, size_t size) {
  crypto_generichash_update(&mState, data, size);
}

void SigHasher::Final(uint8_t hash[kSigHashSize]) {
  crypto_generichash_final(&mState, hash, kSigHashSize);
}

int sig_parse_seq(const std::string &comment, unsigned long long *seq) {
  *seq = 0;
  static const char kWord[] = "seq=";
  const size_t wordSize = sizeof(kWord) - 1;
  bool found = false;
  unsigned long long value = 0;
  size_t i = 0;
  while (i < comment.size()) {
    if (comment[i] == ' ' || comment[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string::npos)
      end = comment.size();
    // The word must begin with "seq=", so "myseq=3" is passed over as other text. "seq=42" has 6
    // characters, 4 of them the prefix, which leaves 2 digits, read as 4 and then 4 * 10 + 2. A
    // second such word is refused even with the same number.
    if (end - i >= wordSize && comment.compare(i, wordSize, kWord) == 0) {
      size_t digits = end - i - wordSize;
      // 19 digits always fit an unsigned 64-bit number.
      if (found || digits == 0 || digits > 19)
        return kResultBadSignature;
      value = 0;
      for (size_t d = i + wordSize; d < end; ++d) {
        if (comment[d] < '0' || comment[d] > '9')
          return kResultBadSignature;
        value = value * 10 + static_cast<unsigned>(comment[d] - '0');
      }
      found = true;
    }
    i = end;
  }
  if (!found)
    return kResultBadSignature;
  *seq = value;
  return kResultOk;
}
