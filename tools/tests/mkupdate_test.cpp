// mkupdate end to end: updates made from two trees, applied by the real updater program in a
// copy of the old tree, must give the new tree byte for byte with its modes; a failed update
// must give back the old files.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archivereader.h"
#include "common.h"
#include "dfxsearch.h"
#include "kob_read.h"
#include "kob_write.h"
#include "manifestwriter.h"
#include "testutil.h"
#include "tooltest.h"

namespace {

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string text(int lines, int variant) {
  std::string t;
  for (int i = 0; i < lines; ++i)
    t += "line " + std::to_string(i) + (i % 50 == variant ? " changed" : "") + " of the text\n";
  return t;
}

// The old and new release trees of the round trips. With `reshaped`, a file of the old tree
// becomes a directory of the new one.
void release_trees(Tree *oldTree, Tree *newTree, bool reshaped) {
  std::string app = random_bytes(60000, 1);
  std::string data = random_bytes(40000, 2);
  std::string real = random_bytes(20000, 3);
  *oldTree = {
      {"bin/app", {app, 0755}},
      {"bin/app-copy", {app, 0755}},
      {"lib/data.bin", {data, 0644}},
      {"doc/readme", {text(400, 1), 0444}},
      {"share/same", {"unchanged\n", 0644}},
      {"share/gone", {"removed\n", 0644}},
      {"old-only/x", {"removed with its directory's last file\n", 0644}},
      {"mode/flip", {"same bytes, new mode\n", 0644}},
      {"mode/both", {text(300, 2), 0644}},
      {"patches/real", {real, 0644}},
      {"empty", {"", 0644}},
      {"grow", {"", 0644}},
  };
  *newTree = {
      {"bin/app", {touched(app, 4), 0755}},
      {"bin/app-copy", {touched(app, 4), 0755}},
      {"lib/data.bin", {random_bytes(40000, 5), 0644}},
      {"doc/readme", {text(400, 7), 0444}},
      {"share/same", {"unchanged\n", 0644}},
      {"mode/flip", {"same bytes, new mode\n", 0755}},
      {"mode/both", {text(300, 3), 0755}},
      {"patches/real", {touched(real, 6), 0644}},
      {"empty", {"", 0644}},
      {"grow", {"now it has bytes\n", 0644}},
      {"newdir/sub/deep", {random_bytes(5000, 8), 0755}},
      {"top-new", {"new at the top\n", 0444}},
  };
  if (reshaped) {
    (*oldTree)["conf"] = {"a file that becomes a directory\n", 0644};
    (*newTree)["conf/inner"] = {"inside the new directory\n", 0644};
  }
}

class Mkupdate : public ::testing::Test {
protected:
  TempDir mDir;
  std::string Old() const { return mDir / "old"; }
  std::string New() const { return mDir / "new"; }
  std::string Out() const { return mDir / "out"; }
  std::string Install() const { return mDir / "install"; }
  // The installed tree without the updater's record of the archive it applied, which an update
  // applied in full leaves in the state directory.
  Tree Installed() const { return read_installed_tree(Install()); }

  ToolRun Make(std::vector<std::string> options = {}) {
    options.push_back(Old());
    options.push_back(New());
    options.push_back(Out());
    return run_tool(MKUPDATE_PATH, options, mDir.path());
  }

  void MakeTrees(const Tree &oldTree, const Tree &newTree) {
    ASSERT_TRUE(make_tree(Old(), oldTree));
    ASSERT_TRUE(make_tree(New(), newTree));
  }

  // Runs the updater on Out() in a fresh copy of the old tree; gives update.status.
  std::string Apply() {
    EXPECT_TRUE(copy_tree(Old(), Install()));
    ToolRun run = run_tool(UPDATER_PATH, {Out(), "0"}, mDir.path(), Install());
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(Out() + "/update.status");
  }

  std::string Manifest() {
    ArchiveReader reader;
    EXPECT_EQ(reader.Open((Out() + "/update.kob").c_str()), kResultOk);
    std::string path = mDir / "manifest.txt";
    EXPECT_EQ(reader.ExtractFile("update.manifest", path.c_str()), kResultOk);
    return read_file(path);
  }

  std::set<std::string> ManifestLines() {
    std::set<std::string> lines;
    std::istringstream in(Manifest());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#')
        lines.insert(line);
    return lines;
  }

