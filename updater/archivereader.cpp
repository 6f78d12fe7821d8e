#include "archivereader.h"

#include "common.h"

#include <bzlib.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ArchiveReader gArchiveReader;

namespace {
constexpr size_t kExtractBufferSize = 8192;
}

int ArchiveReader::Open(const char *path) {
  Close();
  mKobFile = kob_open(path);
  return mKobFile ? kResultOk : kResultCannotRead;
}

void ArchiveReader::Close() {
  if (mKobFile) {
    kob_close(mKobFile);
    mKobFile = nullptr;
  }
}

int ArchiveReader::ExtractFile(const char *name, const char *dest) {
  if (!mKobFile)
    return kResultCannotRead;
  KobItem *item = kob_find_item(mKobFile, name);
  if (!item)
    return kResultCannotRead;
  // Only the permission bits of the mode word take effect, less the umask.
  int fd = creat(dest, static_cast<mode_t>(item->mode & kPermissionBits));
  if (fd < 0)
    return kResultCannotWrite;
  FILE *fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    return kResultCannotWrite;
  }
  int rv = ExtractItemToStream(item, fp);
  // Buffered output that cannot be written when the stream closes is a failed write too.
  if (fclose(fp) != 0 && rv == kResultOk)
    rv = kResultCannotWrite;
  return rv;
}

int ArchiveReader::ExtractItemToStream(KobItem *item, FILE *fp) {
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
    return kResultBadData;

  char inBuf[kExtractBufferSize];
  char outBuf[kExtractBufferSize];
  uint32_t consumed = 0;
  int rv;
  for (;;) {
    if (item->dataLength == 0) {
      rv = kResultBadData;
      break;
    }
    if (consumed < item->dataLength && strm.avail_in == 0) {
      int got = kob_read(mKobFile, item, consumed, inBuf, sizeof(inBuf));
      if (got <= 0) {
        rv = kResultCannotRead;
        break;
      }
      consumed += static_cast<uint32_t>(got);
      strm.next_in = inBuf;
      strm.avail_in = static_cast<unsigned>(got);
    }
    strm.next_out = outBuf;
    strm.avail_out = sizeof(outBuf);
    int ret = BZ2_bzDecompress(&strm);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      rv = kResultBadData;
      break;
    }
    size_t produced = sizeof(outBuf) - strm.avail_out;
    if (produced > 0 && fwrite(outBuf, produced, 1, fp) != 1) {
      rv = kResultCannotWrite;
      break;
    }
    if (ret == BZ_STREAM_END) {
      rv = kResultOk;
      break;
    }
    // Every stored byte has been handed over and the decompressor made no progress: the stream
    // ends before its end marker, and no more input will ever come.
    if (consumed == item->dataLength && strm.avail_in == 0 && produced == 0) {
      rv = kResultBadData;
      break;
    }
  }
  BZ2_bzDecompressEnd(&strm);
  return rv;
}
