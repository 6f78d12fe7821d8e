// A release in one run: mkupdate with several old trees makes an update per old release, a full
// one and an index. Each update, applied by the real updater to its release, and the full one
// applied to every release, must give exactly the new tree; the index must describe the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "testutil.h"
#include "tooltest.h"

namespace {

// Writes three old release trees and a new one to a temporary directory, runs mkupdate over them
// as a child process, and judges it by exit status, messages and the files it leaves. The trees
// start in memory, SetUp puts them on disk, MakeSet runs the tool over the whole set, and Apply
// runs the updater on a copy of one old tree and reads the result back to compare with mNew. These
// names double as directory names and as the expected names in the index, so their order is also
// the order of the archives.
const char *const kReleases[] = {"1.0", "1.1", "1.2"};

// The digest is BLAKE2b with a 32-byte output and no key. Its 32 bytes give 64 hex digits, and the
// closing NUL makes the buffer 65.
std::string blake2b_256(const std::string &data) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof(digest), reinterpret_cast<const unsigned char *>(data.data()),
                     data.size(), nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
  return hex;
}

// Three old releases and the new one: a library that changes a little in each, files that come
// and go, a mode that changes, a file that only the middle release has.
void release_trees(std::vector<Tree> *olds, Tree *newTree) {
  std::string lib = random_bytes(80000, 1);
  olds->clear();
  for (int r = 0; r < 3; ++r) {
    Tree tree;
    std::string version = lib;
    // The changes add up: 1.0 differs from the base at byte 1000, 1.1 at 1000 and 2000, 1.2 at
    // 1000, 2000 and 3000. XOR with a nonzero value is sure to change the byte.
    for (int k = 0; k <= r; ++k)
      version[1000 * (k + 1)] ^= 0x5a;
    tree["lib/libcore.so"] = {version, 0755};
    tree["share/readme"] = {"release " + std::string(kReleases[r]) + "\n", 0644};
    // The seeds 10, 11 and 12 here and 13 in the new tree give unrelated contents. The new mode is
    // 0755, so the mode changes from 1.0 and 1.1 but not from 1.2.
    tree["bin/tool"] = {random_bytes(3000, 10 + r), mode_t(r == 2 ? 0755 : 0700)};
    if (r == 0)
      tree["bin/c_rehash"] = {"only in the first release\n", 0755};
    if (r == 1)
      tree["plugins/middle.so"] = {random_bytes(5000, 20), 0644};
    tree["share/same"] = {"the same everywhere\n", 0644};
    olds->push_back(tree);
  }
  std::string now = lib;
  // The new library starts from the unchanged base, so it has none of the flipped bytes. The 17
  // inserted characters shift all that follows byte 40000 and make it 80017 bytes long.
  now.insert(40000, "a little new code");
  *newTree = {
      {"lib/libcore.so", {now, 0755}},
      {"share/readme", {"release 2.0\n", 0644}},
      {"bin/tool", {random_bytes(3000, 13), 0755}},
      {"share/same", {"the same everywhere\n", 0644}},
      {"share/new file", {"new in 2.0\n", 0444}},
  };
}

class ReleaseSet : public ::testing::Test {
protected:
  // The old trees lie in rel/ under their release names because mkupdate names an update after the
  // last part of the old directory's path: rel/1.0 gives from-1.0.
  void SetUp() override {
    release_trees(&mOlds, &mNew);
    ASSERT_EQ(mkdir((mDir / "rel").c_str(), 0755), 0);
    for (int r = 0; r < 3; ++r)
      ASSERT_TRUE(make_tree(OldDir(r), mOlds[r]));
    ASSERT_TRUE(make_tree(mDir / "2.0", mNew));
  }
  std::string OldDir(int r) const { return mDir / (std::string("rel/") + kReleases[r]); }
  std::string Out() const { return mDir / "out"; }
  ToolRun Make(std::vector<std::string> args) { return run_tool(MKUPDATE_PATH, args, mDir.path()); }
  // The order of operands matters: old trees first, then the new tree, then the output directory.
  // Options go in front of them.
  ToolRun MakeSet(std::vector<std::string> options) {
    for (int r = 0; r < 3; ++r)
      options.push_back(OldDir(r));
    options.push_back(mDir / "2.0");
    options.push_back(Out());
    return Make(options);
  }
  // Applies an archive with the real updater to a fresh copy of release r; gives the tree.
  Tree Apply(const std::string &archive, int r, const std::string &tag) {
    // The tag keeps the directories of one test apart; using a tag twice would make the mkdir
    // below fail. The checks are EXPECT and not ASSERT because a fatal one returns no value and
    // cannot stand in a function that gives a Tree.
    std::string install = mDir / ("install-" + tag);
    std::string updateDir = mDir / ("update-" + tag);
    EXPECT_TRUE(copy_tree(OldDir(r), install));
    EXPECT_EQ(mkdir(updateDir.c_str(), 0755), 0);
    EXPECT_TRUE(write_file(updateDir + "/update.kob", read_file(archive)));
    ToolRun run = run_tool(UPDATER_PATH, {updateDir, "0"}, mDir.path(), install);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(updateDir + "/update.status"), "succeeded\n") << tag;
    return read_installed_tree(install);
  }
  std::string Pick(const std::string &json, const std::string &path) {
    return json_pick(json, path, mDir.path());
  }
  TempDir mDir;
  std::vector<Tree> mOlds;
  Tree mNew;
};

