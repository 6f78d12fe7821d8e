// The actions that bring an installed file to its new version with a binary patch from the
// update archive: patch, and patch-if, which runs only when a guard file exists.
#ifndef PARVEK_UPDATER_PATCHACTIONS_H
#define PARVEK_UPDATER_PATCHACTIONS_H

#include "actionlist.h"
#include "dfxpatch.h"
#include "guarded.h"
#include "kob_read.h"
#include "resultcheck.h"

#include <sys/stat.h>

#include <string>
#include <vector>

// Compute decompresses the patch item into memory, reads its header, loads and checks the
// whole target and applies the patch in memory, each buffer taken from the memory budget before
// it is allocated; Prepare tells what that found; Execute writes the patched file in the
// target's place. A patch whose buffers the budget cannot hold is only checked in Compute (its
// header, the target's size and CRC, read piece by piece), and Execute applies it as it
// decompresses, once, into the new file. No temporary file and no descriptor stays between the
// phases.
class PatchFile : public Action {
public:
  PatchFile();
  ~PatchFile() override;
  PatchFile(const PatchFile &) = delete;
  PatchFile &operator=(const PatchFile &) = delete;

  int Parse(char *line) override;
  void Compute(MemoryBudget *budget) override;
  void Weigh(uint64_t *prepare, uint64_t *execute) const override;
  void ExecuteWeight(uint64_t *bytes, uint64_t *work) const override;
  int Prepare() override;
  const char *Target() const override { return mTargetPath; }
  int Execute() override;
  bool RunsBeside() const override { return mApplied; }
  void Finish(int status) override;

protected:
  // Applies the patch in memory within the budget; false when the budget cannot hold it, the
  // buffers then given back and mHeader read. Sets mPrepareResult and the flags on failure.
  bool ComputeInMemory(KobItem *item, MemoryBudget *budget);
  // Reads the patch's header only (again when readHeader), and checks the target's size and CRC
  // reading it piece by piece. What each step holds (the decompressor, the piece, the streamed
  // applier that makes the result for the release's hashes) is taken from budget, or else its
  // spare room, while it runs. Sets mPrepareResult and the flags.
  void CheckForStreaming(KobItem *item, bool readHeader, MemoryBudget *budget);
  // Opens the target for reading into *fd, telling why not in mOpenError and mPrepareResult.
  bool OpenTarget(int *fd);
  // Examines the target open at fd: a regular file of the patch's source length, whose stat
  // and permission bits it keeps. Gives 0; 6 when fd cannot be examined or is no regular file
  // (mReadProblem says why); 8 for another size (mPatchProblem says which).
  int ExamineSource(int fd);
  // Reads the whole target from fd into mSource, its room taken from budget first, and checks
  // its size and checksum against the header. Gives 0; 6 when fd cannot be examined or read;
  // 8 for a size other than sourceLength or an early end; 1 when the budget or the memory
  // refuses; 4 for a wrong checksum (*badChecksum set).
  int LoadSource(int fd, MemoryBudget *budget, bool *badChecksum);
  // Applies the patch as it decompresses from the file open at sourceFd into outFd, decoded
  // over the cores where grant (null: none) has room for that; writeBack as the applier's.
  int StreamTo(int sourceFd, int outFd, MemoryGrant *grant, bool writeBack);
  // Frees what Compute kept and gives its room back to the budget.
  void DropResults();

  const char *mPatchItem;  // archive item of the patch; points into the manifest text
  const char *mTargetPath; // file to patch; points into the manifest text
  DFXPatchHeader mHeader;  // host byte order once read
  HeldBuffer mPatch;       // the decompressed patch, while Compute applies it
  HeldBuffer mSource;      // the target's bytes (sourceLength of them) while they are used

  int mPrepareResult;        // what Compute found for Prepare to give
  int mOpenError;            // errno of a target that could not be opened for lack of descriptors
  bool mLoadFailed;          // Prepare logs "LoadSourceFile failed"
  bool mBadChecksum;         // Prepare logs "CRC check failed" first
  unsigned int mMode;        // the target's permission bits, which the patched file keeps
  struct stat mSourceStat;   // the target as it was loaded, for its owner
  HeldBuffer mResult;        // the patched file, when it fit the budget
  bool mApplied;             // mResult holds the patched file
  int mApplyResult;          // the in-memory patching's result, told by Execute
  MemoryBudget *mBudget;     // Prepare's, which Execute's streaming draws from; null before
  std::string mReadProblem;  // why the target could not be read, for the log
  std::string mPatchProblem; // why the patch cannot be applied, for the log
  ResultJudgement mJudged;   // the release's hashes on the result, for Prepare to tell
};

// A patch that runs only when something exists at the guard path at Prepare time.
typedef Guarded<PatchFile> PatchIfFile;

#endif