  // Rewrites Out()/update.kob with `extra` appended to its manifest.
  void AppendToManifest(const std::string &extra) {
    std::string archive = Out() + "/update.kob";
    std::string manifest = Manifest() + extra;
    KobFile *file = kob_open(archive.c_str());
    ASSERT_NE(file, nullptr);
    std::vector<std::pair<KobItem *, std::string>> items;
    kob_enum_items(
        file,
        [](KobFile *f, KobItem *item, void *closure) {
          std::string stored(item->dataLength, '\0');
          if (kob_read(f, item, 0, &stored[0], item->dataLength) != int(item->dataLength))
            return 1;
          static_cast<std::vector<std::pair<KobItem *, std::string>> *>(closure)->push_back(
              {item, stored});
          return 0;
        },
        &items);
    KobArchiveWriter writer;
    ASSERT_EQ(writer.Open((archive + ".new").c_str()), kResultOk);
    for (const auto &item : items) {
      if (std::string(item.first->name) == "update.manifest")
        continue;
      ASSERT_EQ(writer.AddStored(item.first->name, item.first->mode, bytes(item.second),
                                 item.second.size()),
                kResultOk);
    }
    ASSERT_EQ(writer.AddData("update.manifest", 0644, bytes(manifest), manifest.size()), kResultOk);
    ASSERT_EQ(writer.Finish(), kResultOk);
    kob_close(file);
    ASSERT_EQ(rename((archive + ".new").c_str(), archive.c_str()), 0);
  }
};

TEST_F(Mkupdate, UpdateTurnsOldTreeIntoNewTree) {
  Tree oldTree, newTree;
  release_trees(&oldTree, &newTree, true);
  MakeTrees(oldTree, newTree);
  ToolRun made = Make({"--jobs", "3"});
  ASSERT_EQ(made.status, 0) << made.err;

  std::set<std::string> lines = ManifestLines();
  // A little change is patched, a big one or a mode change is carried whole; copies that change
  // alike share one patch item; a file named like the usual patch prefix moves the patches to
  // another one.
  for (const char *line : {
           "remove \"share/gone\"",
           "remove \"old-only/x\"",
           "remove \"conf\"",
           "patch \"patches-2/bin/app.dfx\" \"bin/app\"",
           "patch \"patches-2/bin/app.dfx\" \"bin/app-copy\"",
           "patch \"patches-2/doc/readme.dfx\" \"doc/readme\"",
           "patch \"patches-2/patches/real.dfx\" \"patches/real\"",
           "add \"lib/data.bin\"",
           "add \"mode/flip\"",
           "add \"mode/both\"",
           "add \"newdir/sub/deep\"",
           "add \"top-new\"",
           "add \"conf/inner\"",
       })
    EXPECT_EQ(lines.count(line), 1u) << line << " missing from\n" << Manifest();
  for (const std::string &line : lines) {
    EXPECT_EQ(line.find("share/same"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"empty\""), std::string::npos) << line;
  }
  // Removals come first, so that a file can make way for a directory of the same name.
  EXPECT_EQ(Manifest().find("\nremove"), Manifest().find('\n'));

  EXPECT_NE(made.err.find("of 13 files"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("4 patched, 3 removed, 2 kept"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("the new tree's files:"), std::string::npos) << made.err;

  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

// Paths reach the updater in double quotes: blanks at either end, tabs, a leading "#" and
// backslashes stay part of the path, in add, patch and remove lines alike.
TEST_F(Mkupdate, PathsWithBlanksAndCommentSignsRoundTrip) {
  const char *const changed[] = {" lead", "trail ",        "tab\there",
                                 "#hash", "sp ace/ in/#x", "back\\slash"};
  Tree oldTree, newTree;
  unsigned seed = 20;
  for (const char *path : changed) {
    std::string content = random_bytes(6000, ++seed);
    oldTree[path] = {content, 0644};
    newTree[path] = {touched(content, seed), 0644};
  }
  oldTree["\t gone "] = {"removed\n", 0644};
  newTree["  #new"] = {"added\n", 0755};
  MakeTrees(oldTree, newTree);
  ToolRun made = Make();
  ASSERT_EQ(made.status, 0) << made.err;

  std::set<std::string> expected = {"remove \"\t gone \"", "add \"  #new\""};
  for (const char *path : changed)
    expected.insert(std::string("patch \"patches/") + path + ".dfx\" \"" + path + "\"");
  EXPECT_EQ(ManifestLines(), expected) << Manifest();
  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

TEST_F(Mkupdate, FailedUpdateGivesBackTheOldFiles) {
  Tree oldTree, newTree;
  release_trees(&oldTree, &newTree, false);
  MakeTrees(oldTree, newTree);
  ASSERT_EQ(Make().status, 0);
  // The last line names an item the archive does not hold: Execute fails at the very end.
  AppendToManifest("add \"zz-not-in-the-archive\"\n");
  EXPECT_EQ(Apply(), "failed: 6\n");

  // Every old file is back with its bytes and its mode, also those the update patched, replaced
  // whole or gave another mode.
  Tree after = Installed();
  for (const auto &file : oldTree) {
    ASSERT_EQ(after.count(file.first), 1u) << file.first;
    EXPECT_TRUE(after[file.first].content == file.second.content) << file.first;
    EXPECT_EQ(after[file.first].mode, file.second.mode) << file.first;
  }
  for (const auto &file : after)
    EXPECT_EQ(file.first.find(".qor-backup"), std::string::npos) << file.first;
}

// A full update adds every file whole and removes those of the old tree that the new one lacks:
// applied, it leaves exactly the new tree.
TEST_F(Mkupdate, FullUpdateAddsEveryFileAndRemovesTheGoneOnes) {
  Tree oldTree, newTree;
  release_trees(&oldTree, &newTree, false);
  MakeTrees(oldTree, newTree);
  ToolRun made = Make({"--full"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::set<std::string> expected = {"remove \"share/gone\"", "remove \"old-only/x\""};
  for (const auto &file : newTree)
    expected.insert("add \"" + file.first + "\"");
  EXPECT_EQ(ManifestLines(), expected) << Manifest();

  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

TEST_F(Mkupdate, PatchLimitKeepsTheBiggestSavings) {
  Tree oldTree, newTree;
  for (int i = 1; i <= 3; ++i) {
    std::string name = "f" + std::to_string(i);
    std::string content = random_bytes(10000 * i, i);
    oldTree[name] = {content, 0644};
    newTree[name] = {touched(content, i + 10), 0644};
  }
  MakeTrees(oldTree, newTree);
  ToolRun made = Make({"--max-patches", "1"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(ManifestLines(),
            (std::set<std::string>{"add \"f1\"", "add \"f2\"", "patch \"patches/f3.dfx\" \"f3\""}));
  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

// Without --max-patches every changed file that a patch carries best is patched, also beyond
// the usual limit of 1024 open descriptors, and the updater applies them all.
TEST_F(Mkupdate, NoPatchLimitByDefault) {
  Tree oldTree, newTree;
  const int count = 1030;
  for (int i = 0; i < count; ++i) {
    std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    std::string content = random_bytes(3000, 1000 + i);
    oldTree[name] = {content, 0644};
    newTree[name] = {touched(content, i), 0644};
  }
  MakeTrees(oldTree, newTree);
  ToolRun made = Make();
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("0 added (0 new, 0 in place of old files), 1030 patched"),
            std::string::npos)
      << made.err;
  std::set<std::string> lines = ManifestLines();
  EXPECT_EQ(lines.size(), size_t(count));
  for (const std::string &line : lines)
    EXPECT_EQ(line.compare(0, 6, "patch "), 0) << line;
  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

// Large files take the paths small ones do not: a new file compressed block by block over the
// threads, changed files matched in stretches and their patches compressed over the threads,
// a file large enough to try fewer sets of match settings, and a file whose samples tell that it
// may compress better whole than patched (it does: nothing of it is in the old file).
TEST_F(Mkupdate, LargeFilesRoundTrip) {
  std::string big = random_bytes(3300000, 40);
  std::string medium = random_bytes(1300000, 41);
  std::string changedBig = big;
  std::string changedMedium = medium;
  for (size_t at = 1000; at < changedBig.size(); at += 70001)
    changedBig.insert(at, random_bytes(1 + at % 50, unsigned(at)));
  for (size_t at = 5000; at < changedMedium.size(); at += 9973)
    changedMedium[at] = static_cast<char>(changedMedium[at] + 1);
  std::string zeros(2500000, '\0');
  Tree oldTree = {{"big", {big, 0755}},
                  {"medium", {medium, 0644}},
                  {"text", {random_bytes(1200000, 43), 0644}}};
  Tree newTree = {{"big", {changedBig, 0755}},
                  {"medium", {changedMedium, 0644}},
                  {"new/large", {random_bytes(1500000, 42), 0644}},
                  {"new/zeros", {zeros, 0644}},
                  {"text", {text(60000, 5), 0644}}};
  MakeTrees(oldTree, newTree);
  ToolRun made = Make({"--jobs", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(ManifestLines(),
            (std::set<std::string>{"patch \"patches/big.dfx\" \"big\"",
                                   "patch \"patches/medium.dfx\" \"medium\"", "add \"new/large\"",
                                   "add \"new/zeros\"", "add \"text\""}));
  // Both patches are small beside the files; the file of zeros is a few bytes.
  std::map<std::string, size_t> stored;
  std::istringstream listed(
      run_tool(KOBTOOL_PATH, {"list", Out() + "/update.kob"}, mDir.path()).out);
  std::string name, mode;
  size_t length = 0, offset = 0;
  while (listed >> name >> mode >> length >> offset)
    stored[name] = length;
  EXPECT_LT(stored["patches/big.dfx"] * 20, big.size());
  EXPECT_LT(stored["patches/medium.dfx"] * 20, medium.size());
  EXPECT_LT(stored["new/zeros"], 1000u);
  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

// A file from 32 MiB on is read as its patch is searched, in windows, and whole only after the
// old file's suffix array is gone; the update is the same kind: a small patch that applies
// exactly. An old file that was empty gives nothing to search but must still be carried.
TEST_F(Mkupdate, FileReadWhileItsPatchIsSearchedRoundTrips) {
  const size_t size = kDfxReadWhileSearchedFrom + 3000000;
  std::string huge = random_bytes(size, 44);
  std::string changedHuge = huge;
  for (size_t at = 7000; at < changedHuge.size(); at += 3000017)
    changedHuge.insert(at, random_bytes(1 + at % 30, unsigned(at)));
  changedHuge[size / 2] = static_cast<char>(changedHuge[size / 2] + 1);
  Tree oldTree = {{"grown", {"", 0644}}, {"huge", {huge, 0644}}};
  Tree newTree = {{"grown", {random_bytes(size, 45), 0644}}, {"huge", {changedHuge, 0644}}};
  MakeTrees(oldTree, newTree);
  ToolRun made = Make({"--jobs", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(ManifestLines(),
            (std::set<std::string>{"add \"grown\"", "patch \"patches/huge.dfx\" \"huge\""}));
  std::istringstream listed(
      run_tool(KOBTOOL_PATH, {"list", Out() + "/update.kob"}, mDir.path()).out);
  std::string name, mode;
  size_t length = 0, offset = 0;
  std::map<std::string, size_t> stored;
  while (listed >> name >> mode >> length >> offset)
    stored[name] = length;
  EXPECT_LT(stored["patches/huge.dfx"] * 100, size);
  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

TEST_F(Mkupdate, RefusesPathsTheUpdateCannotCarry) {
  // One byte longer than the updater's 1024-byte path buffers hold with ".qor-backup" appended.
  std::string tooLong;
  while (tooLong.size() + 201 < kMaxTargetPathLength)
    tooLong += std::string(200, 'd') + "/";
  tooLong += std::string(kMaxTargetPathLength + 1 - tooLong.size(), 'f');
  // One byte longer than a name that leaves room for ".qor-backup" in 255 bytes.
  std::string longName(kMaxBackedUpNameLength + 1, 'n');
  struct Case {
    const char *name;
    Tree oldTree;
    Tree newTree;
    const char *link; // a symbolic link made in the old tree: "path=target"
    std::string message;
  };
  std::vector<Case> cases = {
      {"double quote", {}, {{"say \"hi\"", {"x", 0644}}}, nullptr, "double quote"},
      {"line break", {}, {{"two\nlines", {"x", 0644}}}, nullptr, "line break"},
      {"manifest name", {}, {{"update.manifest", {"x", 0644}}}, nullptr, "manifest item"},
      {"hashes name", {}, {{"update.hashes", {"x", 0644}}}, nullptr, "hashes item"},
      {"backup name", {}, {{"lib/x.qor-backup", {"x", 0644}}}, nullptr, "the updater's own"},
      {"state directory", {}, {{".qor-update/seq", {"x", 0644}}}, nullptr, "the updater's own"},
      {"directory becomes a file",
       {{"d/inside", {"x", 0644}}},
       {{"d", {"y", 0644}}},
       nullptr,
       "d: is a directory in the old tree"},
      {"under an old link",
       {},
       {{"lib/x.so", {"y", 0644}}},
       "lib=/tmp",
       "lib/x.so: lies under \"lib\", a symbolic link in the old tree"},
      {"an old link itself", {}, {{"run", {"y", 0644}}}, "run=/tmp/elsewhere", "symbolic link"},
      {"too long for the backup name", {}, {{tooLong, {"x", 0644}}}, nullptr, "path buffers"},
      // A file the update changes or removes is first renamed to NAME.qor-backup, which must
      // be a name the file system takes.
      {"changed, its backup name too long",
       {{"lib/" + longName, {"old", 0644}}},
       {{"lib/" + longName, {"longer new", 0644}}},
       nullptr,
       "lib/" + longName + ": the updater cannot change it: its name is 245 bytes"},
      {"changed in place, its backup name too long",
       {{longName, {"abc", 0644}}},
       {{longName, {"xyz", 0644}}},
       nullptr,
       "the updater cannot change it: its name is 245 bytes, beyond the updater's limit"},
      {"removed, its backup name too long",
       {{longName, {"abc", 0644}}},
       {},
       nullptr,
       "the updater cannot remove it: its name is 245 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + Old() + "' '" + New() + "' '" + Out() + "'").c_str()), 0);
    MakeTrees(c.oldTree, c.newTree);
    if (c.link) {
      std::string link = c.link;
      size_t eq = link.find('=');
      ASSERT_EQ(symlink(link.substr(eq + 1).c_str(), (Old() + "/" + link.substr(0, eq)).c_str()),
                0);
    }
    ToolRun run = Make();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(path_exists(Out() + "/update.kob"));
  }
}

// A name at the backup limit can be changed; a longer one can still be added new, since a new
// file needs no backup.
TEST_F(Mkupdate, NamesAtTheBackupLimitApply) {
  std::string longest(kMaxBackedUpNameLength, 'm');
  std::string longer(kMaxBackedUpNameLength + 6, 'w');
  Tree oldTree = {{longest, {"the old text\n", 0644}}, {"gone/" + longest, {"x", 0644}}};
  Tree newTree = {{longest, {"the new text, longer\n", 0644}}, {longer, {"new\n", 0644}}};
  MakeTrees(oldTree, newTree);
  ToolRun run = Make();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Apply(), "succeeded\n");
  EXPECT_EQ(Installed(), newTree);
}

// The archive cannot carry links: one the same in both trees is fine, since the installation
// keeps it; one new, gone or changed refuses the update, unless --skip-links leaves it out.
TEST_F(Mkupdate, LinksThatChangeAreRefusedUnlessSkipped) {
  struct Case {
    const char *name;
    const char *oldLink; // target of "libfoo.so" in the old tree, or null for none
    const char *newLink; // the same in the new tree
    const char *message; // what mkupdate says about the link; null: nothing
  } cases[] = {
      {"the same in both", "libfoo.so.2", "libfoo.so.2", nullptr},
      {"changed", "libfoo.so.2", "libfoo.so.3",
       "libfoo.so: symbolic link changed from -> libfoo.so.2 to -> libfoo.so.3"},
      {"new", nullptr, "libfoo.so.3",
       "libfoo.so: symbolic link (-> libfoo.so.3) in the new tree, not in the old tree"},
      {"gone", "libfoo.so.2", nullptr,
       "libfoo.so: symbolic link (-> libfoo.so.2) in the old tree, not in the new tree"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        system(
            ("rm -rf '" + Old() + "' '" + New() + "' '" + Out() + "' '" + Install() + "'").c_str()),
        0);
    MakeTrees({{"a", {"old a\n", 0644}}}, {{"a", {"new a\n", 0644}}});
    if (c.oldLink) {
      ASSERT_EQ(symlink(c.oldLink, (Old() + "/libfoo.so").c_str()), 0);
    }
    if (c.newLink) {
      ASSERT_EQ(symlink(c.newLink, (New() + "/libfoo.so").c_str()), 0);
    }

    ToolRun strict = Make();
    if (!c.message) {
      EXPECT_EQ(strict.status, 0) << strict.err;
      EXPECT_EQ(strict.err.find("libfoo"), std::string::npos) << strict.err;
      EXPECT_EQ(Apply(), "succeeded\n");
      continue;
    }
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find(std::string("mkupdate: error: ") + c.message +
                              "; an update cannot carry links\n"),
              std::string::npos)
        << strict.err;
    EXPECT_NE(strict.err.find("--skip-links"), std::string::npos) << strict.err;
    EXPECT_FALSE(path_exists(Out() + "/update.kob"));

    ToolRun skipping = Make({"--skip-links"});
    ASSERT_EQ(skipping.status, 0) << skipping.err;
    EXPECT_NE(skipping.err.find(std::string("mkupdate: note: ") + c.message + ", left out\n"),
              std::string::npos)
        << skipping.err;
    EXPECT_EQ(Manifest().find("libfoo"), std::string::npos);
    EXPECT_EQ(Apply(), "succeeded\n");
    EXPECT_EQ(Installed(), (Tree{{"a", {"new a\n", 0644}}}));
  }
}

// Finds `"key": ` in a one-line JSON object and gives the text of its value up to the next
// comma or closing bracket outside a string; enough for the flat summary.
std::string json_value(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos)
    return "(missing)";
  size_t start = at + key.size() + 4;
  bool inString = false;
  int depth = 0;
  for (size_t i = start; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if ((c == ',' || c == '}' || c == ']') && depth == 0) {
      return json.substr(start, i - start);
    }
  }
  return "(unterminated)";
}

// A JSON document is valid when Python's parser takes it; it runs on the captured output.
bool python_parses_json(const std::string &json, const std::string &dir) {
  std::string path = dir + "/summary.json";
  if (!write_file(path, json))
    return false;
  return system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'")
                    .c_str()) == 0;
}

TEST_F(Mkupdate, JsonSummaryOnStandardOutput) {
  MakeTrees({{"same", {"same\n", 0644}},
             {"gone", {"gone\n", 0644}},
             {"big", {text(2000, 1), 0644}},
             {"tab\tname", {"old\n", 0644}}},
            {{"same", {"same\n", 0644}},
             {"new", {"new\n", 0644}},
             {"big", {text(2000, 2), 0644}},
             {"tab\tname", {"new\n", 0644}}});
  ToolRun made = Make({"--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(python_parses_json(made.out, mDir.path())) << made.out;
  EXPECT_EQ(made.out.back(), '\n');
  EXPECT_EQ(made.out.find('\n'), made.out.size() - 1) << "one line";
  EXPECT_EQ(json_value(made.out, "written"), "true");
  EXPECT_EQ(json_value(made.out, "archive"), "\"" + Out() + "/update.kob\"");
  EXPECT_EQ(json_value(made.out, "added"), "2"); // new, and tab\tname whole
  EXPECT_EQ(json_value(made.out, "new"), "1");
  EXPECT_EQ(json_value(made.out, "replaced"), "1");
  EXPECT_EQ(json_value(made.out, "patched"), "1");
  EXPECT_EQ(json_value(made.out, "removed"), "1");
  EXPECT_EQ(json_value(made.out, "kept"), "1");
  struct stat st;
  ASSERT_EQ(stat((Out() + "/update.kob").c_str(), &st), 0);
  EXPECT_EQ(json_value(made.out, "archive_bytes"), std::to_string(st.st_size));
  EXPECT_EQ(json_value(made.out, "refused"), "[]");
  EXPECT_EQ(Apply(), "succeeded\n");

  // Refused: nothing written, the paths named.
  ASSERT_EQ(system(("rm -rf '" + Out() + "'").c_str()), 0);
  ASSERT_TRUE(write_file(New() + "/say \"hi\"", "x"));
  ToolRun refused = Make({"--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(python_parses_json(refused.out, mDir.path())) << refused.out;
  EXPECT_EQ(json_value(refused.out, "written"), "false");
  EXPECT_NE(json_value(refused.out, "refused").find("say \\\"hi\\\""), std::string::npos)
      << refused.out;
  EXPECT_NE(json_value(refused.out, "error"), "\"\"");

  // Without --json, standard output stays empty.
  ASSERT_EQ(unlink((New() + "/say \"hi\"").c_str()), 0);
  ToolRun quiet = Make();
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
}

TEST_F(Mkupdate, UnreadableInputFailsClearly) {
  ASSERT_TRUE(make_tree(New(), {{"a", {"x", 0644}}}));
  ToolRun noOld = Make();
  EXPECT_EQ(noOld.status, 1);
  EXPECT_NE(noOld.err.find("cannot read " + Old() + ": No such file or directory"),
            std::string::npos)
      << noOld.err;

  ASSERT_TRUE(make_tree(Old(), {}));
  ASSERT_TRUE(write_file(Out(), "a file where the output directory should be"));
  ToolRun badOut = Make();
  EXPECT_EQ(badOut.status, 1);
  EXPECT_NE(badOut.err.find("Not a directory"), std::string::npos) << badOut.err;

  EXPECT_EQ(run_tool(MKUPDATE_PATH, {Old(), New()}, mDir.path()).status, 2);
}

} // namespace
