/*
 * Runs programs with their output sent to files and read back, and turns directory trees into maps
 * of path, bytes and mode, so that a test can compare whole trees with one ==. The helpers that
 * run a command for its output take file names from a static counter, so calls sharing a scratch
 * directory do not overwrite each other, and they unlink the files once read. Test data comes from
 * seeded generators, so a seed gives the same bytes on every run.
 */
#include "tooltest.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "testprocess.h"
#include "testutil.h"

#include <gtest/gtest.h>

ToolRun run_tool(const std::string &program, const std::vector<std::string> &args,
                 const std::string &scratch, const std::string &cwd) {
  static int sRun = 0;
  ProgramRun run;
  run.file = program;
  run.argv.push_back(program);
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.cwd = cwd;
  run.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::string stem = scratch + "/run" + std::to_string(++sRun);
  run.stdoutPath = stem + ".out";
  run.stderrPath = stem + ".err";
  ToolRun result;
  result.status = RunToEnd(run);
  result.out = read_file(run.stdoutPath);
  result.err = read_file(run.stderrPath);
  unlink(run.stdoutPath.c_str());
  unlink(run.stderrPath.c_str());
  return result;
}

namespace {
// Makes the directories above the last slash and leaves the last name to the caller. For "/t/a/f"
// it makes /t, then /t/a; starting at index 1 skips the root slash.
bool make_parents(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  return true;
}
} // namespace

bool make_tree(const std::string &root, const Tree &tree) {
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
    return false;
  for (const auto &file : tree) {
    std::string path = root + "/" + file.first;
    if (!make_parents(path) || !write_file(path, file.second.content, file.second.mode))
      return false;
  }
  return true;
}

Tree read_tree(const std::string &root) {
  Tree tree;
  walk_tree(root, [&](const std::string &path, const struct stat &st) {
    // The mask drops the file type bits, so a mode compares equal to a literal such as 0755.
    if (S_ISREG(st.st_mode))
      tree[path] = TreeFile{read_file(root + "/" + path), st.st_mode & 07777};
  });
  return tree;
}

bool copy_tree(const std::string &from, const std::string &to) {
  std::string command = "cp -a '" + from + "' '" + to + "'";
  return system(command.c_str()) == 0;
}

std::string json_pick(const std::string &json, const std::string &path,
                      const std::string &scratch) {
  static int sPick = 0;
  std::string stem = scratch + "/pick" + std::to_string(++sPick);
  if (!write_file(stem + ".json", json))
    return "(invalid)";
  // The path is the test's own text, never a tool's output.
  std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(json.dumps(d" +
                        path + "))' '" + stem + ".json' > '" + stem + ".out' 2>/dev/null";
  std::string picked = system(command.c_str()) == 0 ? read_file(stem + ".out") : "(invalid)";
  unlink((stem + ".json").c_str());
  unlink((stem + ".out").c_str());
  if (!picked.empty() && picked.back() == '\n')
    picked.pop_back();
  return picked;
}

std::string random_bytes(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char &c : bytes)
    c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string touched(std::string s, unsigned seed) {
  std::string noise = random_bytes(16, seed);
  // The remainder keeps each index inside s and is why s must not be empty. With 80000 bytes and
  // seed 3 the first indexes are 3, 7922 and 15841; the insertion then makes it 80016 bytes.
  for (size_t i = 0; i < 8; ++i)
    s[(i * 7919 + seed) % s.size()] = noise[i];
  s.insert(s.size() / 2, noise);
  return s;
}

Tree read_installed_tree(const std::string &root) {
  Tree tree = read_tree(root);
  // A tree without the record is returned as it is, with no failure.
  auto applied = tree.find(".qor-update/applied");
  if (applied != tree.end()) {
    EXPECT_EQ(65u, applied->second.content.size()) << "a digest in hex and a line break";
    tree.erase(applied);
  }
  return tree;
}
