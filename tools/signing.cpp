/*
 * Loads a minisign secret key and writes signature files with it. load_secret_key reads the text,
 * has parse_secret_key check its layout, asks for a password only if the key is encrypted, and has
 * unlock_secret_key decrypt and check it into a SigningKey. write_signature opens the file, lets
 * sign_file hash it and build the signature text, then puts that text in place by a rename.
 * sodium_init() is called in parse_secret_key, ahead of the decoding and the key work that follow
 * it.
 */
#include "signing.h"

#include "common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char kKeyAlgorithm[] = "Ed";
const char kScrypt[] = "Sc";
const char kChecksumAlgorithm[] = "B2";
// Two zero bytes in the key derivation field mark a key stored without a password.
const uint8_t kNoKdf[2] = {0, 0};
// Byte offsets in the decoded key: three tags of 2 bytes, a salt of 32 (6 + 32 = 38), two limits
// of 8 (46 and 54), then the key part. That part is an id of 8, a secret key of 64 and a checksum
// of 32, so 104 bytes, and the whole is 54 + 104 = 158.
constexpr size_t kAlgorithmField = 0;
constexpr size_t kKdfField = 2;
constexpr size_t kChecksumField = 4;
constexpr size_t kSaltField = 6;
constexpr size_t kOpsLimitField = 38;
constexpr size_t kMemLimitField = 46;
constexpr size_t kKeyNumField = 54; // key id, secret key and checksum: the encrypted part
constexpr size_t kKeyNumSize = 104;
constexpr size_t kChecksumSize = 32;

uint64_t get_le64(const uint8_t *p) {
  uint64_t value = 0;
  // Starts at the last byte, the most significant: 01 02 followed by six zeros gives 2, then 2 *
  // 256 + 1 = 513.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | p[i];
  return value;
}

std::string base64(const uint8_t *data, size_t size) {
  // The length macro counts the closing NUL, which is where the conversion to a string below
  // stops.
  std::vector<char> text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

// Reads the first line of a file, without its line end.
int read_first_line(const char *path, std::string *line, std::string *why) {
  std::string text;
  if (sig_read_small_file(path, &text, why) != kResultOk) {
    *why = std::string(path) + ": " + *why;
    return kResultCannotRead;
  }
  // A file without a newline is taken whole as the line. A "\r" before the line end is dropped
  // too, or it would become part of the password.
  size_t end = text.find('\n');
  if (end != std::string::npos)
    text.resize(end);
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  line->swap(text);
  sodium_memzero(&text[0], text.size());
  return kResultOk;
}

// Reads one line from the terminal with its echo turned off.
int read_from_terminal(std::string *password, std::string *why) {
  // The terminal itself, not standard input, so the prompt works when input or output is
  // redirected.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = "the secret key has a password and there is no terminal to ask for it (give "
           "--password-file)";
    return kResultCannotRead;
  }
  struct termios saved;
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards what was typed before the echo went off.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  static const char kPrompt[] = "Password: ";
  if (write(fd, kPrompt, sizeof(kPrompt) - 1) < 0) {
    // The prompt is a courtesy; the password can be read without it.
  }
  std::string line;
  char c;
  // One byte at a time: nothing after the line end may be taken from the terminal.
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    // End of input and a read error end the line as a newline does.
    if (n <= 0 || c == '\n')
      break;
    line.push_back(c);
  }
  if (restore)
    tcsetattr(fd, TCSAFLUSH, &saved);
  // The user's own line end was not echoed, so the cursor is moved on here.
  if (write(fd, "\n", 1) < 0) {
    // Only the cursor's place depends on it.
  }
  close(fd);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  password->swap(line);
  sodium_memzero(&line[0], line.size());
  return kResultOk;
}

int refuse(std::string *why, const char *text) {
  *why = text;
  return kResultBadSignature;
}

} // namespace

// sodium_memzero() is used because a compiler may drop a plain memset() of an object about to end.
SigningKey::~SigningKey() { sodium_memzero(secret, sizeof(secret)); }

