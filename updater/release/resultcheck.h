// The check of what an update writes against the release's hashes (releasehashes.h): every file
// an add or a patch writes must have the size and hash of its line in "update.hashes". It is
// made in Prepare, on the bytes that Execute will write, before anything changes.
#ifndef PARVEK_UPDATER_RESULTCHECK_H
#define PARVEK_UPDATER_RESULTCHECK_H

#include <cstddef>
#include <functional>

#include "releasehashes.h"

class ArchiveReader;
class MemoryBudget;

// What the check found for one file an action is to write.
struct ResultJudgement {
  enum Verdict {
    kUnjudged,    // not judged: the action writes nothing, or Execute tells why it cannot
    kReleased,    // the release's bytes, or the archive carries no hashes
    kOtherBytes,  // not the bytes of the release's file
    kNotReleased, // the release has no file at the path
    kNotMade,     // the bytes could not be made to be judged (result)
  };
  Verdict verdict = kUnjudged;
  int result = 0; // for kNotMade: why
};

class ResultCheck {
public:
  // Reads the hashes of the archive open in reader, replacing those read before; without the
  // item nothing is checked. Gives 0, or the code of read_release_hashes after logging
  // "release hashes: ..." (nothing is checked then either).
  int Load(ArchiveReader *reader);
  // Forgets the hashes: nothing is checked until the next Load.
  void Clear();
  bool Active() const { return mActive; }

  // The judgement of length bytes that are to be written at path. Safe from several threads.
  ResultJudgement Judge(const char *path, const unsigned char *data, size_t length) const;
  // The same for bytes that make(fd) writes to fd, in any pieces, giving a result code: they
  // are hashed as they stream, never held whole. Without hashes, or without a line for path,
  // make is not called. With a budget, the room bytes that make works in and the piece the
  // hashing reads are taken from it (as BudgetRoom takes them) before either starts, and given
  // back at the end.
  ResultJudgement JudgeStream(const char *path, const std::function<int(int fd)> &make,
                              MemoryBudget *budget = nullptr, size_t room = 0) const;

  // Prepare's part, in manifest order: 0 for the release's bytes (or nothing judged), else
  // the failure (8 for bytes not the release's) after logging which file and why.
  static int Tell(const char *path, const ResultJudgement &judged);

private:
  ReleaseHashes mHashes;
  bool mActive = false;
};

// The check of the archive being applied, which the actions' Compute steps consult.
extern ResultCheck gResultCheck;

// Loads gResultCheck from the run's archive for its lifetime (the driver's Prepare and
// Execute), and clears it at the end.
class ResultCheckLoad {
public:
  explicit ResultCheckLoad(ArchiveReader *reader) : mResult(gResultCheck.Load(reader)) {}
  ~ResultCheckLoad() { gResultCheck.Clear(); }
  ResultCheckLoad(const ResultCheckLoad &) = delete;
  ResultCheckLoad &operator=(const ResultCheckLoad &) = delete;
  int Result() const { return mResult; }

private:
  int mResult;
};

#endif
