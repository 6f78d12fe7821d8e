#include "bz2compress.h"

#include <bzlib.h>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common.h"
#include "parallel.h"

namespace {
// The compressor takes its lengths as unsigned int, so large inputs go in slices.
const size_t kSlice = 1u << 30;
const size_t kOutputStep = 65536;

// Runs the compressor on one slice of input with `action` until it has taken all of it (BZ_RUN)
// or has ended the block (BZ_FLUSH) or the stream (BZ_FINISH).
int compress_slice(bz_stream *stream, const uint8_t *data, size_t length, int action,
                   ByteBuffer *out) {
  stream->next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
  stream->avail_in = static_cast<unsigned>(length);
  for (;;) {
    if (SIZE_MAX - out->Size() < kOutputStep || !out->Reserve(out->Size() + kOutputStep))
      return kResultNoMemory;
    size_t before = out->Size();
    stream->next_out = reinterpret_cast<char *>(out->Data() + before);
    stream->avail_out = static_cast<unsigned>(kOutputStep);
    int rc = BZ2_bzCompress(stream, action);
    out->Resize(before + (kOutputStep - stream->avail_out));
    if (rc == BZ_STREAM_END)
      return kResultOk;
    if (rc != BZ_RUN_OK && rc != BZ_FLUSH_OK && rc != BZ_FINISH_OK)
      return kResultBadData;
    // A flush is over when the compressor goes back to running; a run when the input is in.
    if (action == BZ_RUN && stream->avail_in == 0)
      return kResultOk;
    if (action == BZ_FLUSH && rc == BZ_RUN_OK)
      return kResultOk;
  }
}
} // namespace

int bz2_compress_segments(const uint8_t *data, const size_t *segments, size_t count,
                          ByteBuffer *out, int level) {
  out->Clear();
  bz_stream stream;
  memset(&stream, 0, sizeof stream);
  int rc = BZ2_bzCompressInit(&stream, level, 0, 0);
  if (rc != BZ_OK)
    return rc == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;

  int result = count == 0 ? compress_slice(&stream, data, 0, BZ_FINISH, out) : kResultOk;
  size_t at = 0;
  for (size_t s = 0; s < count && result == kResultOk; ++s) {
    size_t end = at + segments[s];
    bool lastSegment = s + 1 == count;
    if (end == at && !lastSegment)
      continue;
    while (result == kResultOk) {
      size_t slice = end - at < kSlice ? end - at : kSlice;
      bool lastSlice = at + slice == end;
      int action = !lastSlice ? BZ_RUN : lastSegment ? BZ_FINISH : BZ_FLUSH;
      result = compress_slice(&stream, data + at, slice, action, out);
      at += slice;
      if (lastSlice)
        break;
    }
  }
  BZ2_bzCompressEnd(&stream);
  if (result != kResultOk)
    out->Clear();
  return result;
}

int bz2_compress(const uint8_t *data, size_t length, ByteBuffer *out, int level) {
  return bz2_compress_segments(data, &length, 1, out, level);
}

namespace {

// The compressor's block at a level holds at most this many bytes after its first run-length
// coding.
size_t block_bytes(int level) { return 100000 * static_cast<size_t>(level) - 19; }
const uint64_t kBlockMagic = 0x314159265359ull;
const uint64_t kEndMagic = 0x177245385090ull;
const size_t kStreamHeaderSize = 4; // "BZh" and the level

// Where the compressor ends its blocks of blockBytes within data[from, to) when it is fed the
// whole stretch: appends the start of every block after the first to *starts. The compressor
// codes runs of 4 to 255 equal bytes as 5 bytes and ends a block, before taking a byte, once it
// holds blockBytes; the run still open then begins the next block. Gives what the last block
// holds when it comes to the stretch's last byte: with blockBytes of SIZE_MAX (no block ends, no
// starts), the stretch is one block at the levels whose block_bytes exceed that.
size_t fill_blocks(const uint8_t *data, size_t from, size_t to, size_t blockBytes,
                   std::vector<size_t> *starts) {
  size_t filled = 0, checked = 0;
  unsigned runByte = 256;
  size_t runLength = 0;
  for (size_t i = from; i < to; ++i) {
    if (filled >= blockBytes) {
      starts->push_back(i - runLength);
      filled = 0;
    }
    checked = filled;
    unsigned byte = data[i];
    if (byte == runByte && runLength < 255) {
      ++runLength;
      continue;
    }
    if (runByte < 256)
      filled += runLength <= 3 ? runLength : 5;
    runByte = byte;
    runLength = 1;
  }
  return checked;
}

class BitWriter {
public:
  explicit BitWriter(ByteBuffer *out) : mOut(out) {}
  bool Put(uint64_t value, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      mAcc = static_cast<uint8_t>((mAcc << 1) | ((value >> b) & 1));
      if (++mFill == 8 && !FlushByte())
        return false;
    }
    return true;
  }
  // Appends the first `bits` bits of the bytes at `from`.
  bool PutBits(const uint8_t *from, size_t bits) {
    size_t whole = bits / 8;
    if (mFill == 0) {
      if (!mOut->Append(from, whole))
        return false;
    } else {
      size_t at = mOut->Size();
      if (!mOut->Resize(at + whole))
        return false;
      // Each output byte takes the bits held over and the top bits of the next input byte.
      uint8_t *to = mOut->Data() + at;
      for (size_t i = 0; i < whole; ++i) {
        to[i] = static_cast<uint8_t>((mAcc << (8 - mFill)) | (from[i] >> mFill));
        mAcc = static_cast<uint8_t>(from[i] & ((1u << mFill) - 1));
      }
    }
    if (bits % 8 == 0)
      return true;
    int rest = static_cast<int>(bits % 8);
    return Put(static_cast<uint64_t>(from[whole] >> (8 - rest)), rest);
  }
  // Pads the last byte with zero bits.
  bool Finish() { return mFill == 0 || Put(0, 8 - mFill); }

private:
  bool FlushByte() {
    mFill = 0;
    return mOut->Append(&mAcc, 1);
  }
  ByteBuffer *mOut;
  uint8_t mAcc = 0;
  int mFill = 0;
};

