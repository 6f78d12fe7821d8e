// The actions that bring an installed file to its new version with a binary patch from the
// update archive: patch, and patch-if, which runs only when a guard file exists.
#ifndef PARVEK_UPDATER_PATCHACTIONS_H
#define PARVEK_UPDATER_PATCHACTIONS_H

#include "actionlist.h"
#include "dfxpatch.h"
#include "guarded.h"
#include "resultcheck.h"

#include <sys/stat.h>

#include <string>
#include <vector>

// Compute decompresses the patch item into memory, reads its header, loads and checks the
// whole target and, within the memory budget, applies the patch in memory; Prepare tells what
// that found; Execute writes the patched file in the target's place (or, beyond the budget,
// applies the patch straight into it). No temporary file and no descriptor stays between the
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
  void Finish(int status) override;

  // Reads the whole target from fd into mSourceData and checks its size and checksum against
  // the header. Gives 0; 6 when fd cannot be examined or read; 8 for a size other than
  // sourceLength or an early end; 1 without memory; 4 (logged) for a wrong checksum.
  // mSourceData stays with the action whatever the result.
  int LoadSourceFile(int fd);

protected:
  // LoadSourceFile without its log lines; *badChecksum tells a checksum that differs.
  int LoadSource(int fd, bool *badChecksum);
  // Loads the target as it was before the update (from its backup, in a transaction) into
  // mSourceData and checks it again, for a patch that did not fit the budget. Gives the codes
  // of LoadSourceFile, or 6 when the file cannot be opened.
  int ReloadSource();
  // Applies the patch item to mSourceData, writing to outFd.
  int ApplyTo(int outFd);
  // Frees what Compute kept and gives its room back to the budget.
  void DropResults();

  const char *mPatchItem;     // archive item of the patch; points into the manifest text
  const char *mTargetPath;    // file to patch; points into the manifest text
  DFXPatchHeader mHeader;     // host byte order once read
  unsigned char *mSourceData; // the target's bytes (sourceLength of them) while they are used

  int mPrepareResult;      // what Compute found for Prepare to give
  int mOpenError;          // errno of a target that could not be opened for lack of descriptors
  bool mLoadFailed;        // Prepare logs "LoadSourceFile failed"
  bool mBadChecksum;       // Prepare logs "CRC check failed" first
  unsigned int mMode;      // the target's permission bits, which the patched file keeps
  struct stat mSourceStat; // the target as it was loaded, for its owner
  std::vector<unsigned char> mResult; // the patched file, when it fit the budget
  bool mApplied;                      // mResult holds the patched file
  int mApplyResult;                   // the in-memory patching's result, told by Execute
  MemoryBudget *mBudget;              // holds mResult's room; null when none is held
  std::string mReadProblem;           // why the target could not be read, for the log
  std::string mPatchProblem;          // why the patch cannot be applied, for the log
  ResultJudgement mJudged;            // the release's hashes on the result, for Prepare to tell
};

// A patch that runs only when something exists at the guard path at Prepare time.
typedef Guarded<PatchFile> PatchIfFile;

#endif
