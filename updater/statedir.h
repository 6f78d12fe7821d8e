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

#endif
