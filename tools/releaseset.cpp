/*
 * Plans a set of update archives, one per old release and a full one for all of them, makes them
 * in parallel and writes an index of the result. plan_release_set fills the ReleaseSet that the
 * later steps share, make_release_set runs a thread per archive on it, and write_release_index
 * reads the finished update.kob files back from disk, so it has to come last. compare_releases and
 * out_dir_outside_trees look at the trees themselves and do not need the plan.
 */
#include "releaseset.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common.h"
#include "jsonout.h"
#include "releasecheck.h"
#include "releasehashes.h"

namespace {

// The path with symbolic links, "." and ".." resolved; for a path that does not exist yet, that
// of its parent followed by its last component. Empty when neither resolves.
std::string resolved(const char *path) {
  char buffer[PATH_MAX];
  if (realpath(path, buffer))
    return buffer;
  // With /srv existing and /srv/out not, "/srv/out/" loses its slash and splits into "/srv" and
  // "out". A bare "out" gets the parent ".", and "/out" the parent "/", which is joined without a
  // second slash.
  std::string text = path;
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  size_t slash = text.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!realpath(parent.c_str(), buffer))
    return std::string();
  std::string base = buffer;
  return base == "/" ? "/" + last : base + "/" + last;
}

// Appends the items of `from` that `to` does not hold yet, in their order.
void gather(const std::vector<std::string> &from, std::vector<std::string> *to) {
  // Looks in the growing list, so an item that stands twice in from is also added once.
  for (const std::string &item : from)
    if (std::find(to->begin(), to->end(), item) == to->end())
      to->push_back(item);
}

// The file's BLAKE2b-256 in hexadecimal, read a piece at a time; false when it cannot be read.
bool file_digest(const std::string &path, std::string *hex, uint64_t *size, std::string *why) {
  ReleaseFile file;
  if (hash_release_file(path, &file) != kResultOk) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  // Two digits per byte and the closing NUL: a hash of 32 bytes needs 65 characters.
  char text[sizeof(file.hash) * 2 + 1];
  sodium_bin2hex(text, sizeof(text), file.hash, sizeof(file.hash));
  *hex = text;
  *size = file.size;
  return true;
}

} // namespace

// "/srv/v1.2/" and "v1.2" both give "v1.2"; "/" loses its only character and gives an empty name.
std::string release_name(const char *dir) {
  std::string text = dir;
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..")
    return std::string();
  return name;
}

bool plan_release_set(const std::vector<const char *> &oldDirs, const char *newDir,
                      const char *outDir, ReleaseSet *set, std::string *why) {
  // Appends to the set's lists, so it expects a set not planned before. After a refusal the set
  // holds the releases planned up to then.
  set->outDir = outDir;
  set->newRelease = release_name(newDir);
  for (const char *dir : oldDirs) {
    std::string name = release_name(dir);
    if (name.empty()) {
      *why = std::string(dir) + ": no name for its update (the last part of its path names it)";
      return false;
    }
    // "/a/v1" and "/b/v1" are different trees, but both would be written to from-v1.
    if (std::find(set->releases.begin(), set->releases.end(), name) != set->releases.end()) {
      *why = "two old releases are named " + name + "; their updates would share from-" + name;
      return false;
    }
    set->releases.push_back(name);
    ReleaseArchive archive;
    // The prefix also keeps an old release named "full" apart from the full archive's directory.
    archive.name = "from-" + name;
    archive.release = name;
    // Keeps the caller's pointer, so the directory strings must live as long as the set.
    archive.oldDirs = {dir};
    archive.outDir = set->outDir + "/" + archive.name;
    set->archives.push_back(archive);
  }
  ReleaseArchive full;
  full.name = "full";
  full.oldDirs = oldDirs;
  full.outDir = set->outDir + "/full";
  full.full = true;
  set->archives.push_back(full);
  return true;
}

bool out_dir_outside_trees(const char *outDir, const std::vector<const char *> &trees,
                           std::string *why) {
  std::string out = resolved(outDir);
  if (out.empty())
    return true; // its parent is missing: making it fails, and says so
  for (const char *tree : trees) {
    std::string root = resolved(tree);
    if (root.empty())
      continue; // walking it fails, and says so
    // The character after the common part decides: with the root /srv/new, /srv/new/out is inside
    // but /srv/new2 is not. The root "/" needs its own test, as no second slash follows it.
    if (out == root || root == "/" ||
        (out.size() > root.size() && out.compare(0, root.size(), root) == 0 &&
         out[root.size()] == '/')) {
      *why = std::string(outDir) + " is inside the tree " + tree +
             ": the next update made from it would carry the archive; nothing written";
      return false;
    }
  }
  return true;
}

