// The update driver: reads the manifest and runs the phases of its action list. The updater
// program, the tests, the update fuzzer and "kobtool check" all run an update through it.
#ifndef PARVEK_UPDATER_UPDATE_H
#define PARVEK_UPDATER_UPDATE_H

#include "actionlist.h"
#include "recovery.h"
#include "signedupdate.h"
#include "statedir.h"

#include <string>
#include <vector>

// Everything one run of an update keeps besides the process-wide globals of the log, the
// update directory and the archive. A new run object starts clean, so a process may run
// several updates (a tool, a test) one after the other.
class UpdateRun {
public:
  UpdateRun()
      : mProgress(nullptr), mPrepareOnly(false), mArchivePath(nullptr), mRecovery(kRecoveryNone),
        mKeysPath(nullptr) {}
  UpdateRun(const UpdateRun &) = delete;
  UpdateRun &operator=(const UpdateRun &) = delete;

  // The state directory, held from the first look at it (the recovery's, or the first record
  // written) to the end of the run; declared first, it outlives the run's other parts.
  StateDirHold mStateDir;

  ProgressCallback mProgress; // the window's, a recorder's, or null for none
  bool mPrepareOnly;          // stop after a successful Prepare: nothing is changed
  const char *mArchivePath;   // the archive to apply; null for "<update dir>/update.kob"
  // The run's changes: the plan, the journal and the backups, and the digest of the archive
  // bytes being applied (hex), recorded once the update is done so that the same archive again
  // changes nothing. A caller that records the outcome before the journal goes asks it to
  // KeepJournal; FinishRun then removes the settled journal.
  Transaction mChanges;
  // What the recovery at start did (recover_installation, before anything else of the run); a
  // completed update with no archive left to apply counts as applied.
  RecoveryOutcome mRecovery;
  // The trusted keys file the archive's signature is checked with (see signedupdate.h); null
  // for no check at all, as the tools and tests run updates.
  const char *mKeysPath;
  SignatureGate mSignature; // the check's outcome, the private copy and the seq to record
  // The manifest's bytes as the archive holds them, copied to the update directory once they
  // are parsed; null when the manifest was not read from an archive.
  const std::vector<unsigned char> *mManifestCopy = nullptr;
  unsigned int mManifestMode = 0; // the manifest item's mode, for its copy
  // The installation's directory, entered for the run and left after it (installation.h); null
  // when the working directory is the installation already, as the updater program is started.
  // The run's other paths are then taken from inside it: a caller gives them absolute.
  const char *mInstallation = nullptr;
};

// Removes the journal that a run whose changes keep it left, once its outcome is recorded.
void FinishRun(UpdateRun *run);

// Reads the whole manifest from fd into a new zero-terminated buffer (*text, freed by the
// caller). Gives 0; 6 when it cannot be examined or read; 1 when the buffer cannot be
// allocated; 8 when the file ends before its size. *text is null on failure.
int ReadManifest(int fd, char **text);

// Parses the manifest text and runs the phases over its actions with the archive open in
// gArchiveReader: Prepare, then (unless the run stops after Prepare) Execute and Finish with
// Execute's result. The actions point into text, which the caller keeps until this returns.
// A checked signature's seq is recorded after Prepare, before the first change, so that the
// installation's seq never goes down, and a record that cannot be written changes nothing.
// Gives the first failure, or 0.
int ApplyManifest(char *text, UpdateRun *run);

// Runs the update from the run's archive: with trusted keys, first passes the signature gate,
// which reads the archive only to copy and check it and may refuse it (9 or 10); then takes the
// digest of the archive (the gate's checked copy), and gives 0 at once when this installation
// has applied those bytes in full already ("update already applied\n"); else reads
// "update.manifest" from the archive into memory, parses it, leaves a copy of it in the update
// directory (7 when that cannot be written) and applies it, then closes the archive. The
// update directory's "update.kob" is opened once, never through a link, and must be a regular
// file (else 6, logged). No archive after a recovery that completed an update counts as done;
// an archive that is there but cannot be opened or read is that failure. A path that would not
// fit a path buffer is never shortened: the archive then counts as unreadable (6). A run with an
// installation's directory runs there, and gives 6 when it cannot be entered or left.
int ApplyUpdate(UpdateRun *run);

#endif
