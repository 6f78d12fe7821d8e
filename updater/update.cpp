#include "update.h"

#include "archivereader.h"
#include "common.h"
#include "kob_read.h"
#include "manifest.h"
#include "resultcheck.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Says why the archive at path could not be opened as one.
void log_archive_problem(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || access(path, R_OK) != 0)
    LogPrintf("cannot read %s: %s\n", path, strerror(errno));
  else if (!S_ISREG(st.st_mode))
    LogPrintf("cannot read %s: %s\n", path, "not a regular file");
  else
    LogPrintf("cannot read %s: %s\n", path, "not an update archive, or a damaged one");
}

} // namespace

void FinishRun(UpdateRun *run) {
  if (run->mJournalKept)
    journal_remove();
  run->mJournalKept = false;
}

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

  // read() may return fewer bytes than asked, and one call never transfers more than INT_MAX.
  size_t have = 0;
  while (have < size) {
    size_t want = size - have;
    if (want > static_cast<size_t>(INT_MAX))
      want = static_cast<size_t>(INT_MAX);
    ssize_t n = read(fd, buf + have, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      free(buf);
      return n < 0 ? kResultCannotRead : kResultBadData;
    }
    have += static_cast<size_t>(n);
  }
  buf[size] = '\0';
  *text = buf;
  return kResultOk;
}

int ApplyManifest(char *text, UpdateRun *run) {
  ActionList list(run->mProgress);
  list.Changes().SetDigest(run->mDigest);
  if (run->mKeepJournal)
    list.Changes().KeepJournal();
  int rv = parse_manifest(text, &list);
  if (rv != kResultOk)
    return rv;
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
  run->mJournalKept = list.Changes().JournalKept();
  return rv;
}

int ApplyUpdate(UpdateRun *run) {
  char path[kPathBufferSize];
  if (run->mArchivePath) {
    if (compose_path(path, sizeof(path), "%s", run->mArchivePath) != 0)
      return kResultCannotRead;
  } else if (compose_path(path, sizeof(path), "%s/update.kob", gSourcePath) != 0) {
    return kResultCannotRead;
  }
  // The interrupted update was completed, and the archive went with it: nothing is left.
  if (run->mRecovery == kRecoveryCompleted && access(path, F_OK) != 0 && errno == ENOENT)
    return kResultOk;
  // With trusted keys, the archive is read from the gate's checked copy only.
  const char *archive = path;
  if (run->mKeysPath) {
    int rc = run->mSignature.Check(run->mKeysPath, path, gSourcePath);
    if (rc != kResultOk)
      return rc;
    archive = run->mSignature.ArchivePath();
  }
  int rv = gArchiveReader.Open(archive);
  if (rv != kResultOk && run->mRecovery != kRecoveryCompleted)
    log_archive_problem(archive);
  if (rv != kResultOk) {
    // The interrupted update was completed, and the archive went with it: nothing is left.
    return run->mRecovery == kRecoveryCompleted ? kResultOk : rv;
  }
  // The bytes applied are those of the archive as opened, whatever lies at its name by now.
  rv = digest_file(fileno(gArchiveReader.File()->stream), &run->mDigest);
  if (rv != kResultOk) {
    gArchiveReader.Close();
    return rv;
  }
  if (!run->mPrepareOnly && run->mDigest == read_applied_digest()) {
    LogPrintf("update already applied\n");
    gArchiveReader.Close();
    return kResultOk;
  }

  if (compose_path(path, sizeof(path), "%s/update.manifest", gSourcePath) != 0) {
    gArchiveReader.Close();
    return kResultCannotWrite;
  }
  rv = gArchiveReader.ExtractFile("update.manifest", path);
  if (rv != kResultOk) {
    if (rv == kResultCannotWrite)
      LogPrintf("cannot write %s: %s\n", path, strerror(errno));
    else
      LogPrintf("cannot extract %s: %s\n", "update.manifest",
                extract_problem(kob_find_item(gArchiveReader.File(), "update.manifest"), rv));
    gArchiveReader.Close();
    return rv;
  }

  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    LogPrintf("cannot read %s: %s\n", path, strerror(errno));
    gArchiveReader.Close();
    return kResultCannotRead;
  }
  char *text = nullptr;
  rv = ReadManifest(fd, &text);
  if (rv != kResultOk)
    LogPrintf("cannot read %s: %s\n", path,
              rv == kResultNoMemory ? "no memory for its text" : "a read failed or came short");
  if (rv == kResultOk)
    rv = ApplyManifest(text, run);
  free(text);
  close(fd);
  gArchiveReader.Close();
  return rv;
}