int parse_secret_key(const std::string &text, SecretKeyFile *file, std::string *why) {
  why->clear();
  // A first line end is required, so a text of one line is refused here.
  size_t first = text.find('\n');
  if (first == std::string::npos ||
      text.compare(0, strlen(kSigUntrustedPrefix), kSigUntrustedPrefix) != 0)
    return refuse(why, "line 1: not \"untrusted comment: \" and text");
  size_t start = first + 1;
  size_t end = text.find('\n', start);
  size_t lineEnd = end == std::string::npos ? text.size() : end;
  // A line end after the second line is accepted only as the very last byte of the text.
  if (end != std::string::npos && end + 1 != text.size())
    return refuse(why, "has more than 2 lines");
  std::string line = text.substr(start, lineEnd - start);
  SecretKeyFile parsed;
  size_t decoded = 0;
  const char *stop = nullptr;
  // The length is compared before decoding, with 1 added because the macro counts a NUL: 158 bytes
  // take 212 characters, so 213. A "\r" at the end makes the line too long and is refused. The
  // decoder must also stop exactly at the line's end.
  if (sodium_init() < 0 ||
      line.size() + 1 !=
          sodium_base64_ENCODED_LEN(kSecretKeyLineBytes, sodium_base64_VARIANT_ORIGINAL) ||
      sodium_base642bin(parsed.bytes, sizeof(parsed.bytes), line.data(), line.size(), nullptr,
                        &decoded, &stop, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      decoded != sizeof(parsed.bytes) || stop != line.data() + line.size())
    return refuse(why, "line 2: not the base64 of a secret key");
  sodium_memzero(&line[0], line.size());
  if (memcmp(parsed.bytes + kAlgorithmField, kKeyAlgorithm, 2) != 0)
    return refuse(why, "not an Ed25519 secret key");
  if (memcmp(parsed.bytes + kChecksumField, kChecksumAlgorithm, 2) != 0)
    return refuse(why, "an unknown checksum algorithm");
  // Decides whether a password will be needed. A tag that is neither scrypt nor zero is refused,
  // since the key part could not be read.
  if (memcmp(parsed.bytes + kKdfField, kScrypt, 2) == 0)
    parsed.encrypted = true;
  else if (memcmp(parsed.bytes + kKdfField, kNoKdf, 2) != 0)
    return refuse(why, "an unknown key derivation algorithm");
  *file = parsed;
  // *file was assigned after the last check, so a refused text leaves it as it was; this clears
  // the local copy.
  sodium_memzero(parsed.bytes, sizeof(parsed.bytes));
  return kResultOk;
}

int unlock_secret_key(const SecretKeyFile &file, const std::string &password, SigningKey *key,
                      std::string *why) {
  why->clear();
  uint8_t keyNum[kKeyNumSize];
  // Decrypts a copy, so the parsed file stays unchanged and could be tried with another password.
  memcpy(keyNum, file.bytes + kKeyNumField, sizeof(keyNum));
  if (file.encrypted) {
    uint64_t opsLimit = get_le64(file.bytes + kOpsLimitField);
    uint64_t memLimit = get_le64(file.bytes + kMemLimitField);
    uint8_t stream[kKeyNumSize];
    // The limits come from the key file. Where size_t has 32 bits, a larger memory limit would be
    // cut by the cast and give a wrong key stream, so it is refused first.
    if (memLimit > SIZE_MAX ||
        crypto_pwhash_scryptsalsa208sha256(stream, sizeof(stream), password.data(), password.size(),
                                           file.bytes + kSaltField, opsLimit,
                                           static_cast<size_t>(memLimit)) != 0) {
      sodium_memzero(keyNum, sizeof(keyNum));
      return refuse(why, "the key cannot be derived from the password (too little memory?)");
    }
    // XOR with the stream undoes the encryption. A wrong password gives a different stream and no
    // error here; the checksum below finds it.
    for (size_t i = 0; i < sizeof(keyNum); ++i)
      keyNum[i] ^= stream[i];
    sodium_memzero(stream, sizeof(stream));
  }
  // The checksum covers the algorithm, the key id and the secret key; "minisign -G -W" leaves
  // it zero in a key without a password, so such a key is checked by its halves alone.
  uint8_t covered[2 + kSigKeyIdSize + kSecretKeySize];
  memcpy(covered, file.bytes + kAlgorithmField, 2);
  memcpy(covered + 2, keyNum, kSigKeyIdSize + kSecretKeySize);
  uint8_t checksum[kChecksumSize];
  crypto_generichash(checksum, sizeof(checksum), covered, sizeof(covered), nullptr, 0);
  const uint8_t *stored = keyNum + kSigKeyIdSize + kSecretKeySize;
  // The zero checksum is accepted only for a key without a password, so a wrong password cannot
  // pass by it.
  bool good = sodium_memcmp(checksum, stored, kChecksumSize) == 0 ||
              (!file.encrypted && sodium_is_zero(stored, kChecksumSize));
  // The secret key's second half is the public key of its first half, the seed.
  const uint8_t *secret = keyNum + kSigKeyIdSize;
  uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
  uint8_t again[crypto_sign_SECRETKEYBYTES];
  // Derives the pair again from the 32-byte seed and compares all 64 bytes, so a damaged second
  // half is found even when the checksum was left zero.
  good = good && crypto_sign_seed_keypair(publicKey, again, secret) == 0 &&
         sodium_memcmp(again, secret, sizeof(again)) == 0;
  // *key is written only after both checks; a failure leaves it as it was.
  if (good) {
    memcpy(key->id, keyNum, kSigKeyIdSize);
    memcpy(key->secret, secret, kSecretKeySize);
  }
  // The copies are cleared before the result is looked at, so success and failure both pass
  // through here.
  sodium_memzero(again, sizeof(again));
  sodium_memzero(covered, sizeof(covered));
  sodium_memzero(keyNum, sizeof(keyNum));
  if (!good)
    return refuse(why, file.encrypted ? "wrong password, or a damaged secret key"
                                      : "a damaged secret key");
  return kResultOk;
}

int read_password(const char *passwordFile, std::string *password, std::string *why) {
  return passwordFile ? read_first_line(passwordFile, password, why)
                      : read_from_terminal(password, why);
}

int load_secret_key(const char *path, const char *passwordFile, SigningKey *key, std::string *why) {
  std::string text;
  int rc = sig_read_small_file(path, &text, why);
  if (rc != kResultOk) {
    *why = std::string(path) + ": " + *why;
    return rc;
  }
  SecretKeyFile file;
  rc = parse_secret_key(text, &file, why);
  // Comes before the test of rc, so the text is cleared for a malformed key too.
  sodium_memzero(&text[0], text.size());
  if (rc != kResultOk) {
    *why = std::string(path) + ": " + *why;
    return rc;
  }
  std::string password;
  // A key without a password asks for none: passwordFile is then not opened, and the empty
  // password is ignored by unlock_secret_key.
  if (file.encrypted && (rc = read_password(passwordFile, &password, why)) != kResultOk) {
    *why = std::string(path) + ": " + *why;
    return rc;
  }
  rc = unlock_secret_key(file, password, key, why);
  sodium_memzero(&password[0], password.size());
  sodium_memzero(file.bytes, sizeof(file.bytes));
  if (rc != kResultOk)
    *why = std::string(path) + ": " + *why;
  return rc;
}

int sign_file(const SigningKey &key, int fd, const std::string &trustedComment,
              std::string *signatureText, std::string *why) {
  why->clear();
  // The length 2 is given because a string made from the literal alone would end at its NUL. A
  // line end in the comment would add a line to the four of the signature file.
  if (trustedComment.find_first_of(std::string("\n\0", 2)) != std::string::npos)
    return refuse(why, "the trusted comment must be one line of text");
  SigHasher hasher;
  std::vector<uint8_t> chunk(1 << 20);
  off_t offset = 0;
  // pread() may give fewer bytes than asked: read to the end.
  for (;;) {
    // Reads at its own offset, so the descriptor's position neither matters nor moves.
    ssize_t n = pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *why = strerror(errno);
      return kResultCannotRead;
    }
    if (n == 0)
      break;
    hasher.Update(chunk.data(), static_cast<size_t>(n));
    offset += n;
  }
  uint8_t hash[kSigHashSize];
  hasher.Final(hash);

  uint8_t line[kSigSignatureLineBytes];
  // The first line holds the tag, the key id and the signature: 2 + 8 + 64 = 74 bytes. "ED" says
  // that the signature is over the file's hash, not over its bytes.
  memcpy(line, "ED", kSigAlgorithmSize);
  memcpy(line + kSigAlgorithmSize, key.id, kSigKeyIdSize);
  uint8_t *signature = line + kSigAlgorithmSize + kSigKeyIdSize;
  crypto_sign_detached(signature, nullptr, hash, sizeof(hash), key.secret);
  // The global signature: the signature bytes followed by the trusted comment.
  std::vector<uint8_t> global(signature, signature + kSigSignatureSize);
  // Signing both together ties the comment to this signature: changing the seq, or moving the
  // comment to another signature, makes the check fail.
  global.insert(global.end(), trustedComment.begin(), trustedComment.end());
  uint8_t globalSignature[kSigSignatureSize];
  crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(), key.secret);

  *signatureText = std::string(kSigUntrustedPrefix) + "signature from kobtool secret key\n" +
                   base64(line, sizeof(line)) + "\n" + kSigTrustedPrefix + trustedComment + "\n" +
                   base64(globalSignature, sizeof(globalSignature)) + "\n";
  return kResultOk;
}

