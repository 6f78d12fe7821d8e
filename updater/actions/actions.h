// The actions that put whole files in place or take them away: add, add-if and remove.
#ifndef PARVEK_UPDATER_ACTIONS_H
#define PARVEK_UPDATER_ACTIONS_H

#include "actionlist.h"
#include "common.h"
#include "guarded.h"
#include "kob_read.h"
#include "resultcheck.h"

#include <vector>

// Writes the archive item named like the target path to that path, replacing any file there.
// Compute decompresses the item into memory within the budget; Execute writes it (or, beyond
// the budget, decompresses it straight into the file).
class AddFile : public Action {
public:
  AddFile() : mTargetPath(nullptr), mItem(nullptr), mExtractResult(kResultOk), mHeld(false) {}
  ~AddFile() override;
  AddFile(const AddFile &) = delete;
  AddFile &operator=(const AddFile &) = delete;
  int Parse(char *line) override;
  void Compute(MemoryBudget *budget) override;
  void Weigh(uint64_t *prepare, uint64_t *execute) const override;
  void ExecuteWeight(uint64_t *bytes, uint64_t *work) const override;
  int Prepare() override;
  const char *Target() const override { return mTargetPath; }
  int Execute() override;
  bool RunsBeside() const override { return mHeld; }
  void Finish(int status) override;

protected:
  // Frees the decompressed bytes and gives their room back to the budget.
  void DropData();

  const char *mTargetPath; // points into the manifest text; also the archive item's name
  KobItem *mItem;          // the item, once computed; null when the archive has none
  int mExtractResult;      // the decompression's result, told when Execute comes
  HeldBuffer mData;        // the decompressed item, when it fit the budget
  bool mHeld;              // mData holds the item
  ResultJudgement mJudged; // the release's hashes on the item, for Prepare to tell
};

// An add that runs only when something exists at the guard path at Prepare time.
typedef Guarded<AddFile> AddIfFile;

// Deletes a file, after a backup.
class RemoveFile : public Action {
public:
  RemoveFile() : mTargetPath(nullptr), mAbsent(0) {}
  int Parse(char *line) override;
  int Prepare() override;
  const char *Target() const override { return mAbsent ? nullptr : mTargetPath; }
  int Execute() override;
  void Finish(int status) override;

protected:
  const char *mTargetPath; // points into the manifest text
  int mAbsent;             // 1 once the file was found missing: nothing more is done
};

#endif
