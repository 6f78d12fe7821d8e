#include "archivereader.h"

#include "bz2decode.h"
#include "common.h"
#include "fileutils.h"
#include "kob_format.h"
#include "progressmeter.h"
#include "workerthreads.h"

#include <atomic>
#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

ArchiveReader gArchiveReader;

// Maps in the pages of [data, data + length) in one call: a block copied into new memory would
// otherwise take a page fault for every 4 KiB, about as long as the copy itself. Where the
// system cannot, the pages fault in as before.
static void populate(char *data, size_t length) {
  static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = reinterpret_cast<uintptr_t>(data) / kPage * kPage;
  uintptr_t to = reinterpret_cast<uintptr_t>(data) + length;
  madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}

int ExtractSink::Give(const char *data, size_t length) {
  // The sink gives room in pieces of its own size.
  while (length > 0) {
    char *out;
    size_t room;
    int rv = Room(&out, &room);
    if (rv != kResultOk)
      return rv;
    size_t n = room < length ? room : length;
    if (FreshRoom())
      populate(out, n);
    memcpy(out, data, n);
    rv = Took(n);
    if (rv != kResultOk)
      return rv;
    data += n;
    length -= n;
  }
  return kResultOk;
}

namespace {
constexpr size_t kExtractBufferSize = 8192;
// Items whose stored bytes reach this size are decoded over the cores, block by block: one
// large item would otherwise be the long pole of the threads that extract.
constexpr size_t kParallelFrom = 64 * 1024;
// An item whose stored bytes reach this size takes at least half the cores, whatever else is
// being extracted: such items are few, and one left a single core beside many small ones is
// the long pole of the threads that extract (pg-up: patches of 0.7 and 1.2 MB stored, 150-180
// ms each on one core, against about 60 ms for all the other items together).
constexpr size_t kLongPoleFrom = 256 * 1024;
// What a decompressor's tables take per level of its stream (libbz2's 4 bytes per block byte).
constexpr size_t kDecoderTablesPerLevel = size_t(400) * 1000;
constexpr unsigned kMemoryStep = 1u << 20;
// The size from which the C library maps a block apart, once the updater has set it up.
constexpr size_t kMappedBufferSize = size_t(4) << 20;
} // namespace

size_t bz2_decoder_room(int level) {
  // Level 9 keeps the round room of before; a level below takes its tables' bytes less.
  if (level < 1 || level > 9)
    level = 9;
  return kBzip2DecoderRoom - static_cast<size_t>(9 - level) * kDecoderTablesPerLevel;
}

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
  // Patch items: mostly zeros, which cost by what they make.
  uint64_t StoredCost() const override { return 0; }
  uint64_t MadeCost() const override { return kCostPatchItemByte; }
  bool OverLimit() const { return mWritten > mLimit; }

private:
  int mFd;
  uint64_t mLimit;
  uint64_t mWritten;
  std::vector<char> mBuf;
};

// Memory that grows, within a limit and a grant, as the item decompresses: by a quarter at a
// time, so that what is taken is never much more than the item's size.
class MemorySink : public ExtractSink {
public:
  MemorySink(HeldBuffer *buf, size_t limit, MemoryGrant *grant)
      : mBuf(*buf), mLimit(limit), mGrant(grant) {}
  int Room(char **out, size_t *size) override {
    if (mBuf.Size() == mBuf.Capacity()) {
      // An item may decompress to far more than the memory it is allowed: the caller streams it.
      if (mBuf.Size() >= mLimit)
        return kResultNoMemory;
      size_t step = mBuf.Size() / 4 > kExtractBufferSize ? mBuf.Size() / 4 : kExtractBufferSize;
      size_t grown = step < mLimit - mBuf.Size() ? mBuf.Size() + step : mLimit;
      if (!mBuf.Grow(grown, mGrant))
        return kResultNoMemory;
    }
    *out = reinterpret_cast<char *>(mBuf.Data() + mBuf.Size());
    *size = mBuf.Capacity() - mBuf.Size();
    return kResultOk;
  }
  int Took(size_t made) override {
    mBuf.SetSize(mBuf.Size() + made);
    return kResultOk;
  }
  bool FreshRoom() const override { return true; }

private:
  HeldBuffer &mBuf;
  size_t mLimit;
  MemoryGrant *mGrant;
};

