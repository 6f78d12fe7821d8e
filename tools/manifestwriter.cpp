/*
 * Tells in words why a path or a size is beyond what the updater takes, and builds manifest text
 * line by line. The append functions quote their arguments without checking or escaping them, so
 * the path checks have to come first.
 */
#include "manifestwriter.h"

#include "manifest.h"
#include "pathpolicy.h"

#include <cstring>

const char *manifest_path_problem(const std::string &path) {
  if (path.empty())
    return "the path is empty";
  // Has to come before is_reserved_path, which gets a C string and would see only the part before
  // the zero byte.
  if (memchr(path.data(), '\0', path.size()))
    return "the path holds a zero byte";
  if (path.find('"') != std::string::npos)
    return "the path holds a double quote, which a manifest line cannot carry";
  if (path.find_first_of("\r\n") != std::string::npos)
    return "the path holds a line break, which a manifest line cannot carry";
  if (path.size() > kMaxTargetPathLength)
    return "the path is longer than the updater's path buffers allow";
  if (path[0] == '/')
    return "the path is absolute";
  size_t start = 0;
  // Compares whole components: "a/.." gives "a", then ".." and is refused, while "a..b" passes.
  // After a trailing slash, start equals the size and an empty component is compared, which is
  // harmless.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (path.compare(start, end - start, "..") == 0)
      return "the path has a \"..\" component";
    start = end + 1;
  }
  if (is_reserved_path(path.c_str()))
    return "the name is the updater's own (its state directory or a backup's name)";
  return nullptr;
}

std::string limit_problem(UpdateLimitId id, uint64_t value) {
  return std::to_string(value) + " bytes, beyond the updater's limit of " + kUpdateLimits[id].what +
         ": " + std::to_string(update_limit(id)) + " bytes";
}

std::string backup_name_problem(const std::string &path) {
  size_t name = file_name_length(path.c_str());
  if (name <= kMaxBackedUpNameLength)
    return std::string();
  return "its name is " + limit_problem(kLimitNameLength, name);
}

namespace {
// The leading space separates the argument from whatever precedes it, so calls can be chained
// after a keyword.
void append_quoted(std::string *text, const std::string &argument) {
  text->push_back(' ');
  text->push_back('"');
  text->append(argument);
  text->push_back('"');
}
} // namespace

void manifest_add_line(std::string *text, const std::string &path) {
  text->append("add");
  append_quoted(text, path);
  text->push_back('\n');
}

void manifest_remove_line(std::string *text, const std::string &path) {
  text->append("remove");
  append_quoted(text, path);
  text->push_back('\n');
}

// The patch item goes first and the target second; both are strings, so swapped arguments would
// still compile.
void manifest_patch_line(std::string *text, const std::string &patchItem, const std::string &path) {
  text->append("patch");
  append_quoted(text, patchItem);
  append_quoted(text, path);
  text->push_back('\n');
}
