/*
 * Compares the bytes an update is about to write with the size and hash the release lists for
 * their path, and turns the outcome into a result code and a log line. Load fills the hashes,
 * Judge or JudgeStream give a judgement without logging it, and Tell reports it. JudgeStream runs
 * the producer on the calling thread and the hashing on a second one, joined by a pipe. Both
 * judging methods only read the loaded hashes, so Load and Clear must not run at the same time as
 * them.
 */
#include "resultcheck.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "archivereader.h"
#include "common.h"
#include "memorybudget.h"
#include "workerthreads.h"

ResultCheck gResultCheck;

namespace {

// The reading end of a stream being judged, hashed on a thread of its own.
struct StreamHash {
  int fd = -1;
  ReleaseHasher hasher;
  bool failed = false;
};

// What the hashing reads at a time.
const size_t kHashPiece = size_t(1) << 18;

void *hash_stream(void *closure) {
  StreamHash *stream = static_cast<StreamHash *>(closure);
  std::vector<unsigned char> piece(kHashPiece);
  for (;;) {
    ssize_t got = read(stream->fd, piece.data(), piece.size());
    // A signal can interrupt the read before any byte arrives; that is neither the end nor a
    // failure.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      stream->failed = true;
    if (got <= 0)
      return nullptr;
    stream->hasher.Update(piece.data(), size_t(got));
  }
}

ResultJudgement judgement(ResultJudgement::Verdict verdict, int result = kResultOk) {
  ResultJudgement judged;
  judged.verdict = verdict;
  judged.result = result;
  return judged;
}

} // namespace

int ResultCheck::Load(ArchiveReader *reader) {
  Clear();
  std::string why;
  int rc = read_release_hashes(reader, &mHashes, &mActive, &why);
  if (rc != kResultOk) {
    LogPrintf("release hashes: %s\n", why.c_str());
    // The call can set mActive for an item that is present but damaged; without this reset Judge
    // would go on to refuse files against hashes that were never accepted.
    Clear();
  }
  return rc;
}

void ResultCheck::Clear() {
  mHashes = ReleaseHashes();
  mActive = false;
}

ResultJudgement ResultCheck::Judge(const char *path, const unsigned char *data,
                                   size_t length) const {
  if (!mActive)
    return judgement(ResultJudgement::kReleased);
  const ReleaseFile *file = mHashes.Find(path);
  if (!file)
    return judgement(ResultJudgement::kNotReleased);
  return judgement(release_file_matches(*file, data, length) ? ResultJudgement::kReleased
                                                             : ResultJudgement::kOtherBytes);
}

ResultJudgement ResultCheck::JudgeStream(const char *path, const std::function<int(int fd)> &make,
                                         MemoryBudget *budget, size_t room) const {
  if (!mActive)
    return judgement(ResultJudgement::kReleased);
  const ReleaseFile *file = mHashes.Find(path);
  if (!file)
    return judgement(ResultJudgement::kNotReleased);
  BudgetRoom held(budget, room + kHashPiece);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return judgement(ResultJudgement::kNotMade, kResultCannotWrite);
  // Larger pieces per turn of the two threads; the default size works as well.
  (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  StreamHash stream;
  stream.fd = ends[0];
  int made = kResultCannotWrite;
  {
    // Until this block ends, hasher and failed belong to the reader thread; the join at its end is
    // what lets the code below read them without a lock.
    WorkerThreads reader;
    if (reader.Start(hash_stream, &stream))
      made = make(ends[1]);
    // The end of the stream lets the reader finish; the reader is joined here.
    close(ends[1]);
  }
  close(ends[0]);
  // A read error leaves a hash of only part of the bytes; reported here, it is not mistaken for
  // kOtherBytes. A failure of make itself keeps its own code.
  if (made == kResultOk && stream.failed)
    made = kResultCannotRead;
  if (made != kResultOk)
    return judgement(ResultJudgement::kNotMade, made);
  unsigned char hash[kReleaseHashSize];
  stream.hasher.Final(hash);
  bool same =
      stream.hasher.Length() == file->size && memcmp(hash, file->hash, kReleaseHashSize) == 0;
  return judgement(same ? ResultJudgement::kReleased : ResultJudgement::kOtherBytes);
}

int ResultCheck::Tell(const char *path, const ResultJudgement &judged) {
  switch (judged.verdict) {
  case ResultJudgement::kOtherBytes:
    LogPrintf("release hashes: %s: other bytes than the release's\n", path);
    return kResultBadData;
  case ResultJudgement::kNotReleased:
    LogPrintf("release hashes: %s: not a file of the release\n", path);
    return kResultBadData;
  case ResultJudgement::kNotMade:
    LogPrintf("release hashes: %s: cannot be checked (result %d)\n", path, judged.result);
    return judged.result;
  case ResultJudgement::kUnjudged:
  case ResultJudgement::kReleased:
    break;
  }
  return kResultOk;
}