// Hands the blocks that the decoder over the cores writes to an extraction's sink, and counts
// the work as the plain decoder does. Which stored bytes a block came from is not known here:
// they are counted as bzip2's usual quarter of what is made, the rest once all is decoded.
class SinkWriter : public Bz2Sink {
public:
  SinkWriter(ExtractSink *sink, uint64_t stored) : mSink(sink), mStoredLeft(stored) {}
  ~SinkWriter() override { note_work(mStoredLeft * mSink->StoredCost()); }
  int Write(const unsigned char *data, size_t length) override {
    uint64_t stored = length / 4 < mStoredLeft ? length / 4 : mStoredLeft;
    mStoredLeft -= stored;
    note_work(stored * mSink->StoredCost() + uint64_t(length) * mSink->MadeCost());
    return mSink->Give(reinterpret_cast<const char *>(data), length);
  }

private:
  ExtractSink *mSink;
  uint64_t mStoredLeft;
};

// The extractions running at once, on any thread. Prepare's threads each extract an item: an
// item decoded over the cores then takes only the cores the others leave, so that many small
// items are not each spread over every core (threads started and blocks handed about for
// nothing), while the last large item of a run, or one alone, gets them all.
std::atomic<unsigned> sExtracting{0};

class Extracting {
public:
  Extracting() { sExtracting++; }
  ~Extracting() { sExtracting--; }
  Extracting(const Extracting &) = delete;
  Extracting &operator=(const Extracting &) = delete;
};

// Whether the stored bytes are decoded over the cores, and on how many threads: a large item,
// and more than one core left by the other extractions, or half of them for a very large item
// (the program is told of one core under the fault tests, so that no thread of its own runs).
unsigned decode_threads(size_t stored, size_t from = kParallelFrom) {
  long cores = core_count();
  unsigned running = sExtracting.load();
  unsigned share = cores > 1 ? static_cast<unsigned>(cores) / (running > 1 ? running : 1) : 1;
  unsigned half = static_cast<unsigned>(cores) / 2;
  if (stored >= kLongPoleFrom && share < half)
    share = half;
  return stored >= from && share > 1 ? share : 1;
}

bool decode_over_cores(const std::vector<char> &stored, unsigned *threads) {
  *threads = decode_threads(stored.size());
  return *threads > 1;
}

// The room of an item's stored bytes and, on each of threads, a decompressor and a decoded
// block of the stream's level; 0 when that passes what a size_t holds.
size_t parallel_room(uint64_t stored, unsigned threads, int level) {
  uint64_t block = bz2_decoder_room(level) + bz2_held_block_room(level);
  uint64_t room = stored + uint64_t(threads) * block;
  return room > SIZE_MAX ? 0 : static_cast<size_t>(room);
}

// Decodes all of stored into sink over the cores. Gives the codes of Decompress.
int decode_stored(const std::vector<char> &stored, unsigned threads, ExtractSink *sink) {
  SinkWriter writer(sink, stored.size());
  return bz2_decode_parallel(reinterpret_cast<const unsigned char *>(stored.data()), stored.size(),
                             threads, &writer);
}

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
      // The archive's stream is shared: its seek and read are one step for the other threads.
      int got;
      {
        std::lock_guard<std::mutex> hold(mReadLock);
        got = mKobFile ? kob_read(mKobFile, item, consumed, inBuf, sizeof(inBuf)) : -1;
      }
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
    // A megabyte at a time, so that the progress follows a large item too.
    strm->avail_out = room > kMemoryStep ? kMemoryStep : static_cast<unsigned>(room);
    unsigned before = strm->avail_out;
    unsigned inBefore = strm->avail_in;
    int ret = BZ2_bzDecompress(strm);
    note_work(uint64_t(inBefore - strm->avail_in) * sink->StoredCost() +
              uint64_t(before - strm->avail_out) * sink->MadeCost());
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      // A stream into a file was always taken for damaged when the decompressor failed.
      rv = ret == BZ_MEM_ERROR && !streamed ? kResultNoMemory : kResultBadData;
      break;
    }
    size_t made = before - strm->avail_out;
    rv = sink->Took(made);
    if (rv == kExtractEnough) {
      rv = kResultOk;
      break;
    }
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
  StreamSink sink(fp);
  return ExtractItemToSink(item, &sink);
}

