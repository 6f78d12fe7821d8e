#include "archivereader.h"

#include "common.h"
#include "fileutils.h"
#include "kob_format.h"

#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ArchiveReader gArchiveReader;

namespace {
constexpr size_t kExtractBufferSize = 8192;
} // namespace

// Where the decompressed bytes of an item go: a stream, a file descriptor or memory.
class ExtractSink {
public:
  virtual ~ExtractSink() {}
  // The room for the next bytes, into *out and *size (never 0). Gives 0, or the code to stop
  // the extraction with.
  virtual int Room(char **out, size_t *size) = 0;
  // The decompressor put made bytes (maybe none) at the start of the last room. Gives 0, or the
  // code to stop the extraction with.
  virtual int Took(size_t made) = 0;
};

namespace {

class StreamSink : public ExtractSink {
public:
  explicit StreamSink(FILE *fp) : mFp(fp) {}
  int Room(char **out, size_t *size) override {
    *out = mBuf;
    *size = sizeof(mBuf);
    return kResultOk;
  }
  int Took(size_t made) override {
    return made > 0 && fwrite(mBuf, made, 1, mFp) != 1 ? kResultCannotWrite : kResultOk;
  }

private:
  FILE *mFp;
  char mBuf[kExtractBufferSize];
};

class FdSink : public ExtractSink {
public:
  // Large enough for few writes, small enough to stay in the caches.
  FdSink(int fd, uint64_t limit) : mFd(fd), mLimit(limit), mWritten(0), mBuf(1 << 18) {}
  int Room(char **out, size_t *size) override {
    *out = mBuf.data();
    *size = mBuf.size();
    return kResultOk;
  }
  int Took(size_t made) override {
    mWritten += made;
    if (mWritten > mLimit)
      return kResultNoMemory;
    return write_all(mFd, mBuf.data(), made) ? kResultOk : kResultCannotWrite;
  }

private:
  int mFd;
  uint64_t mLimit;
  uint64_t mWritten;
  std::vector<char> mBuf;
};

// Memory that grows, within a limit and a grant, as the item decompresses.
class MemorySink : public ExtractSink {
public:
  MemorySink(std::vector<unsigned char> *buf, size_t limit, MemoryGrant *grant, size_t taken)
      : mBuf(*buf), mLimit(limit), mGrant(grant), mUsed(0), mTaken(taken) {}
  int Room(char **out, size_t *size) override {
    if (mUsed == mBuf.size()) {
      // An item may decompress to far more than the memory it is allowed: the caller streams it.
      if (mUsed >= mLimit)
        return kResultNoMemory;
      size_t grown = mBuf.size() * 2 < mLimit ? mBuf.size() * 2 : mLimit;
      if (mGrant) {
        if (!mGrant->Reserve(grown - mBuf.size()))
          return kResultNoMemory;
        mTaken += grown - mBuf.size();
      }
      mBuf.resize(grown);
    }
    *out = reinterpret_cast<char *>(mBuf.data() + mUsed);
    *size = mBuf.size() - mUsed;
    return kResultOk;
  }
  int Took(size_t made) override {
    mUsed += made;
    return kResultOk;
  }
  size_t Used() const { return mUsed; }
  size_t Taken() const { return mTaken; }

private:
  std::vector<unsigned char> &mBuf;
  size_t mLimit;
  MemoryGrant *mGrant;
  size_t mUsed;
  size_t mTaken; // what the grant has given for the buffer
};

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

int ArchiveReader::Decompress(bz_stream *strm, KobItem *item, bool streamed, ExtractSink *sink) {
  // Streamed, the stored bytes are read piece by piece here; else strm holds them all.
  char inBuf[kExtractBufferSize];
  uint32_t consumed = streamed ? 0 : item->dataLength;
  int rv;
  for (;;) {
    if (consumed < item->dataLength && strm->avail_in == 0) {
      int got = kob_read(mKobFile, item, consumed, inBuf, sizeof(inBuf));
      if (got <= 0) {
        rv = kResultCannotRead;
        break;
      }
      consumed += static_cast<uint32_t>(got);
      strm->next_in = inBuf;
      strm->avail_in = static_cast<unsigned>(got);
    }
    char *out;
    size_t room;
    rv = sink->Room(&out, &room);
    if (rv != kResultOk)
      break;
    strm->next_out = out;
    strm->avail_out = room > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(room);
    unsigned before = strm->avail_out;
    int ret = BZ2_bzDecompress(strm);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      // A stream into a file was always taken for damaged when the decompressor failed.
      rv = ret == BZ_MEM_ERROR && !streamed ? kResultNoMemory : kResultBadData;
      break;
    }
    size_t made = before - strm->avail_out;
    rv = sink->Took(made);
    if (rv != kResultOk)
      break;
    if (ret == BZ_STREAM_END)
      break;
    // Every stored byte has been handed over and the decompressor made no progress: the stream
    // ends before its end marker, and no more input will ever come.
    if (consumed == item->dataLength && strm->avail_in == 0 && made == 0) {
      rv = kResultBadData;
      break;
    }
  }
  BZ2_bzDecompressEnd(strm);
  return rv;
}

int ArchiveReader::ExtractItemToStream(KobItem *item, FILE *fp) {
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
    return kResultBadData;
  if (item->dataLength == 0) {
    BZ2_bzDecompressEnd(&strm);
    return kResultBadData;
  }
  StreamSink sink(fp);
  return Decompress(&strm, item, true, &sink);
}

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
  if (grant && !grant->Reserve(capacity)) {
    BZ2_bzDecompressEnd(&strm);
    return kResultNoMemory;
  }
  out->resize(capacity);
  MemorySink sink(out, limit, grant, grant ? capacity : 0);
  int rv = Decompress(&strm, item, false, &sink);
  if (rv != kResultOk) {
    std::vector<unsigned char>().swap(*out);
    if (grant)
      grant->Release(sink.Taken());
    return rv;
  }
  out->resize(sink.Used());
  out->shrink_to_fit();
  if (grant)
    grant->Release(sink.Taken() - sink.Used());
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

int ArchiveReader::ExtractItemToFd(KobItem *item, int fd, uint64_t limit) {
  std::vector<char> stored;
  bz_stream strm;
  int rv = ReadStored(item, &stored);
  if (rv == kResultOk)
    rv = begin_stream(&strm, &stored);
  if (rv != kResultOk)
    return rv;
  FdSink sink(fd, limit);
  return Decompress(&strm, item, false, &sink);
}
