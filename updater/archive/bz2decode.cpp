#include "bz2decode.h"

#include "common.h"

#include <bzlib.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <utility>

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;
constexpr unsigned kMagicBits = 48;
constexpr unsigned kCrcBits = 32;
constexpr unsigned kHeaderBits = 32; // "BZh" and the level digit
constexpr uint64_t kMagicMask = (1ULL << kMagicBits) - 1;
// The output of plain decoding goes out in pieces of this size.
constexpr size_t kChunkSize = 1 << 18;
// A block holds at most the level times this many bytes before bzip2's first run-length step.
constexpr size_t kLevelBlockSize = 100000;
// That step can make a block decode to about 46 times as much. A block decoding to more than
// this many times its level's size is left to the plain decoder, which streams it, so that the
// blocks held at once stay small.
constexpr size_t kMaxBlockGrowth = 4;

// The 64 bits from bit position bit on (most significant first), zeros past the end.
uint64_t bits_at(const unsigned char *data, size_t size, uint64_t bit) {
  size_t byte = static_cast<size_t>(bit / 8);
  // The byte that holds bit, and the 64 bits after it.
  uint64_t first = byte < size ? data[byte] : 0;
  uint64_t rest = 0;
  for (size_t i = 1; i < 9; i++)
    rest = rest << 8 | (byte + i < size ? data[byte + i] : 0);
  unsigned shift = static_cast<unsigned>(bit % 8);
  return first << (56 + shift) | rest >> (8 - shift);
}

// Appends bits to a byte buffer, most significant first.
class BitWriter {
public:
  explicit BitWriter(std::vector<unsigned char> *out) : mOut(out), mFill(0) {}
  void Put(uint64_t value, unsigned count) {
    while (count > 0) {
      if (mFill == 0)
        mOut->push_back(0);
      unsigned room = 8 - mFill;
      unsigned take = count < room ? count : room;
      unsigned char piece =
          static_cast<unsigned char>((value >> (count - take)) & ((1u << take) - 1));
      mOut->back() = static_cast<unsigned char>(mOut->back() | piece << (room - take));
      mFill = (mFill + take) % 8;
      count -= take;
    }
  }
  // Appends the bits [from, to) of data.
  void Copy(const unsigned char *data, size_t size, uint64_t from, uint64_t to) {
    // Whole bytes when aligned, else 56 bits at a time.
    if (mFill == 0 && from % 8 == 0) {
      size_t first = static_cast<size_t>(from / 8), last = static_cast<size_t>(to / 8);
      mOut->insert(mOut->end(), data + first, data + last);
      from = static_cast<uint64_t>(last) * 8;
    }
    while (to - from >= 56) {
      Put(bits_at(data, size, from) >> 8, 56);
      from += 56;
    }
    if (to > from)
      Put(bits_at(data, size, from) >> (64 - (to - from)), static_cast<unsigned>(to - from));
  }

private:
  std::vector<unsigned char> *mOut;
  unsigned mFill; // bits used of the last byte, 0 when it is full or there is none
};

// Which bit shifts (bit 0..7 of the mask) a magic can start at so that its second and third
// bytes, as the stream is cut into bytes, are the index (second byte high); a quick filter before
// the full 48-bit compare that lets through about one position in 4,000 of other data.
struct MagicFilter {
  unsigned char shifts[1 << 16];
  MagicFilter() {
    memset(shifts, 0, sizeof(shifts));
    for (uint64_t magic : {kBlockMagic, kEndMagic}) {
      for (unsigned s = 0; s < 8; s++) {
        // Starting s bits into byte i, the magic's bits 8-s..23-s fill bytes i+1 and i+2.
        unsigned next = static_cast<unsigned>((magic >> (kMagicBits - 24 + s)) & 0xFFFF);
        shifts[next] = static_cast<unsigned char>(shifts[next] | 1u << s);
      }
    }
  }
};

const MagicFilter kFilter;

void combine(uint32_t *combined, uint32_t crc) {
  *combined = (*combined << 1 | *combined >> 31) ^ crc;
}

// The sink that drops the first skip bytes.
int write_after(Bz2Sink *sink, const unsigned char *data, size_t length, uint64_t *skip) {
  if (*skip >= length) {
    *skip -= length;
    return kResultOk;
  }
  data += *skip;
  length -= static_cast<size_t>(*skip);
  *skip = 0;
  return sink->Write(data, length);
}

} // namespace

