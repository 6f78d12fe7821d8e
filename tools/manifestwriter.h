// Writing manifest lines: the keyword, one space, each argument in double quotes, arguments
// separated by one space, one line feed at the end.
#ifndef PARVEK_TOOLS_MANIFESTWRITER_H
#define PARVEK_TOOLS_MANIFESTWRITER_H

// The longest target path the updater can handle (kMaxTargetPathLength) and the other limits of
// what an update can carry are the updater's own.
#include "updatelimits.h"

#include <string>

// Why `path` cannot be a manifest argument naming a file of the installation, or null when it
// can. Arguments are delimited by double quotes and lines by carriage returns and line feeds;
// the updater refuses absolute paths and ".." components.
const char *manifest_path_problem(const std::string &path);

// Words for a value beyond one of the updater's limits: "N bytes, beyond the updater's limit
// of <what>: M bytes".
std::string limit_problem(UpdateLimitId id, uint64_t value);

// Whether the updater can move the file at path aside to its backup name: the name with
// ".qor-backup" appended fits the file system's names. Gives the problem in words, or empty.
std::string backup_name_problem(const std::string &path);

// Each appends one line; the arguments must have passed manifest_path_problem (or, for an
// archive item name, contain no double quote, carriage return or line feed).
void manifest_add_line(std::string *text, const std::string &path);
void manifest_remove_line(std::string *text, const std::string &path);
void manifest_patch_line(std::string *text, const std::string &patchItem, const std::string &path);

#endif
