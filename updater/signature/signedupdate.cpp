#include "signedupdate.h"

#include "common.h"
#include "fileutils.h"
#include "sigverify.h"
#include "statedir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char kTrustedKeysName[] = "update-keys.pub";
const char kSeqStatePath[] = ".qor-update/seq";

namespace {

const char kSeqStatePart[] = ".qor-update/seq.part";
// More than any archive can hold: its positions and lengths are below 2 GiB each.
constexpr unsigned long long kKobMaxArchiveSize = 1ull << 32;
// The record: "seq=N\nblake2b=" and the archive's hash as 128 lower-case hex digits, "\n".
const char kSeqWord[] = "seq=";
const char kHashWord[] = "blake2b=";

std::string hex(const uint8_t *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

// The record as it is on disk. Gives 0 with *present false when there is none; 0 with the seq
// and hash; 10 when it cannot be read or is not a record (logged), since no seq can then be
// trusted to go up.
int read_record(bool *present, unsigned long long *seq, uint8_t hash[kSigHashSize]) {
  *present = false;
  std::string text, why;
  // No record, or a file (or a link, never ours) in place of its directory where no record can
  // be.
  StateDir state;
  int rc = kResultCannotRead;
  if (state.Open() == 0)
    rc = sig_read_small_file_at(state.Fd(), state_name(kSeqStatePath), &text, &why);
  else
    why = strerror(errno);
  if (rc == kResultCannotRead && (errno == ENOENT || errno == ENOTDIR))
    return kResultOk;
  if (rc != kResultOk) {
    LogPrintf("SIGNATURE REFUSED: %s: cannot be read: %s\n", kSeqStatePath, why.c_str());
    return kResultOlderUpdate;
  }
  // Caveat: the text is whatever the file holds until each part has been checked.
  size_t nl = text.find('\n');
  bool good = nl != std::string::npos && text.compare(0, strlen(kSeqWord), kSeqWord) == 0 &&
              sig_parse_seq(text.substr(0, nl), seq) == kResultOk;
  std::string hashLine = good ? text.substr(nl + 1) : std::string();
  size_t hashStart = strlen(kHashWord);
  good = good && hashLine.size() == hashStart + 2 * kSigHashSize + 1 &&
         hashLine.compare(0, hashStart, kHashWord) == 0 && hashLine.back() == '\n';
  for (size_t i = 0; good && i < kSigHashSize; ++i) {
    unsigned value = 0;
    for (size_t d = 0; good && d < 2; ++d) {
      char c = hashLine[hashStart + 2 * i + d];
      good = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    hash[i] = static_cast<uint8_t>(value);
  }
  if (!good) {
    LogPrintf("SIGNATURE REFUSED: %s: not a record of an installed seq\n", kSeqStatePath);
    *seq = 0;
    return kResultOlderUpdate;
  }
  *present = true;
  return kResultOk;
}

// A new file that has no name, so that no other process can find or change it: for an archive
// of at most memoryLimit bytes a memory file (whose pages no flush of the installation's file
// system writes out), else, or where there is none, an O_TMPFILE file in dir, or where dir's
// file system has none, a named one removed at once. *sealable tells whether it is the memory
// file, which can be sealed against every write. Gives the descriptor, or -1.
int private_file(const char *dir, unsigned long long size, unsigned long long memoryLimit,
                 bool *sealable) {
  *sealable = false;
  if (size <= memoryLimit) {
    int fd = memfd_create("update.kob", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0) {
      *sealable = true;
      return fd;
    }
  }
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
  char path[kPathBufferSize];
  if (compose_path(path, sizeof(path), "%s/update.kob.copy-XXXXXX", dir) != 0)
    return -1;
  fd = mkostemp(path, O_CLOEXEC);
  if (fd >= 0 && unlink(path) != 0) {
    close(fd);
    unlink(path);
    return -1;
  }
  return fd;
}

} // namespace

int trusted_keys_path(char *buf, size_t size) {
  if (size == 0)
    return -1;
  buf[0] = '\0';
  char self[kPathBufferSize];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(self) - 1)
    return -1;
  self[n] = '\0';
  char *slash = strrchr(self, '/');
  if (!slash)
    return -1;
  *slash = '\0';
  return compose_path(buf, size, "%s/%s", self, kTrustedKeysName);
}

SignatureGate::~SignatureGate() {
  if (mCopyFd >= 0)
    close(mCopyFd);
}

int SignatureGate::Check(const char *keysPath, const char *archivePath, const char *copyDir,
                         const char *sigPath) {
  mOpenPath[0] = '\0';
  mChecked = false;
  if (keysPath[0] == '\0') {
    LogPrintf("SIGNATURE REFUSED: the updater's own directory, and so its trusted keys, cannot "
              "be found\n");
    return kResultBadSignature;
  }
  struct stat st;
  if (lstat(keysPath, &st) != 0) {
    if (errno == ENOENT) {
      // Signing, once begun, is never turned off by taking the keys away.
      bool recorded = false;
      unsigned long long recordedSeq = 0;
      uint8_t recordedHash[kSigHashSize];
      int rc = read_record(&recorded, &recordedSeq, recordedHash);
      if (rc != kResultOk || recorded) {
        LogPrintf("SIGNATURE REFUSED: %s: missing, and the installation has applied signed "
                  "updates (%s)\n",
                  keysPath, kSeqStatePath);
        return kResultBadSignature;
      }
      return compose_path(mOpenPath, sizeof(mOpenPath), "%s", archivePath) == 0 ? kResultOk
                                                                                : kResultCannotRead;
    }
    LogPrintf("SIGNATURE REFUSED: %s: cannot be examined: %s\n", keysPath, strerror(errno));
    return kResultBadSignature;
  }
  std::vector<SigPublicKey> keys;
  std::string why;
  if (sig_load_keys(keysPath, &keys, &why) != kResultOk) {
    LogPrintf("SIGNATURE REFUSED: %s\n", why.c_str());
    return kResultBadSignature;
  }
  // An empty sigPath is a name that did not fit its buffer, and is never shortened.
  char named[kPathBufferSize];
  if (!sigPath || !sigPath[0]) {
    if (sigPath || compose_path(named, sizeof(named), "%s.minisig", archivePath) != 0) {
      LogPrintf("SIGNATURE REFUSED: the signature's path is too long\n");
      return kResultBadSignature;
    }
    sigPath = named;
  }
  SigFile sig;
  if (sig_load_signature(sigPath, &sig, &why) != kResultOk) {
    LogPrintf("SIGNATURE REFUSED: %s\n", why.c_str());
    return kResultBadSignature;
  }
  bool recorded = false;
  unsigned long long recordedSeq = 0;
  uint8_t recordedHash[kSigHashSize];
  int rc = read_record(&recorded, &recordedSeq, recordedHash);
  if (rc != kResultOk)
    return rc;

  // Without blocking: a FIFO in the archive's place is refused, not waited on.
  int fd = open(archivePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat archiveStat;
  if (fd < 0 || fstat(fd, &archiveStat) != 0) {
    LogPrintf("SIGNATURE REFUSED: %s: cannot be read: %s\n", archivePath, strerror(errno));
    if (fd >= 0)
      close(fd);
    return kResultCannotRead;
  }
  if (!S_ISREG(archiveStat.st_mode)) {
    LogPrintf("SIGNATURE REFUSED: %s: not a regular file\n", archivePath);
    close(fd);
    return kResultCannotRead;
  }
  if (mCopyFd >= 0)
    close(mCopyFd);
  bool sealable = false;
  mCopyFd = private_file(copyDir, static_cast<unsigned long long>(archiveStat.st_size),
                         mMemoryCopyLimit, &sealable);
  if (mCopyFd < 0) {
    LogPrintf("SIGNATURE REFUSED: no private copy of the archive can be made in %s: %s\n", copyDir,
              strerror(errno));
    close(fd);
    return kResultCannotWrite;
  }
  SigVerified verified;
  rc = sig_verify_file(fd, mCopyFd, kKobMaxArchiveSize, keys, sig, &verified, &why);
  close(fd);
  if (rc != kResultOk) {
    LogPrintf("SIGNATURE REFUSED: %s\n", why.c_str());
    return rc;
  }
  // From now on not even this process can change the checked bytes in memory.
  if (sealable &&
      fcntl(mCopyFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    LogPrintf("SIGNATURE REFUSED: the copy of the archive cannot be sealed: %s\n", strerror(errno));
    return kResultCannotWrite;
  }
  unsigned long long seq = 0;
  if (sig_parse_seq(verified.trustedComment, &seq) != kResultOk) {
    LogPrintf("SIGNATURE REFUSED: the trusted comment \"%s\" carries no single seq=N (key "
              "%llX)\n",
              verified.trustedComment.c_str(), verified.keyId);
    return kResultBadSignature;
  }
  if (recorded && seq < recordedSeq) {
    LogPrintf("SIGNATURE REFUSED: seq %llu is below the installed seq %llu (key %llX)\n", seq,
              recordedSeq, verified.keyId);
    return kResultOlderUpdate;
  }
  bool same = recorded && memcmp(recordedHash, verified.hash, kSigHashSize) == 0;
  if (recorded && seq == recordedSeq && !same) {
    LogPrintf("SIGNATURE REFUSED: seq %llu is installed already, from another archive (key "
              "%llX)\n",
              seq, verified.keyId);
    return kResultOlderUpdate;
  }
  LogPrintf("SIGNATURE OK: key %llX, trusted comment: %s\n", verified.keyId,
            verified.trustedComment.c_str());
  snprintf(mOpenPath, sizeof(mOpenPath), "/proc/self/fd/%d", mCopyFd);
  mChecked = true;
  mSeq = seq;
  memcpy(mHash, verified.hash, kSigHashSize);
  return kResultOk;
}

int SignatureGate::RecordSeq() {
  if (!mChecked)
    return kResultOk;
  // The state directory as the journal has it: a link by its name goes (the record is never
  // written through one), a new one takes the installation's owner and its entry is flushed.
  StateDir state;
  if (state.Make() != kResultOk) {
    LogPrintf("SEQ RECORD FAILED: %s: %s\n", kStateDir, strerror(errno));
    return kResultCannotWrite;
  }
  std::string text = std::string(kSeqWord) + std::to_string(mSeq) + "\n" + kHashWord +
                     hex(mHash, kSigHashSize) + "\n";
  bool opened = false;
  int err = write_state_file(state.Fd(), kSeqStatePart, text, O_TRUNC, &opened);
  if (err == 0 && state.Rename(kSeqStatePart, kSeqStatePath) != 0)
    err = errno;
  if (err != 0) {
    state.Unlink(kSeqStatePart);
    LogPrintf("SEQ RECORD FAILED: %s: %s\n", kSeqStatePath, strerror(err));
    return kResultCannotWrite;
  }
  // The rename is durable once the directory is. The record is in place already: failing now
  // would roll back files whose seq stays recorded, and the same archive would then pass for
  // applied.
  if (state.Flush() != 0)
    LogPrintf("SEQ RECORD NOT FLUSHED: %s: %s\n", kStateDir, strerror(errno));
  LogPrintf("SEQ %llu recorded\n", mSeq);
  return kResultOk;
}
