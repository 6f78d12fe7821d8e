// Which target paths a manifest may name: none outside the installation, none of the updater's
// own state.
#ifndef PARVEK_UPDATER_PATHPOLICY_H
#define PARVEK_UPDATER_PATHPOLICY_H

// A target path that would leave the installation: absolute, or with a ".." component. Gives
// 0, or 5 after logging "refusing path outside the installation: %s\n"; also 5, after logging
// "refusing path reserved for the updater: %s\n", for a path that is_reserved_path names.
int check_target_path(const char *path);

// Whether path names the updater's own state (the top-level ".qor-update" or anything in it) or
// a backup's name (ending in ".qor-backup"): an update that wrote there would destroy the
// journal or a backup it relies on.
bool is_reserved_path(const char *path);

#endif