int write_signature(const SigningKey &key, const char *path, const std::string &trustedComment,
                    std::string *why) {
  // Without blocking on a FIFO: only a regular file is signed.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string(path) + ": " + strerror(errno);
    return kResultCannotRead;
  }
  struct stat st;
  // Asked of the open descriptor, so the file tested is the very one that is hashed.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = std::string(path) + ": not a regular file";
    return kResultCannotRead;
  }
  std::string text;
  int rc = sign_file(key, fd, trustedComment, &text, why);
  close(fd);
  if (rc != kResultOk) {
    *why = std::string(path) + ": " + *why;
    return rc;
  }
  std::string sigPath = std::string(path) + ".minisig";
  std::string part = sigPath + ".part";
  FILE *out = fopen(part.c_str(), "wb");
  bool written = out && fwrite(text.data(), 1, text.size(), out) == text.size();
  // Closed even after a short write. Buffered bytes may reach the disk only here, so a failure
  // counts as not written.
  if (out && fclose(out) != 0)
    written = false;
  // The text is complete before it takes the final name, so an earlier signature stays in place
  // until this one can replace it.
  if (!written || rename(part.c_str(), sigPath.c_str()) != 0) {
    *why = sigPath + ": " + strerror(errno);
    // Comes after the message is built, since unlink() may change errno.
    unlink(part.c_str());
    return kResultCannotWrite;
  }
  return kResultOk;
}