uint64_t bits_at(const uint8_t *data, size_t bit, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i, ++bit)
    value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
  return value;
}

// The block of a stream of one block: its length in bits after the stream header, and its CRC.
// The stream ends with the end marker, the combined CRC (the block's own) and up to 7 zero bits.
bool single_block(const ByteBuffer &stream, size_t *bits, uint32_t *crc) {
  const size_t trailer = 48 + 32;
  if (stream.Size() < kStreamHeaderSize + 10 + trailer / 8)
    return false;
  const uint8_t *d = stream.Data();
  if (bits_at(d, kStreamHeaderSize * 8, 48) != kBlockMagic)
    return false;
  *crc = static_cast<uint32_t>(bits_at(d, kStreamHeaderSize * 8 + 48, 32));
  size_t total = stream.Size() * 8;
  for (size_t pad = 0; pad < 8; ++pad) {
    size_t end = total - pad - trailer;
    if (bits_at(d, end, 48) == kEndMagic && bits_at(d, end + 48, 32) == *crc &&
        bits_at(d, total - pad, static_cast<int>(pad)) == 0) {
      *bits = end - kStreamHeaderSize * 8;
      return true;
    }
  }
  return false;
}

} // namespace

int bz2_segments_level(const uint8_t *data, const size_t *segments, size_t count) {
  std::vector<size_t> none;
  size_t largest = 0;
  size_t at = 0;
  for (size_t s = 0; s < count; ++s) {
    size_t fill = fill_blocks(data, at, at + segments[s], SIZE_MAX, &none);
    largest = fill > largest ? fill : largest;
    at += segments[s];
  }
  for (int level = 1; level < kBz2Level; ++level)
    if (largest < block_bytes(level))
      return level;
  return kBz2Level;
}

int bz2_compress_segments_parallel(const uint8_t *data, const size_t *segments, size_t count,
                                   TaskPool *pool, ByteBuffer *out, int level) {
  out->Clear();
  // The stretches that become one block each, in order.
  std::vector<size_t> starts;
  std::vector<size_t> ends;
  size_t at = 0;
  for (size_t s = 0; s < count; ++s) {
    size_t end = at + segments[s];
    if (end > at) {
      size_t first = starts.size();
      starts.push_back(at);
      fill_blocks(data, at, end, block_bytes(level), &starts);
      for (size_t k = first + 1; k < starts.size(); ++k)
        ends.push_back(starts[k]);
      ends.push_back(end);
    }
    at = end;
  }
  std::vector<ByteBuffer> blocks(starts.size());
  std::vector<int> results(starts.size(), kResultOk);
  pool->RunAll(starts.size(), [&](size_t k) {
    results[k] = bz2_compress(data + starts[k], ends[k] - starts[k], &blocks[k], level);
  });
  for (int rc : results)
    if (rc != kResultOk)
      return rc;

  const uint8_t header[kStreamHeaderSize] = {'B', 'Z', 'h', static_cast<uint8_t>('0' + level)};
  BitWriter writer(out);
  bool ok = out->Append(header, kStreamHeaderSize);
  uint32_t combined = 0;
  for (size_t k = 0; k < blocks.size() && ok; ++k) {
    size_t bits = 0;
    uint32_t crc = 0;
    // A stretch that the compressor splits after all (a compressor whose blocks hold less than
    // this one's) is compressed on one thread instead.
    if (!single_block(blocks[k], &bits, &crc)) {
      out->Clear();
      return bz2_compress_segments(data, segments, count, out, level);
    }
    ok = writer.PutBits(blocks[k].Data() + kStreamHeaderSize, bits);
    blocks[k].Clear();
    combined = ((combined << 1) | (combined >> 31)) ^ crc;
  }
  ok = ok && writer.Put(kEndMagic, 48) && writer.Put(combined, 32) && writer.Finish();
  if (!ok) {
    out->Clear();
    return kResultNoMemory;
  }
  return kResultOk;
}

int bz2_compress_segments_fitted(const uint8_t *data, const size_t *segments, size_t count,
                                 TaskPool *pool, ByteBuffer *out) {
  int level = bz2_segments_level(data, segments, count);
  if (pool)
    return bz2_compress_segments_parallel(data, segments, count, pool, out, level);
  return bz2_compress_segments(data, segments, count, out, level);
}
