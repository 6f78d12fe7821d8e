// The actions that put whole files in place or take them away: add, add-if and remove.
#ifndef PARVEK_UPDATER_ACTIONS_H
#define PARVEK_UPDATER_ACTIONS_H

#include "actionlist.h"

// Writes the archive item named like the target path to that path, replacing any file there.
class AddFile : public Action {
public:
  AddFile() : mTargetPath(nullptr) {}
  int Parse(char *line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

protected:
  const char *mTargetPath; // points into the manifest text; also the archive item's name
};

// An add that runs only when something exists at the guard path at Prepare time.
class AddIfFile : public AddFile {
public:
  AddIfFile() : mGuardPath(nullptr) {}
  int Parse(char *line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

protected:
  const char *mGuardPath; // null once Prepare found nothing there: the action is skipped
};

// Deletes a file, after a backup.
class RemoveFile : public Action {
public:
  RemoveFile() : mTargetPath(nullptr), mAbsent(0) {}
  int Parse(char *line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

protected:
  const char *mTargetPath; // points into the manifest text
  int mAbsent;             // 1 once the file was found missing: nothing more is done
};

#endif
