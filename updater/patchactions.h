// The actions that bring an installed file to its new version with a binary patch from the
// update archive: patch, and patch-if, which runs only when a guard file exists.
#ifndef PARVEK_UPDATER_PATCHACTIONS_H
#define PARVEK_UPDATER_PATCHACTIONS_H

#include "actionlist.h"
#include "dfxpatch.h"

// Prepare extracts the patch item to the temporary file "<update dir>/<number>.patch", reads
// its header and loads and checks the whole target; Execute backs the target up and writes the
// patched file in its place; the destructor closes and deletes the temporary file.
class PatchFile : public Action {
public:
  PatchFile();
  ~PatchFile() override;
  PatchFile(const PatchFile &) = delete;
  PatchFile &operator=(const PatchFile &) = delete;

  int Parse(char *line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

  // Reads the whole target from fd into mSourceData and checks its size and checksum against
  // the header. Gives 0; 6 when fd cannot be examined or read; 8 for a size other than
  // sourceLength or an early end; 1 without memory; 4 (logged) for a wrong checksum.
  // mSourceData stays with the action whatever the result.
  int LoadSourceFile(int fd);

  // The number the next prepared patch action takes; counts up from 0 for the whole process.
  static int sPatchIndex;

protected:
  const char *mPatchItem;     // archive item of the patch; points into the manifest text
  const char *mTargetPath;    // file to patch; points into the manifest text
  int mPatchNumber;           // number of the temporary patch file, -1 until prepared
  DFXPatchHeader mHeader;     // host byte order once read
  int mPatchFd;               // read descriptor of the temporary patch file, -1 when none
  unsigned char *mSourceData; // the target's bytes (sourceLength of them), null until loaded
};

// A patch that runs only when something exists at the guard path at Prepare time.
class PatchIfFile : public PatchFile {
public:
  PatchIfFile() : mGuardPath(nullptr) {}
  int Parse(char *line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

protected:
  const char *mGuardPath; // null once Prepare found nothing there: the action is skipped
};

#endif
