// The installation a run changes. The updater names every file of the installation relative to
// the working directory (from the journal on, through the directories it holds: helddirs.h), so
// the working directory is the installation while a run works on it:
// the updater program is started there, and anyone else (a tool, the update fuzzer) enters it
// through this class, the one place that changes the working directory for a run.
#ifndef PARVEK_UPDATER_INSTALLATION_H
#define PARVEK_UPDATER_INSTALLATION_H

class InstallationDir {
public:
  InstallationDir() : mHome(-1) {}
  ~InstallationDir() { Leave(); }
  InstallationDir(const InstallationDir &) = delete;
  InstallationDir &operator=(const InstallationDir &) = delete;

  // Makes dir the working directory, keeping hold of the one it was. Gives 0, or 6 when either
  // cannot be opened or entered (nothing is changed then).
  int Enter(const char *dir);
  // Goes back to the working directory that Enter found; nothing when none was entered. Gives
  // 0, or 6 when it cannot be entered again.
  int Leave();

private:
  int mHome; // the working directory before Enter, or -1
};

#endif
