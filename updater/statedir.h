// The updater's own names in the installation: the state directory, which holds the journal of
// an update under way and the seq record, and the backup name of a file an update replaces.
#ifndef PARVEK_UPDATER_STATEDIR_H
#define PARVEK_UPDATER_STATEDIR_H

#include <cstddef>
#include <string>

extern const char kStateDir[];     // ".qor-update", at the top of the installation
extern const char kBackupSuffix[]; // ".qor-backup", appended to the path of the original

// Whether path lies in the state directory (the path itself or anything below it).
bool in_state_dir(const std::string &path);

// The backup name of path into buf. Gives false when it would not fit size bytes.
bool backup_name(const char *path, char *buf, size_t size);
// The same as a string, for a path whose backup name has been made before.
std::string backup_name(const std::string &path);

// Makes the state directory when it is missing (and flushes its entry). Gives 0 or 7.
int make_state_dir();

// Writes text to path, a name of the updater's own in the state directory, and flushes it;
// flags adds O_TRUNC (whatever file lies at path goes first) or O_APPEND. Nothing but a regular
// file is written: the owner of the installation can plant a FIFO, and an open for writing
// would wait on it for ever, the lock held. Gives 0, or the errno value of the step that failed
// (EINVAL for something other than a regular file); *opened tells whether the file had been
// opened, so that a later failure is a failed write.
int write_state_file(const char *path, const std::string &text, int flags, bool *opened);

#endif