int ArchiveReader::ExtractItemToSink(KobItem *item, ExtractSink *sink, MemoryGrant *grant) {
  Extracting running;
  // Streamed items are large by what they make: a patch of a large file with few changes is
  // stored in few bytes, in blocks that each decode to much.
  unsigned threads = grant ? decode_threads(item->dataLength, 1) : 1;
  int level = threads > 1 ? StreamLevel(item) : 9;
  // As many threads as the grant has room for, halving down to two.
  size_t working = 0;
  for (; threads > 1; threads /= 2) {
    working = parallel_room(item->dataLength, threads, level);
    if (working > 0 && grant->Reserve(working))
      break;
  }
  if (threads > 1) {
    std::vector<char> stored;
    int rv = ReadStored(item, &stored);
    if (rv == kResultOk)
      rv = decode_stored(stored, threads, sink);
    std::vector<char>().swap(stored);
    grant->Release(working);
    return rv == kExtractEnough ? kResultOk : rv;
  }
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
    return kResultBadData;
  if (item->dataLength == 0) {
    BZ2_bzDecompressEnd(&strm);
    return kResultBadData;
  }
  return Decompress(&strm, item, true, sink);
}

int ArchiveReader::ExtractItemToMemory(KobItem *item, HeldBuffer *out, size_t limit,
                                       MemoryGrant *grant) {
  Extracting running;
  out->Clear();
  // The stored bytes and the decompressor are held while the item decompresses; decoded over
  // the cores, a decompressor and a decoded block for each thread, all of the stream's level.
  // Where the grant cannot give that much, one thread decodes.
  size_t stored = static_cast<size_t>(item->dataLength);
  unsigned threads = decode_threads(stored);
  int level = grant ? StreamLevel(item) : 9;
  size_t working = stored + bz2_decoder_room(level);
  if (threads > 1) {
    size_t parallel = parallel_room(stored, threads, level);
    if (parallel > 0 && (!grant || grant->Reserve(parallel)))
      working = parallel;
    else
      threads = 1;
  }
  if (threads == 1 && grant && !grant->Reserve(working))
    return kResultNoMemory;
  std::vector<char> storedBytes;
  bz_stream strm;
  int rv = ReadStored(item, &storedBytes);
  if (rv == kResultOk && threads == 1)
    rv = begin_stream(&strm, &storedBytes);
  if (rv == kResultOk) {
    // A start of half as much again as the stored bytes; the buffer grows when it needs to.
    // Decoded over the cores, an item makes megabytes as a rule: it starts where the C library
    // maps a block apart (return_large_blocks), so that it grows by remapping, not by copies
    // that leave the heap holding room as large as what was made so far.
    size_t capacity = stored + stored / 2 + kExtractBufferSize;
    if (capacity > limit)
      capacity = limit > 0 ? limit : 1;
    size_t mapped = threads > 1 && limit > kMappedBufferSize ? kMappedBufferSize : capacity;
    // A grant without room for the larger start still gives the smaller one.
    if (!(mapped > capacity && out->Grow(mapped, grant)) && !out->Grow(capacity, grant)) {
      if (threads == 1)
        BZ2_bzDecompressEnd(&strm);
      rv = kResultNoMemory;
    } else {
      MemorySink sink(out, limit, grant);
      rv = threads > 1 ? decode_stored(storedBytes, threads, &sink)
                       : Decompress(&strm, item, false, &sink);
    }
  }
  std::vector<char>().swap(storedBytes);
  if (grant)
    grant->Release(working);
  if (rv != kResultOk) {
    out->Clear();
    return rv;
  }
  out->Trim();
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

int ArchiveReader::StreamLevel(KobItem *item) {
  char header[4];
  std::lock_guard<std::mutex> hold(mReadLock);
  if (!mKobFile || item->dataLength < sizeof(header) ||
      kob_read(mKobFile, item, 0, header, sizeof(header)) != static_cast<int>(sizeof(header)))
    return 9;
  int level = bz2_stream_level(reinterpret_cast<const unsigned char *>(header), sizeof(header));
  return level ? level : 9;
}

int ArchiveReader::StreamItemToFd(KobItem *item, int fd) {
  FdSink sink(fd, UINT64_MAX);
  return ExtractItemToSink(item, &sink);
}

int ArchiveReader::ExtractItemToFd(KobItem *item, int fd, uint64_t limit, bool *overLimit) {
  if (overLimit)
    *overLimit = false;
  Extracting running;
  std::vector<char> stored;
  bz_stream strm;
  unsigned threads = 1;
  int rv = ReadStored(item, &stored);
  if (rv != kResultOk)
    return rv;
  FdSink sink(fd, limit);
  if (decode_over_cores(stored, &threads)) {
    rv = decode_stored(stored, threads, &sink);
  } else {
    rv = begin_stream(&strm, &stored);
    if (rv != kResultOk)
      return rv;
    rv = Decompress(&strm, item, false, &sink);
  }
  if (overLimit)
    *overLimit = sink.OverLimit();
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
