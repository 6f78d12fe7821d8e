// Writing manifest lines: the keyword, one space, each argument in double quotes, arguments
// separated by one space, one line feed at the end.
#ifndef PARVEK_TOOLS_MANIFESTWRITER_H
#define PARVEK_TOOLS_MANIFESTWRITER_H

#include <string>

// The longest target path the updater can handle: its backup name, the path with ".qor-backup"
// appended, must fit its 1024-byte path buffers.
const size_t kMaxTargetPathLength = 1023 - 11;

// Why `path` cannot be a manifest argument naming a file of the installation, or null when it
// can. Arguments are delimited by double quotes and lines by carriage returns and line feeds;
// the updater refuses absolute paths and ".." components.
const char *manifest_path_problem(const std::string &path);

// Each appends one line; the arguments must have passed manifest_path_problem (or, for an
// archive item name, contain no double quote, carriage return or line feed).
void manifest_add_line(std::string *text, const std::string &path);
void manifest_remove_line(std::string *text, const std::string &path);
void manifest_patch_line(std::string *text, const std::string &patchItem, const std::string &path);

#endif