uint32_t bz2_combined_crc(const std::vector<Bz2Block> &blocks) {
  uint32_t combined = 0;
  for (const Bz2Block &b : blocks)
    combine(&combined, b.crc);
  return combined;
}

int bz2_decode(const unsigned char *data, size_t size, Bz2Sink *sink, uint64_t skip) {
  if (size == 0)
    return kResultBadData;
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
    return kResultBadData;
  // libbz2 counts its input in unsigned ints: a larger stream is handed over in parts.
  const unsigned char *next = data;
  size_t left = size;
  std::vector<unsigned char> out(kChunkSize);
  int rv = kResultOk;
  for (;;) {
    if (strm.avail_in == 0 && left > 0) {
      size_t part = left < UINT32_MAX ? left : UINT32_MAX;
      strm.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(next));
      strm.avail_in = static_cast<unsigned>(part);
      next += part;
      left -= part;
    }
    strm.next_out = reinterpret_cast<char *>(out.data());
    strm.avail_out = static_cast<unsigned>(out.size());
    int ret = BZ2_bzDecompress(&strm);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      rv = ret == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;
      break;
    }
    size_t made = out.size() - strm.avail_out;
    if (made > 0) {
      rv = write_after(sink, out.data(), made, &skip);
      if (rv != kResultOk)
        break;
    }
    if (ret == BZ_STREAM_END)
      break;
    // Every byte handed over and no progress: the stream ends before its end marker.
    if (strm.avail_in == 0 && left == 0 && made == 0) {
      rv = kResultBadData;
      break;
    }
  }
  BZ2_bzDecompressEnd(&strm);
  return rv;
}

