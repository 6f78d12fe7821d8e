// The "-if" form of an action: it runs only when something exists at a guard path at Prepare
// time. The guard comes first on the manifest line, before the action's own arguments.
#ifndef PARVEK_UPDATER_GUARDED_H
#define PARVEK_UPDATER_GUARDED_H

#include "common.h"
#include "fileutils.h"
#include "manifest.h"

#include <unistd.h>

template <class Base> class Guarded : public Base {
public:
  Guarded() : mGuardPath(nullptr) {}

  int Parse(char *line) override {
    char *guard = next_guard_argument(&line);
    if (!guard)
      return kResultBadSyntax;
    mGuardPath = guard;
    return Base::Parse(line);
  }
  void Compute(MemoryBudget *budget) override {
    // Prepare tests the guard again, and logs when it cannot.
    if (access(mGuardPath, F_OK) == 0)
      Base::Compute(budget);
  }
  int Prepare() override {
    int present = file_exists(mGuardPath);
    if (present < 0)
      return kResultCannotRead;
    if (present)
      return Base::Prepare();
    mGuardPath = nullptr;
    return kResultOk;
  }
  void ExecuteWeight(uint64_t *bytes, uint64_t *work) const override {
    if (mGuardPath)
      Base::ExecuteWeight(bytes, work);
  }
  const char *Target() const override { return mGuardPath ? Base::Target() : nullptr; }
  int Execute() override { return mGuardPath ? Base::Execute() : kResultOk; }
  // A guarded step runs on the list's own thread, in its turn.
  bool RunsBeside() const override { return false; }
  void Finish(int status) override {
    if (mGuardPath)
      Base::Finish(status);
  }

protected:
  const char *mGuardPath; // null once Prepare found nothing there: the action is skipped
};

#endif
