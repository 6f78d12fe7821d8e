// The update archive of the run and the extraction of its items into files.
#ifndef PARVEK_UPDATER_ARCHIVEREADER_H
#define PARVEK_UPDATER_ARCHIVEREADER_H

#include "kob_read.h"
#include "memorybudget.h"

#include <bzlib.h>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

// Where an extraction puts the decompressed bytes (archivereader.cpp).
class ExtractSink;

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

  // Decompresses the item's bzip2 stream into *out (replaced). Safe to call from several
  // threads at once while the archive stays open: the stored bytes are read under a lock, the
  // decompression runs without one. Gives 0; 6 when the stored bytes cannot be read; 1 without
  // memory, or when the item decompresses to more than limit bytes (*out is then empty); 8
  // when the stream is damaged, ends early, or is empty. With a grant, the buffer's room is
  // taken from it before the buffer grows (1 when it is not to be had); on success out->size()
  // bytes stay taken for the caller to give back, on failure nothing does.
  int ExtractItemToMemory(KobItem *item, std::vector<unsigned char> *out, size_t limit,
                          MemoryGrant *grant = nullptr);

  // The same into the file open at fd, from its current position; thread-safe as the above.
  // Gives 0, 7 when a write fails, or the codes of ExtractItemToMemory.
  int ExtractItemToFd(KobItem *item, int fd, uint64_t limit);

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

  KobFile *mKobFile;    // null when closed
  std::mutex mReadLock; // the archive's stream is shared by the threads that extract
};

// The one archive of the update run.
extern ArchiveReader gArchiveReader;

#endif
