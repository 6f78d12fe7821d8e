#include "update.h"

#include "archivereader.h"
#include "common.h"
#include "fileutils.h"
#include "installation.h"
#include "kob_read.h"
#include "manifest.h"
#include "resultcheck.h"
#include "updatedir.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The digest of the whole file open at fd, in hex, into *digest; the file's offset stays. Gives
// 0, or 6 when it cannot be read.
int digest_file(int fd, std::string *digest) {
  crypto_generichash_state state;
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash_init(&state, nullptr, 0, sizeof(hash));
  unsigned char buf[1 << 16];
  int rv = kResultOk;
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      rv = kResultCannotRead;
    if (n <= 0)
      break;
    crypto_generichash_update(&state, buf, static_cast<unsigned long long>(n));
    at += n;
  }
  if (rv != kResultOk)
    return rv;
  crypto_generichash_final(&state, hash, sizeof(hash));
  char hex[sizeof(hash) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), hash, sizeof(hash));
  digest->assign(hex);
  return kResultOk;
}

// Says why the archive at path (named shown in the log) could not be opened as one.
void log_archive_problem(const char *path, const char *shown) {
  struct stat st;
  if (stat(path, &st) != 0 || access(path, R_OK) != 0)
    LogPrintf("cannot read %s: %s\n", shown, strerror(errno));
  else if (!S_ISREG(st.st_mode))
    LogPrintf("cannot read %s: %s\n", shown, "not a regular file");
  else
    LogPrintf("cannot read %s: %s\n", shown, "not an update archive, or a damaged one");
}

} // namespace

void FinishRun(UpdateRun *run) { run->mChanges.RemoveKeptJournal(); }

int ReadManifest(int fd, char **text) {
  *text = nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0)
    return kResultCannotRead;
  // Where size_t is narrower than off_t (a 32-bit build), a larger manifest must not be taken
  // for a shorter one; size + 1 must not wrap either.
  if (static_cast<uint64_t>(st.st_size) >= SIZE_MAX)
    return kResultNoMemory;
  size_t size = static_cast<size_t>(st.st_size);
  char *buf = static_cast<char *>(malloc(size + 1));
  if (!buf)
    return kResultNoMemory;

  ssize_t got = read_all(fd, buf, size);
  if (got < 0 || static_cast<size_t>(got) < size) {
    free(buf);
    return got < 0 ? kResultCannotRead : kResultBadData;
  }
  buf[size] = '\0';
  *text = buf;
  return kResultOk;
}

namespace {

// Leaves a copy of the manifest applied in the update directory, for the people who read it
// there; the updater itself never reads it back. Gives 0, or 7.
int write_manifest_copy(const std::vector<unsigned char> &bytes, unsigned int mode) {
  if (!gSourcePath)
    return kResultOk;
  return update_dir_replace("update.manifest", bytes.data(), bytes.size(), mode & kPermissionBits)
             ? kResultOk
             : kResultCannotWrite;
}

} // namespace

int ApplyManifest(char *text, UpdateRun *run) {
  ActionList list(run->mProgress, &run->mChanges);
  int rv = parse_manifest(text, &list);
  if (rv != kResultOk)
    return rv;
  if (run->mManifestCopy) {
    rv = write_manifest_copy(*run->mManifestCopy, run->mManifestMode);
    if (rv != kResultOk)
      return rv;
  }
  // The release's hashes, when the archive carries them, judge what Prepare makes.
  ResultCheckLoad hashes(&gArchiveReader);
  if (hashes.Result() != kResultOk)
    return hashes.Result();
  rv = list.Prepare();
  if (rv != kResultOk || run->mPrepareOnly)
    return rv;
  // Before the first change: a record that cannot be written changes nothing.
  rv = run->mSignature.RecordSeq();
  if (rv != kResultOk)
    return rv;
  rv = list.Execute();
  list.Finish(rv);
  return rv;
}

