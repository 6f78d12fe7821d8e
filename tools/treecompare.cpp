#include "treecompare.h"

#include "manifestwriter.h"
#include "releasehashes.h"

namespace {

const char *kind_name(TreeEntryKind kind) {
  switch (kind) {
  case kTreeFile:
    return "regular file";
  case kTreeDirectory:
    return "directory";
  case kTreeLink:
    return "symbolic link";
  case kTreeSpecial:
    break;
  }
  return "special file";
}

// The reason the updater cannot write `path` into an installation laid out like `oldTree`, or an
// empty text. It creates missing directories and files by following whatever is there, so an old
// link or special file on the way (or at the path itself) would lead it out of the installation,
// and an old directory at the path cannot be replaced by a file.
std::string old_tree_obstacle(const TreeListing &oldTree, const std::string &path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    auto found = oldTree.find(prefix);
    if (found == oldTree.end())
      return std::string();
    TreeEntryKind kind = found->second.kind;
    if (kind == kTreeLink || kind == kTreeSpecial)
      return "lies under \"" + prefix + "\", a " + kind_name(kind) +
             " in the old tree, which the updater would follow out of the installation";
    // A regular file on the way is removed by the update before the new file is added.
    if (kind == kTreeFile)
      return std::string();
  }
  auto found = oldTree.find(path);
  if (found == oldTree.end() || found->second.kind == kTreeFile)
    return std::string();
  if (found->second.kind == kTreeDirectory)
    return "is a directory in the old tree, which the updater cannot replace by a file";
  return std::string("is a ") + kind_name(found->second.kind) +
         " in the old tree, which the updater would write through";
}

} // namespace

void compare_trees(const TreeListing &oldTree, const TreeListing &newTree, TreeComparison *out) {
  *out = TreeComparison();
  for (const auto &entry : newTree) {
    const std::string &path = entry.first;
    const TreeEntry &item = entry.second;
    if (item.kind == kTreeLink) {
      auto old = oldTree.find(path);
      if (old == oldTree.end())
        out->links.push_back(path + ": symbolic link (-> " + item.linkTarget +
                             ") in the new tree, not in the old tree");
      else if (old->second.kind != kTreeLink)
        out->links.push_back(path + ": symbolic link (-> " + item.linkTarget +
                             ") in the new tree, a " + kind_name(old->second.kind) +
                             " in the old tree");
      else if (old->second.linkTarget != item.linkTarget)
        out->links.push_back(path + ": symbolic link changed from -> " + old->second.linkTarget +
                             " to -> " + item.linkTarget);
      continue;
    }
    if (item.kind == kTreeSpecial) {
      auto old = oldTree.find(path);
      std::string note = path + ": " + kind_name(item.kind) + " in the new tree, left out";
      if (old != oldTree.end() && old->second.kind == kTreeFile)
        note += " (the installation keeps its regular file)";
      out->notes.push_back(note);
      continue;
    }
    if (item.kind != kTreeFile)
      continue;
    if (const char *problem = manifest_path_problem(path)) {
      out->errors.push_back(path + ": " + problem);
      continue;
    }
    // Names the archive keeps for itself.
    if (path == "update.manifest" || path == kHashesItem) {
      out->errors.push_back(path + ": the archive's " +
                            (path == kHashesItem ? "hashes" : "manifest") + " item has this name");
      continue;
    }
    std::string obstacle = old_tree_obstacle(oldTree, path);
    if (!obstacle.empty()) {
      out->errors.push_back(path + ": " + obstacle);
      continue;
    }
    ComparedFile file;
    file.path = path;
    file.mode = item.mode;
    file.size = item.size;
    auto old = oldTree.find(path);
    file.inOld = old != oldTree.end() && old->second.kind == kTreeFile;
    file.oldMode = file.inOld ? old->second.mode : 0;
    file.oldSize = file.inOld ? old->second.size : 0;
    // A file that surely changes is moved to its backup first; one that may be the same is
    // checked once its contents have been compared.
    if (file.inOld && (file.size != file.oldSize || file.mode != file.oldMode)) {
      std::string problem = backup_name_problem(path);
      if (!problem.empty()) {
        out->errors.push_back(path + ": the updater cannot change it: " + problem);
        continue;
      }
    }
    out->files.push_back(file);
  }

  for (const auto &entry : oldTree) {
    const std::string &path = entry.first;
    const TreeEntry &item = entry.second;
    auto now = newTree.find(path);
    if (item.kind == kTreeLink) {
      // A link in the new tree at the same path was handled above; a file or directory there is
      // refused as written through the old link.
      if (now == newTree.end() || now->second.kind == kTreeSpecial)
        out->links.push_back(
            path + ": symbolic link (-> " + item.linkTarget + ") in the old tree, " +
            (now == newTree.end()
                 ? std::string("not in the new tree")
                 : std::string("a ") + kind_name(now->second.kind) + " in the new tree"));
      continue;
    }
    if (item.kind == kTreeSpecial) {
      if (now == newTree.end())
        out->notes.push_back(path + ": " + kind_name(item.kind) +
                             " in the old tree, left out (the installation keeps it)");
      continue;
    }
    if (item.kind != kTreeFile)
      continue;
    // Gone, or replaced by a directory; a link or special file in its place was noted above.
    if (now != newTree.end() && now->second.kind != kTreeDirectory)
      continue;
    if (const char *problem = manifest_path_problem(path)) {
      out->errors.push_back(path + ": cannot be removed: " + problem);
      continue;
    }
    std::string problem = backup_name_problem(path);
    if (!problem.empty()) {
      out->errors.push_back(path + ": the updater cannot remove it: " + problem);
      continue;
    }
    out->removed.push_back(path);
  }
}
