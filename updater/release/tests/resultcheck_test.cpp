// The updater's check of what it writes against the release's hashes: an add's item or a
// patch's result that is not the release's file is refused in Prepare with nothing changed,
// whether the result is held in memory or streams; an archive without the hashes applies as
// before.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "actions.h"
#include "archivereader.h"
#include "common.h"
#include "installfixture.h"
#include "patchactions.h"
#include "patchwriter.h"
#include "releasehashes.h"
#include "resultcheck.h"
#include "testutil.h"

namespace {

const unsigned char *bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// A line of update.hashes for content at path.
std::string hash_line(const std::string &path, const std::string &content, unsigned mode = 0644) {
  ReleaseFile file;
  release_hash(bytes(content), content.size(), file.hash);
  file.size = content.size();
  file.mode = mode;
  file.path = path;
  return release_hash_line(file);
}

// Every regular file under the current directory with its bytes and mode.
std::map<std::string, std::string> tree_here() {
  std::map<std::string, std::string> files;
  walk_tree(".", [&](const std::string &path, const struct stat &st) {
    if (S_ISREG(st.st_mode))
      files[path] = std::to_string(st.st_mode & 07777) + ":" + read_file(path);
  });
  return files;
}

const std::string kOldLib = std::string(20000, 'o') + "the old library's end";
const std::string kNewLib = std::string(20000, 'o') + "the new library's longer end";
const char kManifest[] = "add \"bin/a\"\npatch \"p/lib.dfx\" \"lib.so\"\nremove \"gone\"\n";

class ReleaseCheck : public InstallFixture {
protected:
  // The installation before the update.
  static void OldTree() {
    ASSERT_TRUE(write_file("bin/a", "old a\n", 0755));
    ASSERT_TRUE(write_file("lib.so", kOldLib));
    ASSERT_TRUE(write_file("gone", "to be removed\n"));
    ASSERT_TRUE(write_file("kept", "not written by the update\n"));
  }
  // The archive: a new bin/a, a patch of lib.so to kNewLib, and the hashes given (none when
  // hashes is null).
  std::string Make(const char *hashes) {
    mKob.AddItem("update.manifest", 0644, kManifest);
    mKob.AddItem("bin/a", 0755, "new a\n");
    mKob.AddItem("p/lib.dfx", 0644, make_patch(kOldLib, kNewLib));
    if (hashes)
      mKob.AddItem(kHashesItem, 0644, hashes);
    return Archive();
  }
};

// Through the driver: the release's bytes apply; anything else is refused with 8, its file
// named in the log, and the installation as it was.
TEST_F(ReleaseCheck, FilesThatAreNotTheReleasesAreRefusedInPrepare) {
  const std::string a = hash_line("bin/a", "new a\n", 0755);
  const std::string lib = hash_line("lib.so", kNewLib);
  // A line for a file the update does not write is never read against the installation.
  const std::string kept = hash_line("kept", "other bytes than the installation's\n");
  struct Case {
    const char *name;
    std::string hashes;
    int result;
    const char *log; // a line the log must hold
  };
  const Case cases[] = {
      {"the release", a + lib + kept, kResultOk, "EXECUTE PATCH lib.so\n"},
      {"an add item with other bytes", hash_line("bin/a", "new A\n", 0755) + lib, kResultBadData,
       "release hashes: bin/a: other bytes than the release's\n"},
      {"a patch result with other bytes", a + hash_line("lib.so", kNewLib + "!"), kResultBadData,
       "release hashes: lib.so: other bytes than the release's\n"},
      {"a patch result of the right size, other bytes",
       a + hash_line("lib.so", std::string(kNewLib).replace(0, 1, "x")), kResultBadData,
       "release hashes: lib.so: other bytes than the release's\n"},
      {"a file the release has not", lib, kResultBadData,
       "release hashes: bin/a: not a file of the release\n"},
      {"hashes that are not sound", a + "not a line\n", kResultBadData,
       "release hashes: update.hashes: line 2: no hash of 64 hex digits and a blank\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mKob = KobWriter();
    std::string archive = Make(c.hashes.c_str());
    InInstall([&] {
      OldTree();
      std::map<std::string, std::string> before = tree_here();
      LogCapture log;
      EXPECT_EQ(run_update(archive, kManifest), c.result);
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
      if (c.result == kResultOk) {
        EXPECT_EQ(read_file("bin/a"), "new a\n");
        EXPECT_TRUE(read_file("lib.so") == kNewLib);
        EXPECT_FALSE(path_exists("gone"));
        return;
      }
      // Refused before the first change: no EXECUTE line, no journal, every file as it was.
      EXPECT_EQ(log.text().find("EXECUTE"), std::string::npos) << log.text();
      EXPECT_TRUE(tree_here() == before);
      EXPECT_FALSE(path_exists(".qor-update"));
    });
  }
}

TEST_F(ReleaseCheck, AnArchiveWithoutHashesAppliesAsBefore) {
  std::string archive = Make(nullptr);
  InInstall([&] {
    OldTree();
    LogCapture log;
    EXPECT_EQ(run_update(archive, kManifest), kResultOk);
    EXPECT_EQ(read_file("bin/a"), "new a\n");
    EXPECT_TRUE(read_file("lib.so") == kNewLib);
    EXPECT_FALSE(path_exists("gone"));
    EXPECT_EQ(log.text().find("release hashes"), std::string::npos) << log.text();
  });
}

// With no room in the budget the results stream in Execute; Prepare still judges them, as
// they stream through the hash, and an add or a patch that is not the release's is refused.
TEST_F(ReleaseCheck, ResultsBeyondTheBudgetAreJudgedAsTheyStream) {
  const std::string a = hash_line("bin/a", "new a\n", 0755);
  const std::string lib = hash_line("lib.so", kNewLib);
  struct Case {
    const char *name;
    std::string hashes;
    int add;   // Prepare's result for the add
    int patch; // and for the patch
  };
  const Case cases[] = {
      {"the release", a + lib, kResultOk, kResultOk},
      {"other bytes", hash_line("bin/a", "new A\n") + hash_line("lib.so", kNewLib + "!"),
       kResultBadData, kResultBadData},
      {"no lines for them", hash_line("kept", "x"), kResultBadData, kResultBadData},
  };
  for (const Case &c : cases) {
    for (size_t room : {size_t(0), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(room));
      mKob = KobWriter();
      std::string archive = Make(c.hashes.c_str());
      InInstall([&] {
        OldTree();
        ASSERT_EQ(kResultOk, gArchiveReader.Open(archive.c_str()));
        ASSERT_EQ(kResultOk, gResultCheck.Load(&gArchiveReader));
        char addLine[] = "\"bin/a\"";
        char patchLine[] = "\"p/lib.dfx\" \"lib.so\"";
        // The budget outlives the actions, which give their room back to it.
        MemoryBudget budget(room);
        AddFile add;
        PatchFile patch;
        ASSERT_EQ(kResultOk, add.Parse(addLine));
        ASSERT_EQ(kResultOk, patch.Parse(patchLine));
        LogCapture log;
        add.Compute(&budget);
        patch.Compute(&budget);
        EXPECT_EQ(add.Prepare(), c.add) << log.text();
        EXPECT_EQ(patch.Prepare(), c.patch) << log.text();
        gResultCheck.Clear();
        gArchiveReader.Close();
      });
    }
  }
}

} // namespace
