#include "writebehind.h"

#include "common.h"
#include "fileutils.h"

#include <fcntl.h>

namespace {

// The runs one piece holds at most: the extra block's pieces may each go to an offset of
// their own, and a piece of many short runs is handed over as if full.
const size_t kMaxRuns = 256;

} // namespace

WriteBehind::WriteBehind(int fd, size_t pieceSize, size_t pieces, bool writeBack)
    : mFd(fd), mWriteBack(writeBack), mPieces(pieces < 1 ? 1 : pieces), mStarted(false),
      mStop(false), mFilled(0), mWritten(0), mFailed(kResultOk), mFailedSeen(kResultOk) {
  for (Piece &p : mPieces) {
    p.bytes.resize(pieceSize < 1 ? 1 : pieceSize);
    p.runs.reserve(kMaxRuns);
  }
  mCurrent = &mPieces[0];
  pthread_mutex_init(&mLock, nullptr);
  pthread_cond_init(&mChanged, nullptr);
  mStarted = mThread.Start(Work, this);
}

WriteBehind::~WriteBehind() {
  pthread_mutex_lock(&mLock);
  mStop = true;
  pthread_cond_broadcast(&mChanged);
  pthread_mutex_unlock(&mLock);
  mThread.Join();
  pthread_cond_destroy(&mChanged);
  pthread_mutex_destroy(&mLock);
}

int WriteBehind::Write(const Piece &p) {
  for (const Run &run : p.runs) {
    if (run.length == 0)
      continue;
    if (!pwrite_all(mFd, p.bytes.data() + run.at, run.length, run.offset))
      return kResultCannotWrite;
    // Only a start: the file is flushed before the update goes on, and a failure is told there.
    if (mWriteBack)
      (void)sync_file_range(mFd, static_cast<off_t>(run.offset), static_cast<off_t>(run.length),
                            SYNC_FILE_RANGE_WRITE);
  }
  return kResultOk;
}

void *WriteBehind::Work(void *self) {
  WriteBehind *me = static_cast<WriteBehind *>(self);
  pthread_mutex_lock(&me->mLock);
  for (;;) {
    while (!me->mStop && me->mWritten == me->mFilled)
      pthread_cond_wait(&me->mChanged, &me->mLock);
    // Every piece handed over is written before the thread ends.
    if (me->mWritten == me->mFilled)
      break;
    const Piece &p = me->mPieces[me->mWritten % me->mPieces.size()];
    const bool failed = me->mFailed != kResultOk;
    // Written without the lock: the filling thread uses only other pieces meanwhile.
    pthread_mutex_unlock(&me->mLock);
    int rv = failed ? kResultOk : me->Write(p);
    pthread_mutex_lock(&me->mLock);
    if (rv != kResultOk)
      me->mFailed = rv;
    me->mWritten++;
    pthread_cond_broadcast(&me->mChanged);
  }
  pthread_mutex_unlock(&me->mLock);
  return nullptr;
}

void WriteBehind::HandOver() {
  if (mCurrent->runs.empty())
    return;
  if (!mStarted) {
    if (mFailedSeen == kResultOk)
      mFailedSeen = Write(*mCurrent);
  } else {
    pthread_mutex_lock(&mLock);
    mFilled++;
    pthread_cond_broadcast(&mChanged);
    // The next piece's room held piece mFilled - size, which must be written first.
    while (mWritten + mPieces.size() <= mFilled)
      pthread_cond_wait(&mChanged, &mLock);
    mFailedSeen = mFailed;
    pthread_mutex_unlock(&mLock);
    mCurrent = &mPieces[mFilled % mPieces.size()];
  }
  mCurrent->runs.clear();
  mCurrent->used = 0;
}

int WriteBehind::Room(uint64_t offset, unsigned char **to, size_t *room) {
  Piece *p = mCurrent;
  if (!p->runs.empty()) {
    Run &last = p->runs.back();
    const bool continues = last.offset + last.length == offset;
    if (p->used == p->bytes.size() || (!continues && p->runs.size() == kMaxRuns)) {
      HandOver();
      p = mCurrent;
    } else if (last.length == 0) {
      last.offset = offset; // nothing was put into the last room
    } else if (!continues) {
      p->runs.push_back(Run{offset, p->used, 0});
    }
  }
  if (mFailedSeen != kResultOk)
    return mFailedSeen;
  if (p->runs.empty())
    p->runs.push_back(Run{offset, 0, 0});
  *to = p->bytes.data() + p->used;
  *room = p->bytes.size() - p->used;
  return kResultOk;
}

void WriteBehind::Put(size_t made) {
  mCurrent->used += made;
  mCurrent->runs.back().length += made;
}

int WriteBehind::Finish() {
  HandOver();
  if (!mStarted)
    return mFailedSeen;
  pthread_mutex_lock(&mLock);
  while (mWritten < mFilled)
    pthread_cond_wait(&mChanged, &mLock);
  mFailedSeen = mFailed;
  pthread_mutex_unlock(&mLock);
  return mFailedSeen;
}
