#include "update.h"

#include "archivereader.h"
#include "common.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  ActionList list(run->mProgress, &run->mBackups);
  int rv = parse_manifest(text, &list);
  if (rv != kResultOk)
    return rv;
  rv = list.Prepare();
  if (rv != kResultOk || run->mPrepareOnly)
    return rv;
  rv = list.Execute();
  list.Finish(rv);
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
  int rv = gArchiveReader.Open(path);
  if (rv != kResultOk)
    return rv;

  if (compose_path(path, sizeof(path), "%s/update.manifest", gSourcePath) != 0) {
    gArchiveReader.Close();
    return kResultCannotWrite;
  }
  rv = gArchiveReader.ExtractFile("update.manifest", path);
  if (rv != kResultOk) {
    gArchiveReader.Close();
    return rv;
  }

  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    gArchiveReader.Close();
    return kResultCannotRead;
  }
  char *text = nullptr;
  rv = ReadManifest(fd, &text);
  if (rv == kResultOk)
    rv = ApplyManifest(text, run);
  free(text);
  close(fd);
  gArchiveReader.Close();
  return rv;
}
