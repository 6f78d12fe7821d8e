#include "archivereader.h"

#include "common.h"
#include "fileutils.h"
#include "kob_format.h"
#include "progressmeter.h"

#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ArchiveReader gArchiveReader;

namespace {
constexpr size_t kExtractBufferSize = 8192;
constexpr unsigned kMemoryStep = 1u << 20;
} // namespace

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
    unsigned inBefore = strm.avail_in;
    int ret = BZ2_bzDecompress(&strm);
    note_work(uint64_t(inBefore - strm.avail_in) * kCostStoredByte);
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

namespace {

// Sets strm up to decompress all of stored, which strm then reads from. Gives 0 or 8.
int begin_stream(bz_stream *strm, std::vector<char> *stored) {
  memset(strm, 0, sizeof(*strm));
  if (BZ2_bzDecompressInit(strm, 0, 0) != BZ_OK)
    return kResultBadData;
  strm->next_in = stored->data();
  strm->avail_in = static_cast<unsigned>(stored->size());
  return kResultOk;
}

} // namespace

int ArchiveReader::ExtractItemToMemory(KobItem *item, std::vector<unsigned char> *out, size_t limit,
                                       MemoryGrant *grant) {
  out->clear();
  std::vector<char> stored;
  bz_stream strm;
  int got = ReadStored(item, &stored);
  if (got == kResultOk)
    got = begin_stream(&strm, &stored);
  if (got != kResultOk)
    return got;
  // bzip2 rarely compresses below a quarter; the buffer grows when it does.
  size_t capacity = static_cast<size_t>(item->dataLength) * 4 + kExtractBufferSize;
  if (capacity > limit)
    capacity = limit > 0 ? limit : 1;
  int rv = kResultOk;
  std::vector<unsigned char> &buf = *out;
  size_t used = 0;
  size_t taken = 0; // what the grant has given for buf
  if (grant && !grant->Reserve(capacity)) {
    BZ2_bzDecompressEnd(&strm);
    return kResultNoMemory;
  }
  taken = grant ? capacity : 0;
  buf.resize(capacity);
  for (;;) {
    if (used == buf.size()) {
      // An item may decompress to far more than the memory it is allowed: the caller streams it.
      if (used >= limit) {
        rv = kResultNoMemory;
        break;
      }
      size_t grown = buf.size() * 2 < limit ? buf.size() * 2 : limit;
      if (grant) {
        if (!grant->Reserve(grown - buf.size())) {
          rv = kResultNoMemory;
          break;
        }
        taken += grown - buf.size();
      }
      buf.resize(grown);
    }
    strm.next_out = reinterpret_cast<char *>(buf.data() + used);
    // A megabyte at a time, so that the progress follows a large item too.
    size_t room = buf.size() - used;
    strm.avail_out = room > kMemoryStep ? kMemoryStep : static_cast<unsigned>(room);
    unsigned before = strm.avail_out;
    unsigned inBefore = strm.avail_in;
    int ret = BZ2_bzDecompress(&strm);
    note_work(uint64_t(inBefore - strm.avail_in) * kCostStoredByte);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      rv = ret == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;
      break;
    }
    size_t made = before - strm.avail_out;
    used += made;
    if (ret == BZ_STREAM_END)
      break;
    // Every stored byte handed over and no progress: the stream ends before its end marker.
    if (strm.avail_in == 0 && made == 0) {
      rv = kResultBadData;
      break;
    }
  }
  BZ2_bzDecompressEnd(&strm);
  if (rv != kResultOk) {
    std::vector<unsigned char>().swap(buf);
    if (grant)
      grant->Release(taken);
    return rv;
  }
  buf.resize(used);
  buf.shrink_to_fit();
  if (grant)
    grant->Release(taken - used);
  return kResultOk;
}

int ArchiveReader::ReadStored(KobItem *item, std::vector<char> *stored) {
  if (item->dataLength == 0)
    return kResultBadData;
  // The stored bytes in one piece.
  std::lock_guard<std::mutex> hold(mReadLock);
  if (!mKobFile)
    return kResultCannotRead;
  // A length from the index is only trusted once the bytes lie within the archive.
  if (!region_fits(item->dataOffset, item->dataLength, mKobFile->fileSize))
    return kResultCannotRead;
  stored->resize(item->dataLength);
  uint32_t have = 0;
  while (have < item->dataLength) {
    int got = kob_read(mKobFile, item, have, stored->data() + have, item->dataLength - have);
    if (got <= 0)
      return kResultCannotRead;
    have += static_cast<uint32_t>(got);
  }
  return kResultOk;
}

int ArchiveReader::ExtractItemToFd(KobItem *item, int fd, uint64_t limit, bool *overLimit) {
  if (overLimit)
    *overLimit = false;
  std::vector<char> stored;
  bz_stream strm;
  int rv = ReadStored(item, &stored);
  if (rv == kResultOk)
    rv = begin_stream(&strm, &stored);
  if (rv != kResultOk)
    return rv;
  // Large enough for few writes, small enough to stay in the caches.
  std::vector<char> out(1 << 18);
  uint64_t written = 0;
  for (;;) {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    int ret = BZ2_bzDecompress(&strm);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      rv = ret == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;
      break;
    }
    size_t made = out.size() - strm.avail_out;
    written += made;
    note_work(made * kCostPatchItemByte);
    if (written > limit) {
      rv = kResultNoMemory;
      if (overLimit)
        *overLimit = true;
      break;
    }
    if (!write_all(fd, out.data(), made)) {
      BZ2_bzDecompressEnd(&strm);
      return kResultCannotWrite;
    }
    if (ret == BZ_STREAM_END)
      break;
    // Every stored byte handed over and no progress: the stream ends before its end marker.
    if (strm.avail_in == 0 && made == 0) {
      rv = kResultBadData;
      break;
    }
  }
  BZ2_bzDecompressEnd(&strm);
  return rv;
}

const char *extract_problem(const KobItem *item, int rv) {
  if (!item)
    return "no such item in the archive";
  switch (rv) {
  case kResultBadData:
    return item->dataLength == 0 ? "its stored length is 0" : "its bzip2 data is damaged";
  case kResultCannotRead:
    return "its stored bytes cannot be read";
  case kResultNoMemory:
    return "there is no memory to decompress it";
  case kResultCannotWrite:
    return "what it decompresses to cannot be written";
  default:
    return "it cannot be extracted";
  }
}
