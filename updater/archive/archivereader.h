// The update archive of the run and the extraction of its items into files.
#ifndef PARVEK_UPDATER_ARCHIVEREADER_H
#define PARVEK_UPDATER_ARCHIVEREADER_H

#include "kob_read.h"
#include "memorybudget.h"
#include "progressmeter.h"

#include <bzlib.h>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

// Where an extraction puts the decompressed bytes.
class ExtractSink {
public:
  virtual ~ExtractSink() {}
  // The room for the next bytes, into *out and *size (never 0). Gives 0, or the code to stop
  // the extraction with.
  virtual int Room(char **out, size_t *size) = 0;
  // The decompressor put made bytes (maybe none) at the start of the last room. Gives 0,
  // kExtractEnough when the sink wants no more (the extraction then gives 0), or the code to
  // stop the extraction with.
  virtual int Took(size_t made) = 0;
  // Takes length made bytes where the decoder over the cores holds them (valid during the call
  // only), instead of their being copied into the rooms first. Gives as Took. By default they
  // are copied into the rooms.
  virtual int Give(const char *data, size_t length);
  // What a stored byte read and a byte made cost, in the units of progressmeter.h.
  virtual uint64_t StoredCost() const { return kCostStoredByte; }
  virtual uint64_t MadeCost() const { return 0; }
  // Whether its room is new memory, touched first by what is put there (not a buffer used again).
  virtual bool FreshRoom() const { return false; }
};

// What a sink's Took gives when it has all it wants of an item.
constexpr int kExtractEnough = -1;

// The room a bzip2 decompressor takes for itself at the largest block size (its tables of a
// 900 kB block), taken from a grant before one is set up.
constexpr size_t kBzip2DecoderRoom = size_t(4) << 20;

// The same for a stream of the level its header gives, 1 to 9 (the tables hold 400,000 bytes a
// level); any other level is taken as 9.
size_t bz2_decoder_room(int level);

class ArchiveReader {
public:
  ArchiveReader() : mKobFile(nullptr) {}
  ~ArchiveReader() { Close(); }
  ArchiveReader(const ArchiveReader &) = delete;
  ArchiveReader &operator=(const ArchiveReader &) = delete;

  // Closes an archive opened before, then opens path. Gives 0, or 6 when it cannot be opened.
  int Open(const char *path);

  // Closes the archive; does nothing when closed.
  void Close();

  // Decompresses the item called name into a file created at dest with the item's permission
  // bits less the umask (an existing file is truncated and keeps its own mode). Gives 0; 6 when
  // the item is not in the archive (or nothing is open); 7 when dest cannot be created; else
  // the result of ExtractItemToStream. dest stays, maybe partly written, after a failure.
  int ExtractFile(const char *name, const char *dest);

  // Decompresses the item's bzip2 stream into fp. Gives 0; 6 when the stored bytes cannot be
  // read; 7 when a write fails; 8 when the stream is damaged, ends early, or is empty.
  int ExtractItemToStream(KobItem *item, FILE *fp);

  // Decompresses the item's bzip2 stream into *out (cleared first). Safe to call from several
  // threads at once while the archive stays open: the stored bytes are read under a lock, the
  // decompression runs without one. Gives 0; 6 when the stored bytes cannot be read; 1 without
  // memory, or when the item decompresses to more than limit bytes (*out is then empty); 8
  // when the stream is damaged, ends early, or is empty. With a grant, the room of the stored
  // bytes, of the decompressor and of the buffer is taken from it before each is allocated (1
  // when it is not to be had); on success *out holds its room (exactly its bytes) until it is
  // cleared, on failure nothing is held.
  int ExtractItemToMemory(KobItem *item, HeldBuffer *out, size_t limit,
                          MemoryGrant *grant = nullptr);

  // Decompresses the item's bzip2 stream into sink, reading the stored bytes piece by piece
  // (thread-safe as the above, and holding no more than a piece of them). Gives 0; 6 when the
  // stored bytes cannot be read; 8 when the stream is damaged or ends early; else the sink's
  // code. With a grant, the item is decoded over the cores when the grant gives the room
  // for its stored bytes, held whole, and for a decompressor and a decoded block on each
  // thread (as many threads as that room fits, and more than one). The grant is asked as
  // Reserve asks a budget, which may wait for other work: a thread holding a budget's spare
  // room passes none.
  int ExtractItemToSink(KobItem *item, ExtractSink *sink, MemoryGrant *grant = nullptr);

  // The same into the file open at fd, from its current position; thread-safe as the above.
  // Gives 0, 7 when a write fails, or the codes of ExtractItemToMemory; *overLimit (when given)
  // tells a 1 that was the limit and not the memory. The stored bytes are held whole.
  int ExtractItemToFd(KobItem *item, int fd, uint64_t limit, bool *overLimit = nullptr);
  // The same, the stored bytes read a piece at a time and decoded on one thread: for a caller
  // that holds the room of one decompressor and may ask for no more.
  int StreamItemToFd(KobItem *item, int fd);

  // The open archive, or null when closed.
  KobFile *File() const { return mKobFile; }

private:
  // The one decompression loop of every extraction: from strm (or, streamed, from the item's
  // stored bytes read here piece by piece) into sink, until the stream's end. Ends strm.
  // Gives 0; 6 when stored bytes cannot be read; 8 for a damaged stream or one that ends
  // early; 1 when the decompressor runs out of memory (8 when streamed); else the sink's code.
  int Decompress(bz_stream *strm, KobItem *item, bool streamed, ExtractSink *sink);

  // The item's stored bytes into *stored, under the lock. Gives 0, 6, or 8 for an item of
  // stored length 0.
  int ReadStored(KobItem *item, std::vector<char> *stored);

  // The level the header of the item's stream gives ("BZh" and a digit), read under the lock;
  // 9 when it cannot be read or is no such header (the decoding then fails on its own).
  int StreamLevel(KobItem *item);

  KobFile *mKobFile;    // null when closed
  std::mutex mReadLock; // the archive's stream is shared by the threads that extract
};

// Why extracting item (null when the archive has none of that name) gave rv, in words for the
// log: "no such item in the archive", "its bzip2 data is damaged" and so on.
const char *extract_problem(const KobItem *item, int rv);

// The one archive of the update run.
extern ArchiveReader gArchiveReader;

#endif