int compare_releases(const std::vector<const char *> &oldDirs, const char *newDir,
                     TreeComparison *out, std::string *why) {
  size_t count = oldDirs.size();
  // There must be at least one old tree, since the first comparison below uses oldTrees[0]. The
  // vectors get their full size before the threads start, and each walk writes its own elements;
  // the last element of errors and walked belongs to the new tree.
  std::vector<TreeListing> oldTrees(count);
  std::vector<std::string> errors(count + 1);
  std::vector<int> walked(count + 1, kResultOk);
  TreeListing newTree;
  std::vector<std::thread> walks;
  for (size_t i = 0; i < count; ++i)
    walks.emplace_back([&, i] { walked[i] = walk_tree(oldDirs[i], &oldTrees[i], &errors[i]); });
  walked[count] = walk_tree(newDir, &newTree, &errors[count]);
  // All threads are joined before a result is looked at: returning with one still running would
  // end the program.
  for (std::thread &walk : walks)
    walk.join();
  for (size_t i = 0; i <= count; ++i)
    if (walked[i] != kResultOk) {
      *why = "cannot read " + errors[i];
      return 1;
    }
  compare_trees(oldTrees[0], newTree, out);
  // The first comparison filled *out; the others add what it lacks, such as a file that only the
  // second old tree has and that must be removed too.
  for (size_t i = 1; i < count; ++i) {
    TreeComparison other;
    compare_trees(oldTrees[i], newTree, &other);
    gather(other.removed, &out->removed);
    gather(other.notes, &out->notes);
    gather(other.errors, &out->errors);
    gather(other.links, &out->links);
  }
  // Removals in path order, as the manifest has them for one old tree.
  std::sort(out->removed.begin(), out->removed.end());
  return 0;
}

int make_release_set(ReleaseSet *set, const std::function<int(ReleaseArchive *)> &make) {
  std::vector<std::thread> threads;
  // The thread keeps a reference to the element itself, so set->archives must not grow or shrink
  // until the joins below are done.
  for (ReleaseArchive &archive : set->archives)
    threads.emplace_back([&make, &archive] { archive.status = make(&archive); });
  int status = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    // A status is read after its own thread has ended. Statuses 0, 2 and 1 give 2.
    status = std::max(status, set->archives[i].status);
  }
  return status;
}

std::string release_index_path(const ReleaseSet &set) { return set.outDir + "/index.json"; }

int write_release_index(const ReleaseSet &set, std::string *why) {
  if (sodium_init() < 0) {
    *why = "libsodium cannot be initialised";
    return 1;
  }
  std::string path = release_index_path(set);
  std::string part = path + ".part";
  // The "x" makes fopen() fail if the name exists. A part file left behind is removed and the
  // opening tried once more.
  FILE *out = fopen(part.c_str(), "wbx");
  if (!out && errno == EEXIST && unlink(part.c_str()) == 0)
    out = fopen(part.c_str(), "wbx");
  if (!out) {
    *why = part + ": " + strerror(errno);
    return 1;
  }
  fputs("{\"release\": ", out);
  json_put_string(set.newRelease, out);
  if (set.haveSeq)
    fprintf(out, ", \"seq\": %llu", set.seq);
  else
    fputs(", \"seq\": null", out);
  fputs(", \"releases\": ", out);
  json_put_list(set.releases, out);
  fputs(",\n \"archives\": [", out);
  bool failed = false;
  for (size_t i = 0; i < set.archives.size() && !failed; ++i) {
    const ReleaseArchive &archive = set.archives[i];
    std::string item = archive.name + "/update.kob";
    std::string digest;
    uint64_t size = 0;
    // A missing archive fails here with its own message in *why, which the code below must not
    // overwrite.
    if (!file_digest(set.outDir + "/" + item, &digest, &size, why)) {
      failed = true;
      break;
    }
    fprintf(out, "%s\n  {\"kind\": \"%s\", \"from\": ", i ? "," : "",
            archive.full ? "full" : "patch");
    json_put_string_or_null(archive.full ? nullptr : archive.release.c_str(), out);
    fputs(", \"path\": ", out);
    json_put_string(item, out);
    fprintf(out, ", \"size\": %llu, \"blake2b_256\": \"%s\", \"signature\": ",
            static_cast<unsigned long long>(size), digest.c_str());
    std::string signature = item + ".minisig";
    // The signature file is named by rule and not looked for; haveSeq alone decides between its
    // name and null.
    json_put_string_or_null(set.haveSeq ? signature.c_str() : nullptr, out);
    fputc('}', out);
  }
  fputs("]}", out);
  // The data is flushed to disk before the rename, so that after a crash index.json is not a name
  // for bytes never stored.
  bool written = json_finish(out) == 0 && fsync(fileno(out)) == 0;
  int err = errno;
  // The stream is closed in either case, but its errno counts only when nothing failed before it.
  if (fclose(out) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!failed && !written)
    *why = part + ": " + strerror(err);
  // rename() replaces an older index in one step: a reader sees the old one or the new one, whole.
  if (failed || !written || rename(part.c_str(), path.c_str()) != 0) {
    if (!failed && written)
      *why = path + ": " + strerror(errno);
    unlink(part.c_str());
    return 1;
  }
  return 0;
}