int bz2_stream_level(const unsigned char *data, size_t size) {
  if (size < kHeaderBits / 8 || memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9')
    return 0;
  return data[3] - '0';
}

size_t bz2_held_block_room(int level) {
  return kMaxBlockGrowth * static_cast<size_t>(level) * kLevelBlockSize;
}

bool bz2_find_blocks(const unsigned char *data, size_t size, std::vector<Bz2Block> *blocks,
                     uint32_t *streamCrc) {
  blocks->clear();
  *streamCrc = 0;
  if (size < 4 + (kMagicBits + kCrcBits) / 8 || bz2_stream_level(data, size) == 0)
    return false;
  const uint64_t totalBits = static_cast<uint64_t>(size) * 8;
  bool ended = false;
  uint64_t endAt = 0;
  // Every bit position where a whole magic fits; bytes i+1 and i+2 filter the shifts of byte i
  // (a magic that starts in one of the last two bytes does not fit).
  for (size_t i = kHeaderBits / 8; i + 2 < size; i++) {
    unsigned shifts = kFilter.shifts[data[i + 1] << 8 | data[i + 2]];
    if (!shifts)
      continue;
    for (unsigned s = 0; s < 8; s++) {
      if (!(shifts & 1u << s))
        continue;
      uint64_t at = static_cast<uint64_t>(i) * 8 + s;
      if (totalBits - at < kMagicBits)
        continue;
      uint64_t word = bits_at(data, size, at) >> (64 - kMagicBits) & kMagicMask;
      if (word != kBlockMagic && word != kEndMagic)
        continue;
      // A magic after the end marker, two end markers, or a first magic not right after the
      // header: the layout is not what a compressor writes.
      if (ended || (blocks->empty() && at != kHeaderBits && word == kBlockMagic) ||
          (blocks->empty() && word == kEndMagic && at != kHeaderBits)) {
        blocks->clear();
        return false;
      }
      if (!blocks->empty())
        blocks->back().bitEnd = at;
      if (word == kEndMagic) {
        ended = true;
        endAt = at;
        continue;
      }
      if (totalBits - at < kMagicBits + kCrcBits) {
        blocks->clear();
        return false;
      }
      uint32_t crc = static_cast<uint32_t>(bits_at(data, size, at + kMagicBits) >> 32);
      blocks->push_back(Bz2Block{at, at, crc});
    }
  }
  // The end marker and its CRC, padded to a byte, end the data.
  if (!ended || totalBits - endAt < kMagicBits + kCrcBits ||
      (endAt + kMagicBits + kCrcBits + 7) / 8 != size) {
    blocks->clear();
    return false;
  }
  *streamCrc = static_cast<uint32_t>(bits_at(data, size, endAt + kMagicBits) >> 32);
  return true;
}

namespace {

// Memory mapped apart from the C library's heap, for the rooms of the threads that decode: it goes
// back to the system when it is unmapped, where the heap would keep what the threads touched
// resident (and unused) after the item is decoded. Gives null without memory.
void *map_room(size_t size) {
  void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void unmap_room(void *data, size_t size) {
  if (data)
    munmap(data, size);
}

// A block's decoded bytes: room that is not cleared first, so that only what is decoded into it is
// touched, and that is handed from block to block instead of being allocated for each.
class BlockBytes {
public:
  BlockBytes() : mData(nullptr), mSize(0), mCapacity(0) {}
  ~BlockBytes() { unmap_room(mData, mCapacity); }
  BlockBytes(BlockBytes &&other) noexcept : BlockBytes() { Swap(&other); }
  BlockBytes &operator=(BlockBytes &&other) noexcept {
    Swap(&other);
    return *this;
  }
  BlockBytes(const BlockBytes &) = delete;
  BlockBytes &operator=(const BlockBytes &) = delete;

  // Room for capacity bytes, the first Size() kept. Gives false, the buffer unchanged, without
  // memory.
  bool Reserve(size_t capacity) {
    if (capacity <= mCapacity)
      return true;
    void *grown = mData ? mremap(mData, mCapacity, capacity, MREMAP_MAYMOVE) : map_room(capacity);
    if (!grown || grown == MAP_FAILED)
      return false;
    mData = static_cast<unsigned char *>(grown);
    mCapacity = capacity;
    return true;
  }
  void Swap(BlockBytes *other) {
    std::swap(mData, other->mData);
    std::swap(mSize, other->mSize);
    std::swap(mCapacity, other->mCapacity);
  }
  // Frees the room.
  void Release() { BlockBytes().Swap(this); }
  unsigned char *Data() const { return mData; }
  size_t Size() const { return mSize; }
  void SetSize(size_t size) { mSize = size; }
  size_t Capacity() const { return mCapacity; }

private:
  unsigned char *mData;
  size_t mSize;
  size_t mCapacity;
};

// What a block held in memory gives when it grows past its bound: its decoding stops there and
// goes on, straight into the sink, when its turn to be written comes.
constexpr int kOversized = -1;

// The memory one thread's decompressors take, kept from block to block: libbz2 allocates its
// state and its tables of the level's block size for every stream and frees them at its end, and
// each thread decodes a stream per block. The tables are touched only as far as a block fills
// them, so keeping them where they were keeps a thread's memory to its largest block. A
// decompressor kept for a block too large to hold is ended on the writing thread, hence the lock.
class DecoderRoom {
public:
  DecoderRoom() = default;
  ~DecoderRoom() {
    for (Slot &slot : mSlots)
      unmap_room(slot.data, slot.size);
  }
  DecoderRoom(const DecoderRoom &) = delete;
  DecoderRoom &operator=(const DecoderRoom &) = delete;

  // Sets strm up to take its memory here.
  void Serve(bz_stream *strm) {
    strm->bzalloc = Alloc;
    strm->bzfree = Free;
    strm->opaque = this;
  }

private:
  static void *Alloc(void *opaque, int items, int size) {
    DecoderRoom *room = static_cast<DecoderRoom *>(opaque);
    if (items < 0 || size < 0)
      return nullptr;
    size_t want = static_cast<size_t>(items) * static_cast<size_t>(size);
    std::lock_guard<std::mutex> hold(room->mLock);
    Slot *free = nullptr;
    for (Slot &slot : room->mSlots) {
      if (slot.used)
        continue;
      if (slot.size >= want) {
        slot.used = true;
        return slot.data;
      }
      free = free ? free : &slot;
    }
    // Every slot in use (a decompressor kept for its block besides this one): not kept.
    if (!free)
      return malloc(want);
    // Too small for this table: mapped again at its size (what it held is of no use).
    unmap_room(free->data, free->size);
    *free = Slot{};
    void *data = want > 0 ? map_room(want) : nullptr;
    if (!data)
      return nullptr;
    *free = Slot{data, want, true};
    return data;
  }
  static void Free(void *opaque, void *data) {
    DecoderRoom *room = static_cast<DecoderRoom *>(opaque);
    std::lock_guard<std::mutex> hold(room->mLock);
    for (Slot &slot : room->mSlots)
      if (slot.data == data && slot.used) {
        slot.used = false;
        return;
      }
    free(data);
  }

  // A decompressor takes its state and one table (two in libbz2's small mode, not used here).
  struct Slot {
    void *data = nullptr;
    size_t size = 0;
    bool used = false;
  };
  Slot mSlots[3];
  std::mutex mLock;
};

// One block decoded as a stream of its own: the header, the block's bits, and an end marker
// whose combined CRC is the block's CRC, so that libbz2 checks the block against it.
class BlockDecoder {
public:
  BlockDecoder(const unsigned char *data, size_t size, const Bz2Block &block, DecoderRoom *room)
      : mLevelSize(static_cast<size_t>(data[3] - '0') * kLevelBlockSize), mStarted(false) {
    mWrapped.reserve(static_cast<size_t>((block.bitEnd - block.bitStart) / 8) + 16);
    mWrapped.insert(mWrapped.end(), data, data + 4);
    BitWriter w(&mWrapped);
    w.Copy(data, size, block.bitStart, block.bitEnd);
    w.Put(kEndMagic, kMagicBits);
    w.Put(block.crc, kCrcBits);
    memset(&mStrm, 0, sizeof(mStrm));
    room->Serve(&mStrm);
    mStarted = BZ2_bzDecompressInit(&mStrm, 0, 0) == BZ_OK;
    mStrm.next_in = reinterpret_cast<char *>(mWrapped.data());
    mStrm.avail_in = static_cast<unsigned>(mWrapped.size());
  }
  ~BlockDecoder() {
    if (mStarted)
      BZ2_bzDecompressEnd(&mStrm);
  }
  BlockDecoder(const BlockDecoder &) = delete;
  BlockDecoder &operator=(const BlockDecoder &) = delete;

  // Decodes into *out (its bytes replaced, its room kept). Gives 0 with the block's bytes;
  // kOversized when they pass kMaxBlockGrowth times the level's size, *out holding the first of
  // them and the rest left for Drain; 8 when the block does not decode to exactly its bits; 1
  // without memory.
  int Fill(BlockBytes *out) {
    out->SetSize(0);
    if (!out->Reserve(mLevelSize + 1024))
      return kResultNoMemory;
    size_t used = 0;
    int rv;
    for (;;) {
      // The run-length steps can make a block far larger than its level's size.
      if (used == out->Capacity()) {
        if (out->Capacity() > kMaxBlockGrowth * mLevelSize) {
          rv = kOversized;
          break;
        }
        if (!out->Reserve(out->Capacity() * 2)) {
          rv = kResultNoMemory;
          break;
        }
      }
      size_t made;
      rv = Step(out->Data() + used, out->Capacity() - used, &made);
      used += made;
      if (rv != kResultOk || Ended())
        break;
    }
    out->SetSize(rv == kResultOk || rv == kOversized ? used : 0);
    return rv;
  }

  // Decodes the rest into sink in pieces, *written counting them. Gives 0; 8 or 1 as Fill; a
  // failed Write's code with *sinkFailed set.
  int Drain(Bz2Sink *sink, uint64_t *written, bool *sinkFailed) {
    std::vector<unsigned char> piece(kChunkSize);
    while (!Ended()) {
      size_t made;
      int rv = Step(piece.data(), piece.size(), &made);
      if (rv != kResultOk)
        return rv;
      if (made > 0) {
        *written += made;
        rv = sink->Write(piece.data(), made);
        if (rv != kResultOk) {
          *sinkFailed = true;
          return rv;
        }
      }
    }
    return kResultOk;
  }

private:
  bool Ended() const { return mEnded; }

  // One call of the decompressor into [to, to + room). Gives 0, 8 or 1.
  int Step(unsigned char *to, size_t room, size_t *made) {
    *made = 0;
    if (!mStarted)
      return kResultBadData;
    mStrm.next_out = reinterpret_cast<char *>(to);
    mStrm.avail_out = static_cast<unsigned>(room);
    int ret = BZ2_bzDecompress(&mStrm);
    *made = room - mStrm.avail_out;
    if (ret == BZ_STREAM_END) {
      mEnded = true;
      // The block ended where the next magic was found, not before.
      return mStrm.avail_in == 0 ? kResultOk : kResultBadData;
    }
    if (ret != BZ_OK)
      return ret == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;
    if (mStrm.avail_in == 0 && *made == 0)
      return kResultBadData;
    return kResultOk;
  }

  std::vector<unsigned char> mWrapped;
  size_t mLevelSize;
  bz_stream mStrm;
  bool mStarted; // mStrm set up (and to be ended)
  bool mEnded = false;
};

// The blocks of one stream shared by the threads that decode them and the calling thread,
// which also writes them out in order.
class BlockQueue {
public:
  BlockQueue(const unsigned char *data, size_t size, const std::vector<Bz2Block> &blocks,
             size_t maxAhead)
      : mData(data), mSize(size), mBlocks(blocks), mResults(blocks.size()),
        mDone(blocks.size(), false), mRest(blocks.size()), mMaxAhead(maxAhead), mNext(0),
        mWritten(0), mStop(false) {}

  // Decodes blocks until none is left or the decoding stops, with room's memory (the thread's
  // own). Any thread.
  void Work(DecoderRoom *room) {
    std::unique_lock<std::mutex> hold(mLock);
    mWorkers++;
    for (;;) {
      // Wait while the blocks ahead of the writer fill their share.
      while (!mStop && mNext < mBlocks.size() && mNext - mWritten >= mMaxAhead)
        mRoom.wait(hold);
      if (mStop || mNext >= mBlocks.size())
        return;
      if (!TakeAndDecode(&hold, room))
        return;
    }
  }

  // Decodes blocks too, with room's memory, and writes every decoded block in order to sink.
  // Gives 0; the code of a failed Write; or 8 when a block failed, with *written the bytes
  // written before it and *inDoubt set (a Write's own code, 8 too, leaves it unset: the sink has
  // had enough).
  int WriteAll(Bz2Sink *sink, DecoderRoom *room, uint64_t *written, bool *inDoubt) {
    std::unique_lock<std::mutex> hold(mLock);
    int rv = kResultOk;
    while (mWritten < mBlocks.size()) {
      // The blocks before a failed one still go out; nothing from it on.
      if (mFailed && mWritten >= mFailedAt) {
        rv = kResultBadData;
        *inDoubt = true;
        break;
      }
      if (mDone[mWritten]) {
        BlockBytes bytes(std::move(mResults[mWritten]));
        std::unique_ptr<BlockDecoder> rest = std::move(mRest[mWritten]);
        hold.unlock();
        bool sinkFailed = true;
        rv = bytes.Size() == 0 ? kResultOk : sink->Write(bytes.Data(), bytes.Size());
        *written += bytes.Size();
        if (rv == kResultOk && rest) {
          // Too large to be held: the rest goes straight into the sink.
          bytes.Release();
          sinkFailed = false;
          rv = rest->Drain(sink, written, &sinkFailed);
        }
        hold.lock();
        // Its room goes to the next block decoded.
        if (bytes.Capacity() > 0)
          mSpare.push_back(std::move(bytes));
        mWritten++;
        // Room for one more block ahead: one decoding thread is enough to take it.
        mRoom.notify_one();
        if (rv != kResultOk && !sinkFailed) {
          // The block failed where it was written: the plain decoder goes on from there.
          mStop = true;
          rv = kResultBadData;
          *inDoubt = true;
          break;
        }
        if (rv != kResultOk)
          break;
        continue;
      }
      // Take a block of its own when one is free and no other thread decodes yet (none could be
      // started, or the first is still starting), else wait for the next one in order. A
      // writer busy with a block of its own would hold up the blocks done meanwhile, and with
      // them every thread waiting for room ahead.
      if (!mStop && mWorkers == 0 && mNext < mBlocks.size() && mNext - mWritten < mMaxAhead) {
        TakeAndDecode(&hold, room);
        continue;
      }
      mChanged.wait(hold);
    }
    mStop = true;
    mRoom.notify_all();
    return rv;
  }

private:
  // Takes block mNext and decodes it unlocked. Gives false when it failed.
  bool TakeAndDecode(std::unique_lock<std::mutex> *hold, DecoderRoom *room) {
    size_t index = mNext++;
    BlockBytes bytes;
    if (!mSpare.empty()) {
      bytes = std::move(mSpare.back());
      mSpare.pop_back();
    }
    hold->unlock();
    std::unique_ptr<BlockDecoder> decoder(new BlockDecoder(mData, mSize, mBlocks[index], room));
    int rv = decoder->Fill(&bytes);
    hold->lock();
    mResults[index] = std::move(bytes);
    mDone[index] = true;
    if (rv == kOversized) {
      mRest[index] = std::move(decoder);
      rv = kResultOk;
    }
    if (rv != kResultOk) {
      if (!mFailed || index < mFailedAt)
        mFailedAt = index;
      mFailed = true;
      mStop = true;
      mRoom.notify_all();
    }
    // Only the writing thread waits for a block to be done.
    mChanged.notify_one();
    return rv == kResultOk;
  }

  const unsigned char *mData;
  size_t mSize;
  const std::vector<Bz2Block> &mBlocks;
  std::vector<BlockBytes> mResults; // decoded, not yet written
  std::vector<BlockBytes> mSpare;   // room of blocks written, for the next ones
  std::vector<bool> mDone;          // decoded (or failed)
  // Of a block too large to hold: its decoding, to go on into the sink when it is written.
  std::vector<std::unique_ptr<BlockDecoder>> mRest;
  size_t mMaxAhead;
  size_t mNext;          // the first block no thread has taken
  size_t mWritten;       // the first block not yet written
  bool mStop;            // no thread takes another block
  unsigned mWorkers = 0; // threads other than the writer that have begun to decode
  bool mFailed = false;  // a block did not decode
  size_t mFailedAt = 0;  // the first such block, when mFailed
  std::mutex mLock;
  std::condition_variable mChanged; // a block done, for the writing thread
  std::condition_variable mRoom;    // room ahead or a stop, for the decoding threads
};

// What a thread that decodes is given.
struct Worker {
  BlockQueue *queue;
  DecoderRoom *room;
};

void *work_thread(void *worker) {
  Worker *w = static_cast<Worker *>(worker);
  w->queue->Work(w->room);
  return nullptr;
}

} // namespace

int bz2_decode_parallel(const unsigned char *data, size_t size, unsigned threads, Bz2Sink *sink,
                        size_t maxAhead) {
  std::vector<Bz2Block> blocks;
  uint32_t streamCrc;
  // One block, or a layout in doubt: nothing to share out.
  if (threads < 2 || !bz2_find_blocks(data, size, &blocks, &streamCrc) || blocks.size() < 2 ||
      bz2_combined_crc(blocks) != streamCrc)
    return bz2_decode(data, size, sink);
  // As few threads as decode the blocks in the fewest rounds: 21 blocks take two rounds on 15
  // threads as on 11, and each thread holds a decompressor and a block.
  size_t rounds = (blocks.size() + threads - 1) / threads;
  threads = static_cast<unsigned>((blocks.size() + rounds - 1) / rounds);
  // The rooms outlive the queue, whose decompressors kept for large blocks take from them.
  std::vector<DecoderRoom> rooms(threads + 1);
  BlockQueue queue(data, size, blocks, maxAhead ? maxAhead : threads);
  // The calling thread writes (rooms[0] for what it decodes itself) and starts the threads that
  // decode, one after another: a chain of threads each starting the next left the last to start
  // some 5 ms after the first, each waiting to be scheduled before it could start another.
  std::vector<Worker> workers(threads + 1);
  std::vector<pthread_t> started;
  for (unsigned i = 1; i <= threads; i++) {
    pthread_t thread;
    workers[i] = Worker{&queue, &rooms[i]};
    if (pthread_create(&thread, nullptr, work_thread, &workers[i]) != 0)
      break; // fewer threads; the calling thread decodes what none takes
    started.push_back(thread);
  }
  uint64_t written = 0;
  bool inDoubt = false;
  int rv = queue.WriteAll(sink, &rooms[0], &written, &inDoubt);
  for (pthread_t thread : started)
    pthread_join(thread, nullptr);
  // A block in doubt: the plain decoder from the start, past what is written already, has the
  // last word on what the stream holds.
  if (inDoubt)
    return bz2_decode(data, size, sink, written);
  return rv;
}
