// A file written in pieces on a thread of its own, so that the thread that makes the bytes
// fills one piece while those before it are written. A piece holds runs of bytes, each for an
// offset of its own; the pieces are written in the order they were filled.
#ifndef PARVEK_UPDATER_WRITEBEHIND_H
#define PARVEK_UPDATER_WRITEBEHIND_H

#include "workerthreads.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <vector>

class WriteBehind {
public:
  // fd is written with pwrite, pieceSize bytes a piece, at most pieces of them filled or being
  // written at a time. With writeBack, the system is asked to start writing each run out once
  // it is written, so that a flush that follows has less left to wait for.
  WriteBehind(int fd, size_t pieceSize, size_t pieces, bool writeBack);
  // Waits for the pieces handed over; what is not handed over is not written.
  ~WriteBehind();
  WriteBehind(const WriteBehind &) = delete;
  WriteBehind &operator=(const WriteBehind &) = delete;

  // The room for the bytes at offset on (*to, *room; never 0), in the piece being filled: after
  // its last run when offset continues it, else in a run of its own. A full piece is handed
  // over first, and the next one taken once it is free. Gives 0, or 7 once a failed write is
  // seen, at the latest when the piece after it is handed over (and for every later call). Without
  // a thread of its own (none could be started) a piece is written here when it is handed over.
  int Room(uint64_t offset, unsigned char **to, size_t *room);
  // Counts made bytes put at the start of the last room (at most its size).
  void Put(size_t made);
  // Hands the piece being filled over and waits until every piece is written. Gives 0, or 7
  // when a write failed.
  int Finish();

private:
  struct Run {
    uint64_t offset; // in the file
    size_t at;       // in the piece
    size_t length;
  };
  struct Piece {
    std::vector<unsigned char> bytes;
    std::vector<Run> runs;
    size_t used = 0;
  };

  static void *Work(void *self);
  // Writes the runs of p; without the lock. Gives 0 or 7.
  int Write(const Piece &p);
  // Hands the piece being filled over to the writer (or writes it here).
  void HandOver();

  const int mFd;
  const bool mWriteBack;
  std::vector<Piece> mPieces;
  pthread_mutex_t mLock;
  pthread_cond_t mChanged;
  WorkerThreads mThread;
  bool mStarted;
  bool mStop;
  uint64_t mFilled;  // pieces handed over; piece k is mPieces[k % size]
  uint64_t mWritten; // pieces written (or given up after a failure)
  int mFailed;       // the first failure, under the lock
  int mFailedSeen;   // mFailed as the filling thread saw it last
  Piece *mCurrent;   // the piece being filled, mPieces[mFilled % size]
};

#endif
