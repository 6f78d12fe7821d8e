// Writing update archives (layout in kob_format.h): a header, the items' stored bytes back to
// back, then the index. Every item is stored as one bzip2 stream.
#ifndef PARVEK_TOOLS_KOB_WRITE_H
#define PARVEK_TOOLS_KOB_WRITE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "bytebuffer.h"

class KobArchiveWriter {
public:
  KobArchiveWriter() = default;
  // Abandons an archive that was not finished: the partial file is removed.
  ~KobArchiveWriter();
  KobArchiveWriter(const KobArchiveWriter &) = delete;
  KobArchiveWriter &operator=(const KobArchiveWriter &) = delete;

  // Creates (or truncates) the archive at `path`. Gives 0, kResultNoMemory or kResultCannotWrite.
  int Open(const char *path);
  // Appends an item whose stored bytes, one bzip2 stream, are given. Gives 0, kResultBadData
  // for an empty name or a name already used, kResultNoMemory, or kResultCannotWrite (also when
  // the archive would reach 2 GiB).
  int AddStored(const char *name, uint32_t mode, const uint8_t *stored, size_t length);
  // Compresses `length` bytes at level 9 and appends them as an item; results as AddStored.
  int AddData(const char *name, uint32_t mode, const uint8_t *data, size_t length);
  // Writes the index and the header and closes the file. Gives 0 or kResultCannotWrite.
  int Finish();
  // Bytes written so far (header and stored bytes).
  uint64_t Size() const { return mOffset; }

private:
  bool WriteAll(const void *bytes, size_t length);
  void Abandon();

  FILE *mStream = nullptr; // null when nothing is open
  char *mPath = nullptr;   // the archive being written, owned; null when nothing is open
  uint64_t mOffset = 0;    // where the next stored bytes go
  ByteBuffer mIndex;       // the index entries written so far
  std::unordered_set<std::string> mNames; // the names in mIndex
};

#endif
