// The update archive of the run and the extraction of its items into files.
#ifndef PARVEK_UPDATER_ARCHIVEREADER_H
#define PARVEK_UPDATER_ARCHIVEREADER_H

#include "kob_read.h"

#include <cstdio>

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

  // The open archive, or null when closed.
  KobFile *File() const { return mKobFile; }

private:
  KobFile *mKobFile; // null when closed
};

// The one archive of the update run.
extern ArchiveReader gArchiveReader;

#endif
