// Helpers the tools' tests share: running a tool, and release trees as maps of their regular
// files.
#ifndef PARVEK_TOOLS_TESTS_TOOLTEST_H
#define PARVEK_TOOLS_TESTS_TOOLTEST_H

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct ToolRun {
  int status = -1; // exit status, or 128 + signal
  std::string out; // standard output
  std::string err; // standard error
};

// Runs `program` with `args` in `cwd` (empty: the test's own), without a display, output kept.
// `scratch` is a directory for the captured output.
ToolRun run_tool(const std::string &program, const std::vector<std::string> &args,
                 const std::string &scratch, const std::string &cwd = std::string());

struct TreeFile {
  std::string content;
  mode_t mode;
  bool operator==(const TreeFile &other) const {
    return content == other.content && mode == other.mode;
  }
};

// Regular files by path relative to the root.
typedef std::map<std::string, TreeFile> Tree;

// Writes the tree under root, creating directories (0755) as needed.
bool make_tree(const std::string &root, const Tree &tree);

// Reads every regular file under root (directories walked, links not followed).
Tree read_tree(const std::string &root);
// The tree of an installation an update was applied to, less the updater's record of the archive
// it applied (".qor-update/applied", a digest in hex and a line break), which is checked.
Tree read_installed_tree(const std::string &root);

// Copies a directory with its regular files, links and modes, as `cp -a` does.
bool copy_tree(const std::string &from, const std::string &to);

// The value at `path` (a Python subscript such as ["items"][0]["name"]) of the JSON document
// `json`, as JSON, parsed by Python's own reader; "(invalid)" when the document is no JSON or
// has no such value. `scratch` is a directory for the document.
std::string json_pick(const std::string &json, const std::string &path, const std::string &scratch);

// Pseudo-random bytes from a seed.
std::string random_bytes(size_t length, unsigned seed);

// A little change of s (not empty): a few bytes replaced and a few inserted, by a seed.
std::string touched(std::string s, unsigned seed);

#endif
