// The updater's gate for signed updates. When the trusted keys file "update-keys.pub" lies beside
// the updater program, an update is applied only with a good signature "update.kob.minisig" by
// one of its keys, and only when the signature's seq is above the one recorded for the
// installation by the last signed update:
//   - before anything is read from the archive, it is copied into a private file without a name
//     (in memory, sealed, up to 256 MiB; beyond, in the update directory), hashed on the way,
//     and the signature checked over those bytes; the archive is then opened from the copy, so
//     that what is applied is what was checked even when "update.kob" is rewritten meanwhile;
//   - the seq is recorded in "./.qor-update/seq" of the installation before the update's first
//     change, so that the installation's seq never goes down, and an update whose record cannot
//     be written changes nothing. The same archive again passes (its hash is recorded with the
//     seq), and the driver's record of applied archives tells whether it is applied already.
// Without the keys file, updates are applied unchecked, as they always were.
#ifndef PARVEK_UPDATER_SIGNEDUPDATE_H
#define PARVEK_UPDATER_SIGNEDUPDATE_H

#include "common.h"
#include "signature.h"

#include <cstddef>

// The trusted keys file's name, in the updater program's directory.
extern const char kTrustedKeysName[];
// The installation's record of the last signed update, relative to the installation.
extern const char kSeqStatePath[];

// Formats "<directory of the running program>/update-keys.pub" into buf (the program as
// /proc/self/exe names it, not as argument 0 says, so that the caller cannot choose the keys).
// Gives 0, or -1 when the program's path cannot be told or does not fit; buf is then empty.
int trusted_keys_path(char *buf, size_t size);

class SignatureGate {
public:
  SignatureGate() = default;
  ~SignatureGate();
  SignatureGate(const SignatureGate &) = delete;
  SignatureGate &operator=(const SignatureGate &) = delete;

  // Decides whether the archive at archivePath may be applied, with the trusted keys file at
  // keysPath (an empty path: the updater's place is unknown, and every update is refused). Logs
  // each refusal with the check that failed. Gives 0 when there is no keys file (nothing
  // checked, ArchivePath() is archivePath) or the update passed (ArchivePath() is the private
  // copy); 9 when the keys file is present but cannot be read or parsed, or the signature is
  // missing, malformed, by an unknown key or does not match, or its trusted comment has no seq;
  // 10 when its seq is below the recorded one, or equal to it from another archive, or the
  // record cannot be read; 6 when the archive cannot be read; 7 when the copy cannot be made.
  // A private copy too large for memory is made in copyDir. The signature is read from sigPath
  // (empty: a name that did not fit, refused with 9), or when null from archivePath with
  // ".minisig" appended. Without a keys file, an
  // installation that has a seq record refuses every update (9): signing, once begun, is not
  // turned off by deleting the keys.
  int Check(const char *keysPath, const char *archivePath, const char *copyDir,
            const char *sigPath = nullptr);

  // Archives up to this size are copied into memory, larger ones into copyDir.
  void SetMemoryCopyLimit(unsigned long long limit) { mMemoryCopyLimit = limit; }
  static constexpr unsigned long long kDefaultMemoryCopyLimit = 256ull << 20;

  // The path the archive is to be opened from (a copy of archivePath, or the private copy's
  // "/proc/self/fd/N"); empty unless Check gave 0.
  const char *ArchivePath() const { return mOpenPath; }

  // Records the checked update's seq and archive hash in the installation, durably (a file
  // written beside the record, flushed, renamed over it, and its directory flushed). Does
  // nothing when nothing was checked. Gives 0, or 7 after logging why the record cannot be
  // written; the record is then unchanged. A failed flush of the directory after the rename is
  // only logged.
  int RecordSeq();

private:
  unsigned long long mMemoryCopyLimit = kDefaultMemoryCopyLimit;
  int mCopyFd = -1;                     // the private copy, or -1 when none was made
  char mOpenPath[kPathBufferSize] = {}; // empty until Check gave 0
  bool mChecked = false;                // a signature was checked and passed
  unsigned long long mSeq = 0;
  uint8_t mHash[kSigHashSize] = {};
};

#endif
