// A vendor's release in one run: from several old release trees and the new one, an update per
// old release (OUT_DIR/from-<name>/update.kob), a full update that fits any of them
// (OUT_DIR/full/update.kob), and OUT_DIR/index.json, which tells an application which archive
// fits its release.
#ifndef PARVEK_TOOLS_RELEASESET_H
#define PARVEK_TOOLS_RELEASESET_H

#include <functional>
#include <string>
#include <vector>

#include "treecompare.h"
#include "updatesummary.h"

// One archive of the set.
struct ReleaseArchive {
  std::string name;                  // "from-<release>" or "full": its directory in OUT_DIR
  std::string release;               // the old release it applies to; empty for the full one
  std::vector<const char *> oldDirs; // the old trees it is made from
  std::string outDir;                // OUT_DIR/<name>
  bool full = false;
  int status = 0; // mkupdate's exit status for this archive
  UpdateSummary summary;
};

struct ReleaseSet {
  std::string outDir;
  std::string newRelease;               // the name of NEW_DIR
  std::vector<std::string> releases;    // the names of the old releases, in the order given
  std::vector<ReleaseArchive> archives; // one per old release, then the full one
  bool haveSeq = false;                 // the archives are signed, with this seq
  unsigned long long seq = 0;
};

// A release's name: the last component of its directory's path. Empty when there is none that
// can name a directory ("", ".", "..", "/").
std::string release_name(const char *dir);

// Plans the set. Gives true, or false with *why when a release has no name or two share one.
bool plan_release_set(const std::vector<const char *> &oldDirs, const char *newDir,
                      const char *outDir, ReleaseSet *set, std::string *why);

// Whether OUT_DIR lies inside one of the trees (or is one): an update written there would be
// carried by the next update made from that tree. Gives true, or false with *why.
bool out_dir_outside_trees(const char *outDir, const std::vector<const char *> &trees,
                           std::string *why);

// Compares the new tree with each old one, all walked at the same time. The files and their
// old sizes and modes are those against the first old tree; removed, notes, errors and links
// gather those of every old tree, each once. Gives 0, or 1 with *why naming what could not be
// read.
int compare_releases(const std::vector<const char *> &oldDirs, const char *newDir,
                     TreeComparison *out, std::string *why);

// Makes every archive of the set at the same time, each on a thread of its own that calls
// make(archive) and sets its status. Gives 0 when every archive was made, else the highest
// status.
int make_release_set(ReleaseSet *set, const std::function<int(ReleaseArchive *)> &make);

// Writes OUT_DIR/index.json (through index.json.part): for each archive its kind, the release
// it applies to, its path, size, BLAKE2b-256 and signature file. Gives 0, or 1 with *why.
int write_release_index(const ReleaseSet &set, std::string *why);

// The index's path in OUT_DIR.
std::string release_index_path(const ReleaseSet &set);

#endif