namespace {

// The largest manifest the updater reads; a larger one fails with 1, as memory it cannot have.
constexpr size_t kMaxManifestSize = size_t(256) << 20;

// ApplyUpdate from the archive at path (its name when the run has one, else the descriptor's),
// whose signature lies at sigPath; shown is its name in the log.
int ApplyArchive(const char *path, const char *shown, const char *sigPath, UpdateRun *run) {
  // With trusted keys, the archive is read from the gate's checked copy only.
  const char *archive = path;
  if (run->mKeysPath) {
    int rc = run->mSignature.Check(run->mKeysPath, path, gSourcePath, sigPath);
    if (rc != kResultOk)
      return rc;
    archive = run->mSignature.ArchivePath();
  }
  int rv = gArchiveReader.Open(archive);
  if (rv != kResultOk) {
    log_archive_problem(archive, shown);
    return rv;
  }
  // The bytes applied are those of the archive as opened, whatever lies at its name by now.
  std::string digest;
  rv = digest_file(fileno(gArchiveReader.File()->stream), &digest);
  if (rv != kResultOk) {
    gArchiveReader.Close();
    return rv;
  }
  run->mChanges.SetDigest(digest);
  if (!run->mPrepareOnly && digest == read_applied_digest()) {
    LogPrintf("update already applied\n");
    gArchiveReader.Close();
    return kResultOk;
  }
  // The manifest is read from the archive opened (and checked) here, never from a file.
  KobItem *item = kob_find_item(gArchiveReader.File(), "update.manifest");
  if (!item) {
    LogPrintf("cannot extract %s: %s\n", "update.manifest",
              extract_problem(item, kResultCannotRead));
    gArchiveReader.Close();
    return kResultCannotRead;
  }
  HeldBuffer held;
  rv = gArchiveReader.ExtractItemToMemory(item, &held, kMaxManifestSize);
  if (rv != kResultOk)
    LogPrintf("cannot extract %s: %s\n", "update.manifest", extract_problem(item, rv));
  std::vector<unsigned char> bytes(held.Data(), held.Data() + held.Size());
  held.Clear();
  char *text = rv == kResultOk ? static_cast<char *>(malloc(bytes.size() + 1)) : nullptr;
  if (rv == kResultOk && !text)
    rv = kResultNoMemory;
  if (rv == kResultOk) {
    if (!bytes.empty()) // an empty manifest has no bytes to copy, nor a buffer
      memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    run->mManifestCopy = &bytes;
    run->mManifestMode = item->mode;
    rv = ApplyManifest(text, run);
    run->mManifestCopy = nullptr;
  }
  free(text);
  gArchiveReader.Close();
  return rv;
}

// ApplyUpdate in the working directory.
int ApplyUpdateHere(UpdateRun *run) {
  char path[kPathBufferSize];
  char shown[kPathBufferSize]; // the archive's name in the log
  char sigPath[kPathBufferSize];
  int archiveFd = -1;
  if (run->mArchivePath) {
    if (compose_path(path, sizeof(path), "%s", run->mArchivePath) != 0)
      return kResultCannotRead;
    compose_path(sigPath, sizeof(sigPath), "%s.minisig", run->mArchivePath);
  } else if (compose_path(shown, sizeof(shown), "%s/update.kob", gSourcePath) != 0) {
    return kResultCannotRead;
  } else {
    compose_path(sigPath, sizeof(sigPath), "%s.minisig", shown);
    // Opened once, relative to the update directory, never through a link: the archive checked
    // and applied is the file opened here.
    archiveFd = update_dir_open_file("update.kob");
    if (archiveFd < 0) {
      // The interrupted update was completed, and the archive went with it: nothing is left.
      if (errno == ENOENT && run->mRecovery == kRecoveryCompleted)
        return kResultOk;
      if (errno == ENOENT)
        LogPrintf("cannot read %s: %s\n", shown, strerror(errno));
      else
        LogPrintf("%s: refused: %s\n", shown,
                  errno == EINVAL ? "not a regular file" : strerror(errno));
      return kResultCannotRead;
    }
    snprintf(path, sizeof(path), "/proc/self/fd/%d", archiveFd);
  }
  int rv = ApplyArchive(path, run->mArchivePath ? path : shown, sigPath, run);
  if (archiveFd >= 0)
    close(archiveFd);
  return rv;
}

} // namespace

int ApplyUpdate(UpdateRun *run) {
  InstallationDir installation;
  if (run->mInstallation && installation.Enter(run->mInstallation) != kResultOk)
    return kResultCannotRead;
  int rv = ApplyUpdateHere(run);
  int left = installation.Leave();
  return rv == kResultOk ? left : rv;
}