TEST_F(ReleaseSet, EveryArchiveTurnsEveryReleaseItFitsIntoTheNewTree) {
  // Four jobs here, two in the runs for a single release below: equal bytes then also show that
  // the archive does not depend on the number of jobs.
  ToolRun made = MakeSet({"--jobs", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Without --json stdout stays empty; progress and results go to stderr.
  EXPECT_EQ(made.out, "");
  EXPECT_NE(made.err.find("mkupdate: from-1.1: comparing 5 files"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find(Out() + "/index.json: 4 updates from 3 releases and a full one"),
            std::string::npos)
      << made.err;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(kReleases[r]);
    std::string from = Out() + "/from-" + kReleases[r] + "/update.kob";
    // The tree and its modes exactly: also no file of an old release is left.
    EXPECT_EQ(Apply(from, r, std::string("patch-") + kReleases[r]), mNew);
    EXPECT_EQ(Apply(Out() + "/full/update.kob", r, std::string("full-") + kReleases[r]), mNew);
    // Each release's update is the one a run for that release alone makes.
    std::string alone = mDir / (std::string("alone-") + kReleases[r]);
    // With a single old release the archive lands directly in the output directory, without a
    // from- directory.
    ASSERT_EQ(Make({"--jobs", "2", OldDir(r), mDir / "2.0", alone}).status, 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary archives.
    EXPECT_TRUE(read_file(alone + "/update.kob") == read_file(from));
  }
  // The full one is what --full makes from all three.
  ToolRun full = Make({"--full", OldDir(0), OldDir(1), OldDir(2), mDir / "2.0", mDir / "full"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_TRUE(read_file(mDir / "full/update.kob") == read_file(Out() + "/full/update.kob"));
  // Even with several old trees, --full makes one archive and no index.
  EXPECT_FALSE(path_exists(mDir / "full/index.json"));
}

TEST_F(ReleaseSet, IndexDescribesEachArchive) {
  ToolRun made = MakeSet({"--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string index = read_file(Out() + "/index.json");
  // Pick gives the value as JSON text, so strings keep their quotes and a missing value reads
  // null. The path is a Python expression, which is why __len__() works below.
  EXPECT_EQ(Pick(index, "[\"release\"]"), "\"2.0\"");
  EXPECT_EQ(Pick(index, "[\"seq\"]"), "null");
  EXPECT_EQ(Pick(index, "[\"releases\"]"), "[\"1.0\", \"1.1\", \"1.2\"]");
  EXPECT_EQ(Pick(index, "[\"archives\"].__len__()"), "4");
  for (int i = 0; i < 4; ++i) {
    std::string at = "[\"archives\"][" + std::to_string(i) + "]";
    // The patches come in the order of the operands, 0 to 2, and the full archive is last, at 3.
    bool full = i == 3;
    std::string name = full ? "full" : std::string("from-") + kReleases[i];
    SCOPED_TRACE(name);
    std::string archive = read_file(Out() + "/" + name + "/update.kob");
    EXPECT_EQ(Pick(index, at + "[\"kind\"]"), full ? "\"full\"" : "\"patch\"");
    EXPECT_EQ(Pick(index, at + "[\"from\"]"),
              full ? "null" : "\"" + std::string(kReleases[i]) + "\"");
    // The path is relative to the directory of the index, so the whole output can be moved; the
    // summary on stdout gives the path as built from the operand instead.
    EXPECT_EQ(Pick(index, at + "[\"path\"]"), "\"" + name + "/update.kob\"");
    EXPECT_EQ(Pick(index, at + "[\"size\"]"), std::to_string(archive.size()));
    EXPECT_EQ(Pick(index, at + "[\"blake2b_256\"]"), "\"" + blake2b_256(archive) + "\"");
    EXPECT_EQ(Pick(index, at + "[\"signature\"]"), "null");
    // The JSON summary has each archive's own summary.
    EXPECT_EQ(Pick(made.out, "[\"archives\"][" + std::to_string(i) + "][\"archive\"]"),
              "\"" + Out() + "/" + name + "/update.kob\"");
  }
  EXPECT_EQ(Pick(made.out, "[\"written\"]"), "true");
  EXPECT_EQ(Pick(made.out, "[\"index\"]"), "\"" + Out() + "/index.json\"");
  EXPECT_EQ(Pick(made.out, "[\"archives\"][3][\"removed\"]"), "2"); // c_rehash, middle.so
  // The full archive must fit each of the three releases, so it cannot hold patches against one of
  // them. For the same reason its removals are gathered from all three, although no single release
  // has both files.
  EXPECT_EQ(Pick(made.out, "[\"archives\"][3][\"patched\"]"), "0");
}

TEST_F(ReleaseSet, SignedSetSignsEveryArchiveWithTheSeq) {
  std::string key = mDir / "v.key";
  std::string pub = mDir / "v.pub";
  // -W makes a key without a password, so that nothing here waits for a prompt.
  int rc =
      system(("minisign -G -f -W -p '" + pub + "' -s '" + key + "' </dev/null >/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  ToolRun made = MakeSet({"--sign", key, "--seq", "17"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string index = read_file(Out() + "/index.json");
  EXPECT_EQ(Pick(index, "[\"seq\"]"), "17");
  for (int i = 0; i < 4; ++i) {
    std::string name = i == 3 ? "full" : std::string("from-") + kReleases[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(Pick(index, "[\"archives\"][" + std::to_string(i) + "][\"signature\"]"),
              "\"" + name + "/update.kob.minisig\"");
    // verify gets the archive alone and finds the signature beside it. It reads the seq from
    // there, so this also shows that the one number given went into all four signatures.
    ToolRun verified = run_tool(
        KOBTOOL_PATH, {"verify", "--json", Out() + "/" + name + "/update.kob", "--keys", pub},
        mDir.path());
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(Pick(verified.out, "[\"seq\"]"), "17");
  }
}

// Mistakes refused before anything is written: each with its message and status.
TEST_F(ReleaseSet, RefusesAnOutputInsideATreeAndReleasesOfOneName) {
  // A second directory whose last part is 1.1, with the same contents as rel/1.1: the clash is in
  // the name, not in the path.
  ASSERT_EQ(mkdir((mDir / "other").c_str(), 0755), 0);
  ASSERT_TRUE(make_tree(mDir / "other/1.1", mOlds[1]));
  struct Case {
    std::vector<std::string> args;
    std::string out; // the output directory that must not appear
    // Where the text starts with " is inside", the test leaves open how the output path is spelled
    // in the message. The case with 2.0/../2.0/x shows that the path is resolved before it is
    // compared with the trees.
    std::string says;
  } cases[] = {
      {{OldDir(0), mDir / "2.0", mDir / "2.0/out"},
       mDir / "2.0/out",
       (mDir / "2.0/out") + " is inside the tree " + (mDir / "2.0") +
           ": the next update made from it would carry the archive; nothing written"},
      {{OldDir(0), mDir / "2.0", OldDir(0) + "/share/out"},
       OldDir(0) + "/share/out",
       (OldDir(0) + "/share/out") + " is inside the tree " + OldDir(0)},
      {{OldDir(0), OldDir(1), mDir / "2.0", mDir / "2.0/../2.0/x"},
       mDir / "2.0/x",
       " is inside the tree " + (mDir / "2.0")},
      {{"--full", OldDir(0), mDir / "2.0", mDir / "2.0"}, "", " is inside the tree "},
      {{OldDir(1), mDir / "other/1.1", mDir / "2.0", Out()},
       Out(),
       "two old releases are named 1.1; their updates would share from-1.1"},
      {{OldDir(1), mDir.path() + "/.", mDir / "2.0", Out()},
       Out(),
       mDir.path() + "/.: no name for its update"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    ToolRun run = Make(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("mkupdate: "), std::string::npos);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Empty where the output directory is the new tree itself, which exists anyway; that case
    // rests on the comparison of the trees after the loop.
    if (!c.out.empty()) {
      EXPECT_FALSE(path_exists(c.out));
    }
  }
  EXPECT_EQ(read_tree(mDir / "2.0"), mNew);
  EXPECT_EQ(read_tree(OldDir(0)), mOlds[0]);
}

} // namespace
