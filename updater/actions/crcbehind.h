// The CRC of a stream of pieces taken on a thread of its own, so that the thread that reads the
// pieces goes on while they are summed. One piece is summed at a time, in the order given; the
// caller keeps a piece unchanged until the next one is given or Sum is asked.
#ifndef PARVEK_UPDATER_CRCBEHIND_H
#define PARVEK_UPDATER_CRCBEHIND_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

class CrcBehind {
public:
  CrcBehind();
  ~CrcBehind();
  CrcBehind(const CrcBehind &) = delete;
  CrcBehind &operator=(const CrcBehind &) = delete;

  // Waits for the piece before, then has this one summed. Without a thread of its own (none
  // could be started) the piece is summed here.
  void Add(const unsigned char *data, size_t length);
  // Waits until every piece given is summed: the CRC of them all.
  uint32_t Sum();

private:
  static void *Run(void *self);
  // With mLock held: waits until no piece is waiting to be summed.
  void WaitIdle();

  pthread_mutex_t mLock;
  pthread_cond_t mChanged;
  pthread_t mThread;
  bool mStarted;
  bool mStop;
  const unsigned char *mPiece; // waiting to be summed, or being summed; null when none
  size_t mLength;
  uint32_t mCrc;
};

#endif
