/*
 * Reads a file ahead of its user, with a reader thread and the user passing two buffers back and
 * forth. The reader fills a window and adds it to the running CRC, then counts it in mFilled; Next
 * waits for that count, hands the window out and counts it in mTaken, which frees the other
 * buffer. Both counts, the CRC and the first failure are shared under mLock, and every change that
 * can end a wait is broadcast on mChanged.
 */
#include "sourceahead.h"

#include "common.h"
#include "dfxpatch.h"
#include "fileutils.h"

#include <cerrno>
#include <unistd.h>

SourceAhead::SourceAhead(int fd, uint64_t length, size_t windowSize)
    : mFd(fd), mLength(length), mStarted(false), mStop(false), mDone(false), mFilled(0), mTaken(0),
      mReadTo(0), mCrc(0), mFailed(kResultOk) {
  mWindows[0].bytes.resize(windowSize);
  mWindows[1].bytes.resize(windowSize);
  pthread_mutex_init(&mLock, nullptr);
  pthread_cond_init(&mChanged, nullptr);
  // Started last, since Run may use the windows, lock and condition at once.
  mStarted = mThread.Start(Run, this);
}

SourceAhead::~SourceAhead() {
  if (mStarted) {
    pthread_mutex_lock(&mLock);
    mStop = true;
    pthread_cond_broadcast(&mChanged);
    pthread_mutex_unlock(&mLock);
    // A read under way is finished first; only then may the lock and the windows go.
    mThread.Join();
  }
  pthread_cond_destroy(&mChanged);
  pthread_mutex_destroy(&mLock);
}

void SourceAhead::Fill(Window *w, uint64_t at) {
  uint64_t left = mLength - at;
  // With length 10 and windows of 4, the reads are 4, 4 and 2 bytes at 0, 4 and 8.
  size_t want = left < w->bytes.size() ? static_cast<size_t>(left) : w->bytes.size();
  ssize_t got = pread_all(mFd, w->bytes.data(), want, at);
  int result = got < 0                           ? kResultCannotRead
               : static_cast<size_t>(got) < want ? kResultBadData // shorter than it was
                                                 : kResultOk;
  w->at = at;
  w->have = result == kResultOk ? want : 0;
  w->result = result;
}

void *SourceAhead::Run(void *self) {
  SourceAhead *me = static_cast<SourceAhead *>(self);
  pthread_mutex_lock(&me->mLock);
  for (;;) {
    const uint64_t k = me->mFilled;
    // Window k's room held window k - 2, which is given back once window k - 1 is taken.
    while (!me->mStop && k >= 2 && me->mTaken < k)
      pthread_cond_wait(&me->mChanged, &me->mLock);
    if (me->mStop || me->mFailed != kResultOk || me->mReadTo >= me->mLength)
      break;
    Window *w = &me->mWindows[k % 2];
    uint64_t at = me->mReadTo;
    uint32_t crc = me->mCrc;
    // Read and summed without the lock: the other thread uses only the other window meanwhile.
    pthread_mutex_unlock(&me->mLock);
    me->Fill(w, at);
    if (w->result == kResultOk)
      crc = DFX_Crc32Continue(crc, w->bytes.data(), w->have);
    pthread_mutex_lock(&me->mLock);
    if (w->result == kResultOk) {
      me->mReadTo = at + w->have;
      me->mCrc = crc;
    } else {
      me->mFailed = w->result;
    }
    // A failed window is counted too, so Next gives out the good one before it first.
    me->mFilled = k + 1;
    pthread_cond_broadcast(&me->mChanged);
  }
  me->mDone = true;
  pthread_cond_broadcast(&me->mChanged);
  pthread_mutex_unlock(&me->mLock);
  return nullptr;
}

int SourceAhead::Next(const unsigned char **data, size_t *have, uint64_t *at) {
  Window *w = &mWindows[mTaken % 2];
  *data = w->bytes.data();
  *have = 0;
  *at = mLength;
  if (!mStarted) {
    if (mFailed != kResultOk || mReadTo >= mLength)
      return mFailed;
    Fill(w, mReadTo);
    if (w->result != kResultOk) {
      mFailed = w->result;
      return mFailed;
    }
    mCrc = DFX_Crc32Continue(mCrc, w->bytes.data(), w->have);
    mReadTo += w->have;
    mTaken++;
    *have = w->have;
    *at = w->at;
    return kResultOk;
  }
  pthread_mutex_lock(&mLock);
  while (mFilled <= mTaken && !mDone)
    pthread_cond_wait(&mChanged, &mLock);
  int result = mFailed;
  if (mFilled > mTaken) {
    // The window's own result counts here: mFailed may already tell of the window after it.
    result = w->result;
    if (result == kResultOk) {
      *have = w->have;
      *at = w->at;
    }
    // Taking window 1 makes this 2, which lets the reader overwrite window 0; pointers from the
    // call before are then stale.
    mTaken++;
    pthread_cond_broadcast(&mChanged);
  }
  pthread_mutex_unlock(&mLock);
  return result;
}

uint32_t SourceAhead::Crc() {
  pthread_mutex_lock(&mLock);
  uint32_t crc = mCrc;
  pthread_mutex_unlock(&mLock);
  return crc;
}
