// The recovery that reads the journal when the updater starts after an interrupted run.
#ifndef PARVEK_UPDATER_RECOVERY_H
#define PARVEK_UPDATER_RECOVERY_H

// What the recovery at start found.
enum RecoveryOutcome {
  kRecoveryNone,       // no journal: nothing was interrupted
  kRecoveryRolledBack, // an unfinished update was undone: the old tree is back
  kRecoveryCompleted,  // a committed update was finished: the new tree stands
};

// Brings the installation back to a whole tree after an interrupted run, by its journal: a run
// that had not committed is undone (every backup renamed back over whatever the run left, every
// file it created removed, its directories removed once empty); a committed one is finished
// (its backups deleted, its digest recorded). Logs what it does. Gives 0 with *outcome set, or
// 7 when the installation could not be brought back; the journal then stays for the next start.
int recover_installation(RecoveryOutcome *outcome);

#endif
