// A file read from its start to its end in windows on a thread of its own, each window's CRC
// taken there, so that the thread that uses the windows goes on while the next one is read and
// summed. Two windows: the one in use and the one being read.
#ifndef PARVEK_UPDATER_SOURCEAHEAD_H
#define PARVEK_UPDATER_SOURCEAHEAD_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <vector>

#include "workerthreads.h"

class SourceAhead {
public:
  // fd is read with pread, length bytes from offset 0, windowSize at a time.
  SourceAhead(int fd, uint64_t length, size_t windowSize);
  ~SourceAhead();
  SourceAhead(const SourceAhead &) = delete;
  SourceAhead &operator=(const SourceAhead &) = delete;

  // Gives back the window taken before and takes the next one: *data, *have and *at (its
  // offset); *have is 0 past the end. Gives 0; 6 when the file cannot be read; 8 when it ends
  // before length (both also for every later call). Without a thread of its own (none could be
  // started) the window is read here.
  int Next(const unsigned char **data, size_t *have, uint64_t *at);
  // The CRC of every byte read so far (all of them once Next gave *have 0).
  uint32_t Crc();

private:
  struct Window {
    std::vector<unsigned char> bytes;
    uint64_t at = 0;
    size_t have = 0;
    int result = 0;
  };

  static void *Run(void *self);
  // Reads and sums the next window of the file into w; without the lock.
  void Fill(Window *w, uint64_t at);

  const int mFd;
  const uint64_t mLength;
  Window mWindows[2];
  pthread_mutex_t mLock;
  pthread_cond_t mChanged;
  WorkerThreads mThread;
  bool mStarted;
  bool mStop;
  bool mDone;       // the reader has ended: it failed, or read to the end, or was stopped
  uint64_t mFilled; // windows read; window k is read into mWindows[k % 2]
  uint64_t mTaken;  // windows taken by Next; the one in use is the last of them
  uint64_t mReadTo; // the reader's next offset
  uint32_t mCrc;    // of the bytes up to mReadTo
  int mFailed;      // the first failure, given for every later window
};

#endif
