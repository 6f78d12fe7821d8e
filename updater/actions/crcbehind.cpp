/*
 * Hands pieces one at a time to a worker thread through a single slot, mPiece, guarded by mLock.
 * Add fills the slot and returns, Run sums the piece and empties the slot, and both sides signal
 * through mChanged. The destructor joins the worker.
 */
#include "crcbehind.h"

#include "dfxpatch.h"

CrcBehind::CrcBehind() : mStarted(false), mStop(false), mPiece(nullptr), mLength(0), mCrc(0) {
  pthread_mutex_init(&mLock, nullptr);
  pthread_cond_init(&mChanged, nullptr);
  // Run locks the mutex at once, so the mutex and condition must be ready before the thread
  // starts.
  mStarted = pthread_create(&mThread, nullptr, Run, this) == 0;
}

CrcBehind::~CrcBehind() {
  if (mStarted) {
    pthread_mutex_lock(&mLock);
    mStop = true;
    pthread_cond_broadcast(&mChanged);
    pthread_mutex_unlock(&mLock);
    pthread_join(mThread, nullptr);
  }
  pthread_cond_destroy(&mChanged);
  pthread_mutex_destroy(&mLock);
}

void CrcBehind::WaitIdle() {
  while (mPiece)
    pthread_cond_wait(&mChanged, &mLock);
}

void CrcBehind::Add(const unsigned char *data, size_t length) {
  if (!mStarted) {
    mCrc = DFX_Crc32Continue(mCrc, data, length);
    return;
  }
  pthread_mutex_lock(&mLock);
  WaitIdle();
  mPiece = data;
  mLength = length;
  pthread_cond_broadcast(&mChanged);
  pthread_mutex_unlock(&mLock);
}

uint32_t CrcBehind::Sum() {
  if (!mStarted)
    return mCrc;
  pthread_mutex_lock(&mLock);
  WaitIdle();
  uint32_t crc = mCrc;
  pthread_mutex_unlock(&mLock);
  return crc;
}

void *CrcBehind::Run(void *self) {
  CrcBehind *me = static_cast<CrcBehind *>(self);
  pthread_mutex_lock(&me->mLock);
  for (;;) {
    while (!me->mPiece && !me->mStop)
      pthread_cond_wait(&me->mChanged, &me->mLock);
    // The slot decides, not the stop flag, so a piece given just before destruction is still
    // summed.
    if (!me->mPiece)
      break; // stopped with nothing left to sum
    const unsigned char *piece = me->mPiece;
    size_t length = me->mLength;
    uint32_t crc = me->mCrc;
    // The piece is summed without the lock: the caller waits for it before it gives another.
    pthread_mutex_unlock(&me->mLock);
    crc = DFX_Crc32Continue(crc, piece, length);
    pthread_mutex_lock(&me->mLock);
    me->mCrc = crc;
    // Emptied only after mCrc is stored, under the same lock, so once WaitIdle returns the sum is
    // complete.
    me->mPiece = nullptr;
    pthread_cond_broadcast(&me->mChanged);
  }
  pthread_mutex_unlock(&me->mLock);
  return nullptr;
}
