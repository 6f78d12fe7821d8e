#include "sigverify.h"

#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The piece of the file read, hashed and copied at a time.
constexpr size_t kChunkSize = 1 << 20;

std::string key_name(const uint8_t id[kSigKeyIdSize]) {
  char text[32];
  snprintf(text, sizeof(text), "%llX", sig_key_id(id));
  return text;
}

// The bytes a legacy signature is checked over: the private copy mapped, or the bytes read kept
// in memory when there is no copy.
class LegacyMessage {
public:
  ~LegacyMessage() {
    if (mMap)
      munmap(mMap, mMapSize);
    free(mBuffer);
  }
  // Keeps room for size bytes read from the file. Gives false when there is not enough memory.
  bool Reserve(size_t size) {
    mBuffer = static_cast<uint8_t *>(malloc(size ? size : 1));
    mCapacity = size;
    return mBuffer != nullptr;
  }
  // Gives false when more bytes come than were reserved: the file grew while it was read.
  bool Append(const uint8_t *data, size_t size) {
    if (size > mCapacity - mSize)
      return false;
    memcpy(mBuffer + mSize, data, size);
    mSize += size;
    return true;
  }
  // Maps size bytes of fd. Gives false when they cannot be mapped.
  bool Map(int fd, size_t size) {
    if (size == 0)
      return true;
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
      return false;
    mMap = map;
    mMapSize = size;
    return true;
  }
  const uint8_t *Data() const { return mMap ? static_cast<const uint8_t *>(mMap) : mBuffer; }
  size_t Size() const { return mMap ? mMapSize : mSize; }

private:
  void *mMap = nullptr; // null when nothing is mapped
  size_t mMapSize = 0;
  uint8_t *mBuffer = nullptr; // null unless the bytes are kept in memory
  size_t mCapacity = 0;
  size_t mSize = 0;
};

} // namespace

int sig_load_keys(const char *path, std::vector<SigPublicKey> *keys, std::string *why) {
  keys->clear();
  std::string text;
  int rc = sig_read_small_file(path, &text, why);
  if (rc != kResultOk) {
    *why = std::string(path) + ": cannot be read: " + *why;
    return kResultBadSignature;
  }
  // As ssh refuses a loose key file: whoever else may write it could put their own key there.
  struct stat st;
  if (stat(path, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = std::string(path) + ": writable by group or others";
    return kResultBadSignature;
  }
  if (sig_parse_public_keys(text.data(), text.size(), keys, why) != kResultOk) {
    *why = std::string(path) + ": not a public key file: " + *why;
    return kResultBadSignature;
  }
  return kResultOk;
}

int sig_load_signature(const char *path, SigFile *sig, std::string *why) {
  std::string text;
  // A signature in the update directory is never read through a link.
  int rc = sig_read_small_file(path, &text, why, O_NOFOLLOW);
  if (rc == kResultCannotRead && errno == ENOENT) {
    *why = std::string(path) + ": missing";
    return kResultBadSignature;
  }
  if (rc != kResultOk) {
    *why = std::string(path) + ": cannot be read: " + *why;
    return kResultBadSignature;
  }
  if (sig_parse_signature(text.data(), text.size(), sig, why) != kResultOk) {
    *why = std::string(path) + ": not a signature file: " + *why;
    return kResultBadSignature;
  }
  return kResultOk;
}

int sig_verify_file(int fd, int copyFd, unsigned long long maxSize,
                    const std::vector<SigPublicKey> &keys, const SigFile &sig, SigVerified *out,
                    std::string *why) {
  why->clear();
  if (sig_init() != kResultOk) {
    *why = "the signature library cannot be initialised";
    return kResultBadSignature;
  }
  const SigPublicKey *key = sig_find_key(keys, sig);
  if (!key) {
    *why = "signed by key " + key_name(sig.keyId) + ", which is not a trusted key";
    return kResultBadSignature;
  }
  if (sig_check_trusted_comment(*key, sig) != kResultOk) {
    *why = "the trusted comment does not match its signature by key " + key_name(sig.keyId);
    return kResultBadSignature;
  }

  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = std::string("the signed file cannot be examined: ") + strerror(errno);
    return kResultCannotRead;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "the signed file is not a regular file";
    return kResultCannotRead;
  }
  LegacyMessage legacy;
  bool keepBytes = sig.algorithm == kSigLegacy && copyFd < 0;
  if (keepBytes && (static_cast<unsigned long long>(st.st_size) > SIZE_MAX ||
                    !legacy.Reserve(static_cast<size_t>(st.st_size)))) {
    *why = "the signed file does not fit in memory";
    return kResultNoMemory;
  }

  uint8_t *chunk = static_cast<uint8_t *>(malloc(kChunkSize));
  if (!chunk) {
    *why = "no memory for reading the signed file";
    return kResultNoMemory;
  }
  SigHasher hasher;
  unsigned long long total = 0;
  off_t offset = 0;
  int rc = kResultOk;
  // pread() may give fewer bytes than asked; the file is read to its end, whatever its size was.
  for (;;) {
    ssize_t n = pread(fd, chunk, kChunkSize, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *why = std::string("the signed file cannot be read: ") + strerror(errno);
      rc = kResultCannotRead;
      break;
    }
    if (n == 0)
      break;
    size_t got = static_cast<size_t>(n);
    if (maxSize != 0 && got > maxSize - total) {
      *why = "the signed file holds more than " + std::to_string(maxSize) + " bytes";
      rc = kResultBadData;
      break;
    }
    hasher.Update(chunk, got);
    if (copyFd >= 0 && !write_all(copyFd, chunk, got)) {
      *why = std::string("the copy of the signed file cannot be written: ") + strerror(errno);
      rc = kResultCannotWrite;
      break;
    }
    if (keepBytes && !legacy.Append(chunk, got)) {
      *why = "the signed file grew while it was read";
      rc = kResultBadSignature;
      break;
    }
    offset += n;
    total += got;
  }
  free(chunk);
  if (rc != kResultOk)
    return rc;
  uint8_t hash[kSigHashSize];
  hasher.Final(hash);

  if (sig.algorithm == kSigLegacy && copyFd >= 0 &&
      (total > SIZE_MAX || !legacy.Map(copyFd, static_cast<size_t>(total)))) {
    *why = "the copy of the signed file cannot be mapped for its legacy signature";
    return kResultNoMemory;
  }
  if (sig_check_data(*key, sig, hash, legacy.Data(), legacy.Size()) != kResultOk) {
    *why = "the signature by key " + key_name(sig.keyId) + " does not match the signed file";
    return kResultBadSignature;
  }
  out->keyId = sig_key_id(sig.keyId);
  out->trustedComment = sig.trustedComment;
  memcpy(out->hash, hash, sizeof(hash));
  return kResultOk;
}
