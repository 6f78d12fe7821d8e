#include "patchactions.h"

#include "archivereader.h"
#include "common.h"
#include "installfixture.h"
#include "kobwriter.h"
#include "manifest.h"
#include "patchwriter.h"
#include "testutil.h"
#include "update.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// An update laid out as the driver sees it: the update directory with "update.kob" (holding
// "update.manifest" and the items) and the installation, the working directory of the run.
class PatchUpdate : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(mRoot.path().empty());
    mUpdateDir = mRoot / "update";
    mInstall = mRoot / "install";
    ASSERT_EQ(mkdir(mUpdateDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mInstall.c_str(), 0755), 0);
  }

  std::string installed(const std::string &name) const { return mInstall + "/" + name; }

  // Puts `from` at the target and a patch item that turns it into `to` into the archive.
  void add_patch(const std::string &item, const std::string &target, const std::string &from,
                 const std::string &to) {
    ASSERT_TRUE(write_file(installed(target), from));
    mArchive.AddItem(item, 0644, make_patch(from, to));
  }

  // Runs the update through the driver (parse, Prepare, then Execute and Finish) in a
  // child, so that the working directory, the umask, the descriptor limit and the patch number
  // are the child's own. Gives the update's result; the log is left in mLog.
  int run(const std::string &manifest) {
    mArchive.AddItem("update.manifest", 0644, manifest);
    if (!mArchive.Write(mUpdateDir + "/update.kob"))
      return -1;
    int rv = run_in_child(run_update, this);
    mLog = read_file(mUpdateDir + "/update.log");
    return rv;
  }

  static int run_update(void *arg) {
    PatchUpdate *self = static_cast<PatchUpdate *>(arg);
    if (self->mFileLimit) {
      struct rlimit limit = {self->mFileLimit, self->mFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 100;
    }
    umask(self->mUmask);
    if (chdir(self->mInstall.c_str()) != 0)
      return 101;
    gSourcePath = self->mUpdateDir.c_str();
    gLogFP = fopen((self->mUpdateDir + "/update.log").c_str(), "w");
    if (!gLogFP)
      return 102;
    // The archive and manifest are named here without a path buffer, since the tests of long
    // update directories go past its limit; the phases are the driver's.
    int rv = gArchiveReader.Open((self->mUpdateDir + "/update.kob").c_str());
    const std::string manifestPath = self->mUpdateDir + "/update.manifest";
    if (rv == kResultOk)
      rv = gArchiveReader.ExtractFile("update.manifest", manifestPath.c_str());
    if (rv == kResultOk) {
      std::string text = read_file(manifestPath);
      UpdateRun run;
      rv = ApplyManifest(&text[0], &run);
    }
    gArchiveReader.Close();
    fclose(gLogFP);
    gLogFP = nullptr;
    return rv;
  }

  // The names in the update directory other than the archive, manifest and log.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    DIR *dir = opendir(mUpdateDir.c_str());
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "update.kob" && n != "update.manifest" && n != "update.log")
        names.push_back(n);
    }
    if (dir)
      closedir(dir);
    return names;
  }

  bool logged(const std::string &text) const { return mLog.find(text) != std::string::npos; }

  size_t count_logged(const std::string &text) const {
    size_t n = 0;
    for (size_t at = mLog.find(text); at != std::string::npos; at = mLog.find(text, at + 1))
      n++;
    return n;
  }

  TempDir mRoot;
  std::string mUpdateDir;
  std::string mInstall;
  KobWriter mArchive;
  std::string mLog;
  mode_t mUmask = 022;
  rlim_t mFileLimit = 0; // 0: the limit is left as it is
};

const char kOldA[] = "the first installed file, version one, with enough text to match";
const char kNewA[] = "the first installed file, version two, with enough text to match!";
const char kOldB[] = "another file that the update changes in the middle of its text";
const char kNewB[] = "another file that the update CHANGES in the middle of its text, and grows";

TEST_F(PatchUpdate, TwoPatchesLeaveNothingBehindAfterSuccess) {
  add_patch("a.patch", "a.bin", kOldA, kNewA);
  ASSERT_EQ(mkdir(installed("sub").c_str(), 0755), 0);
  add_patch("b.patch", "sub/b.bin", kOldB, kNewB);

  ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\npatch \"b.patch\" \"sub/b.bin\"\n"), kResultOk)
      << mLog;
  EXPECT_EQ(read_file(installed("a.bin")), kNewA);
  EXPECT_EQ(read_file(installed("sub/b.bin")), kNewB);
  // The patches are applied in memory: no temporary patch file is made, nor removed.
  EXPECT_FALSE(logged(".patch")) << mLog;
  for (const char *line :
       {"PREPARE PATCH a.bin\n", "PREPARE PATCH sub/b.bin\n", "EXECUTE PATCH a.bin\n",
        "EXECUTE PATCH sub/b.bin\n", "FINISH PATCH a.bin\n", "FINISH PATCH sub/b.bin\n"})
    EXPECT_EQ(count_logged(line), 1u) << line;
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  EXPECT_FALSE(path_exists(installed("a.bin.qor-backup")));
  EXPECT_FALSE(path_exists(installed("sub/b.bin.qor-backup")));
}

TEST_F(PatchUpdate, TwoPatchesLeaveNothingBehindAfterFailure) {
  add_patch("a.patch", "a.bin", kOldA, kNewA);
  add_patch("b.patch", "b.bin", kOldB, kNewB);
  // The second target was changed by hand: same size, other bytes.
  std::string changed = kOldB;
  changed[0] = 'A';
  ASSERT_TRUE(write_file(installed("b.bin"), changed));

  ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\npatch \"b.patch\" \"b.bin\"\n"), kResultBadChecksum);
  EXPECT_FALSE(logged(".patch")) << mLog;
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  EXPECT_EQ(read_file(installed("a.bin")), kOldA);
  EXPECT_EQ(read_file(installed("b.bin")), changed);
}

TEST_F(PatchUpdate, PatchIfWithoutGuardIsSkipped) {
  add_patch("a.patch", "a.bin", kOldA, kNewA);
  add_patch("b.patch", "b.bin", kOldB, kNewB);
  ASSERT_TRUE(write_file(installed("guard"), ""));

  ASSERT_EQ(run("patch-if \"missing\" \"a.patch\" \"a.bin\"\n"
                "patch-if \"guard\" \"b.patch\" \"b.bin\"\n"),
            kResultOk)
      << mLog;
  EXPECT_EQ(read_file(installed("a.bin")), kOldA);
  EXPECT_EQ(read_file(installed("b.bin")), kNewB);
  // The skipped action logged nothing in its phases, and no temporary file was made for either.
  EXPECT_FALSE(logged("a.bin"));
  EXPECT_FALSE(logged(".patch")) << mLog;
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(PatchUpdate, PrepareFailuresChangeNothing) {
  const struct {
    const char *what;
    std::string installedContent; // empty: no file
    bool present;
    int result;
    bool loadFailed;
    bool crcFailed;
  } cases[] = {
      {"one byte longer", std::string(kOldA) + "x", true, kResultBadData, true, false},
      {"one byte shorter", std::string(kOldA).substr(1), true, kResultBadData, true, false},
      {"same size, other bytes", std::string(kOldA).replace(4, 5, "FIRST"), true,
       kResultBadChecksum, true, true},
      {"missing", "", false, kResultCannotRead, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mArchive = KobWriter();
    mArchive.AddItem("a.patch", 0644, make_patch(kOldA, kNewA));
    unlink(installed("a.bin").c_str());
    if (c.present) {
      ASSERT_TRUE(write_file(installed("a.bin"), c.installedContent, 0640));
    }

    EXPECT_EQ(run("patch \"a.patch\" \"a.bin\"\n"), c.result);
    EXPECT_EQ(logged("LoadSourceFile failed\n"), c.loadFailed) << mLog;
    EXPECT_EQ(logged("CRC check failed\n"), c.crcFailed) << mLog;
    if (c.crcFailed) {
      EXPECT_TRUE(logged("CRC check failed\nLoadSourceFile failed\n"));
    }
    EXPECT_FALSE(logged("EXECUTE"));
    EXPECT_EQ(path_exists(installed("a.bin")), c.present);
    if (c.present) {
      EXPECT_EQ(read_file(installed("a.bin")), c.installedContent);
      EXPECT_EQ(file_mode(installed("a.bin")), 0640);
    }
    EXPECT_FALSE(path_exists(installed("a.bin.qor-backup")));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
}

TEST_F(PatchUpdate, BadPatchItemsFailPrepare) {
  ASSERT_TRUE(write_file(installed("a.bin"), kOldA));
  std::string truncated = make_patch(kOldA, kNewA);
  truncated.pop_back();
  const struct {
    const char *item;
    int result;
  } cases[] = {
      {"short.patch", kResultBadData},
      {"tiny.patch", kResultCannotRead},
      {"absent.patch", kResultCannotRead},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    mArchive = KobWriter();
    mArchive.AddItem("short.patch", 0644, truncated);
    mArchive.AddItem("tiny.patch", 0644, "DFXPAT10");
    EXPECT_EQ(run(std::string("patch \"") + c.item + "\" \"a.bin\"\n"), c.result);
    EXPECT_FALSE(logged("EXECUTE"));
    EXPECT_EQ(read_file(installed("a.bin")), kOldA);
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
}

TEST_F(PatchUpdate, ReadOnlyTargetKeepsItsMode) {
  for (mode_t mask : {022, 027}) {
    SCOPED_TRACE(mask);
    mArchive = KobWriter();
    add_patch("a.patch", "a.bin", kOldA, kNewA);
    ASSERT_EQ(chmod(installed("a.bin").c_str(), 0444), 0);
    mUmask = mask;
    ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\n"), kResultOk) << mLog;
    EXPECT_EQ(read_file(installed("a.bin")), kNewA);
    EXPECT_EQ(file_mode(installed("a.bin")), 0444 & ~mask);
    EXPECT_FALSE(path_exists(installed("a.bin.qor-backup")));
  }
}

// Only the permission bits of the old file's mode go to the patched file: a setuid, setgid or
// sticky bit is dropped. A rollback brings back the old file itself, with the mode it had.
TEST_F(PatchUpdate, OnlyThePermissionBitsOfTheOldModeStay) {
  const struct {
    mode_t before, after;
  } cases[] = {{04755, 0755}, {02750, 0750}, {01644, 0644}, {06711, 0711}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before);
    mArchive = KobWriter();
    add_patch("a.patch", "a.bin", kOldA, kNewA);
    ASSERT_EQ(chmod(installed("a.bin").c_str(), c.before), 0);
    ASSERT_EQ(file_mode(installed("a.bin")), static_cast<int>(c.before));
    ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\n"), kResultOk) << mLog;
    EXPECT_EQ(read_file(installed("a.bin")), kNewA);
    EXPECT_EQ(file_mode(installed("a.bin")), static_cast<int>(c.after));

    mArchive = KobWriter();
    add_patch("a.patch", "a.bin", kOldA, kNewA);
    ASSERT_EQ(chmod(installed("a.bin").c_str(), c.before), 0);
    ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\nadd \"missing.txt\"\n"), kResultCannotRead);
    EXPECT_EQ(read_file(installed("a.bin")), kOldA);
    EXPECT_EQ(file_mode(installed("a.bin")), static_cast<int>(c.before));
    EXPECT_FALSE(path_exists(installed("a.bin.qor-backup")));
  }
}

TEST_F(PatchUpdate, LaterFailureRollsThePatchBack) {
  add_patch("a.patch", "a.bin", kOldA, kNewA);
  ASSERT_EQ(chmod(installed("a.bin").c_str(), 0640), 0);
  // The add's item is missing, so its Execute fails after the patch was applied.
  ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\nadd \"missing.txt\"\n"), kResultCannotRead);
  EXPECT_TRUE(logged("EXECUTE PATCH a.bin\nEXECUTE ADD missing.txt\n"
                     "cannot extract missing.txt: no such item in the archive\n"
                     "### execution failed\n"))
      << mLog;
  EXPECT_EQ(read_file(installed("a.bin")), kOldA);
  EXPECT_EQ(file_mode(installed("a.bin")), 0640);
  EXPECT_FALSE(path_exists(installed("a.bin.qor-backup")));
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(PatchUpdate, BadRecordRollsBack) {
  // A patch whose last record asks for extra bytes that are not there: the target is already
  // partly written when that is found.
  ASSERT_TRUE(write_file(installed("a.bin"), kOldA));
  PatchParts parts = make_patch_parts(kOldA, kNewA);
  parts.records.push_back({0, 1000, 0});
  mArchive.AddItem("a.patch", 0644, write_patch(parts));
  ASSERT_EQ(run("patch \"a.patch\" \"a.bin\"\n"), kResultBadData);
  EXPECT_EQ(read_file(installed("a.bin")), kOldA);
  EXPECT_FALSE(path_exists(installed("a.bin.qor-backup")));
}

TEST_F(PatchUpdate, EmptySourceAndTwoPatchesOfOneTarget) {
  add_patch("empty.patch", "empty.bin", "", "made from nothing");
  // Both patches are checked against the target as it was before the update; the second one's
  // output replaces the first one's.
  add_patch("a1.patch", "a.bin", kOldA, "first result");
  mArchive.AddItem("a2.patch", 0644, make_patch(kOldA, kNewA));
  ASSERT_EQ(run("patch \"empty.patch\" \"empty.bin\"\npatch \"a1.patch\" \"a.bin\"\n"
                "patch \"a2.patch\" \"a.bin\"\n"),
            kResultOk)
      << mLog;
  EXPECT_EQ(read_file(installed("empty.bin")), "made from nothing");
  EXPECT_EQ(read_file(installed("a.bin")), kNewA);
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(PatchUpdate, AnUpdateDirectoryAtThePathLimitNeedsNoRoomForPatchFiles) {
  // Update directories where a name "<dir>/0.patch" would take 1023 bytes (fits the 1024-byte
  // buffer) and 1024 bytes (would not): the patches are applied in memory, named nowhere.
  for (size_t nameLength : {1023u, 1024u}) {
    SCOPED_TRACE(nameLength);
    std::string dir = mRoot / "u";
    mkdir(dir.c_str(), 0755);
    while (dir.size() + strlen("/0.patch") < nameLength) {
      size_t step = std::min<size_t>(200, nameLength - dir.size() - strlen("/0.patch"));
      dir += "/" + std::string(step > 1 ? step - 1 : 1, 'd');
      ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true) << dir;
    }
    ASSERT_EQ(dir.size() + strlen("/0.patch"), nameLength);
    mUpdateDir = dir;
    mArchive = KobWriter();
    add_patch("a.patch", "a.bin", kOldA, kNewA);

    int rv = run("patch \"a.patch\" \"a.bin\"\n");
    EXPECT_EQ(rv, kResultOk) << mLog;
    EXPECT_EQ(read_file(installed("a.bin")), kNewA);
    ASSERT_TRUE(write_file(installed("a.bin"), kOldA));
    // Nothing was made in the update directory.
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
}

TEST_F(PatchUpdate, MoreDirectoriesThanDescriptorsFailBeforeAnyChange) {
  // The run holds each target's directory open from before its journal on: 60 directories
  // under a limit of 48 descriptors cannot be held, and the update fails before it changes
  // anything, saying why.
  std::string manifest;
  for (int i = 0; i < 60; i++) {
    std::string n = std::to_string(i);
    ASSERT_EQ(mkdir(installed("d" + n).c_str(), 0755), 0);
    add_patch("p" + n, "d" + n + "/f", kOldA + n, kNewA + n);
    manifest += "patch \"p" + n + "\" \"d" + n + "/f\"\n";
  }
  mFileLimit = 48;
  EXPECT_EQ(run(manifest), kResultCannotWrite) << mLog;
  EXPECT_TRUE(logged("cannot hold the directory d")) << mLog;
  EXPECT_TRUE(logged(std::string("errno 24: ") + strerror(EMFILE) + "\n")) << mLog;
  EXPECT_FALSE(logged("EXECUTE PATCH")) << mLog;
  for (int i = 0; i < 60; i++) {
    std::string n = std::to_string(i);
    EXPECT_EQ(read_file(installed("d" + n + "/f")), std::string(kOldA) + n) << n;
    EXPECT_FALSE(path_exists(installed("d" + n + "/f.qor-backup"))) << n;
  }
  EXPECT_FALSE(path_exists(installed(".qor-update/journal")));
}

TEST_F(PatchUpdate, ManyPatchesRunUnderASmallDescriptorLimit) {
  // 60 patch actions, 48 descriptors: no action holds one from Prepare to Execute.
  std::string manifest;
  for (int i = 0; i < 60; i++) {
    std::string n = std::to_string(i);
    add_patch("p" + n, "f" + n, kOldA + n, kNewA + n);
    manifest += "patch \"p" + n + "\" \"f" + n + "\"\n";
  }
  mFileLimit = 48;
  EXPECT_EQ(run(manifest), kResultOk) << mLog;
  EXPECT_FALSE(logged(strerror(EMFILE))) << mLog;
  EXPECT_EQ(read_file(installed("f0")), std::string(kNewA) + "0");
  EXPECT_EQ(read_file(installed("f59")), std::string(kNewA) + "59");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// A patch action that tells what it holds between Prepare and Execute.
class HeldPatch : public PatchFile {
public:
  bool HoldsSource() const { return mSource.Data() != nullptr; }
};

using PatchBudget = InstallFixture;

// The patch of "a.bin" by the archive's item "a.patch" computed within budget and run through
// its phases as an update runs it (no further once Prepare fails), in the current directory.
// Gives Prepare's result; the patch holds nothing of its target after Compute or Execute.
int run_patch_within(const std::string &archive, MemoryBudget *budget) {
  EXPECT_EQ(kResultOk, gArchiveReader.Open(archive.c_str()));
  char line[] = "\"a.patch\" \"a.bin\"";
  HeldPatch patch;
  EXPECT_EQ(kResultOk, patch.Parse(line));
  Transaction changes;
  patch.mTransaction = &changes;
  patch.Compute(budget);
  EXPECT_FALSE(patch.HoldsSource());
  int prepared = patch.Prepare();
  if (prepared == kResultOk) {
    changes.Plan(patch.Target());
    EXPECT_EQ(kResultOk, changes.Begin());
    EXPECT_EQ(kResultOk, patch.Execute());
    EXPECT_FALSE(patch.HoldsSource());
    EXPECT_EQ(kResultOk, changes.Commit());
    patch.Finish(kResultOk);
    changes.Settle(patch.Target(), kResultOk);
    changes.End(kResultOk);
  }
  gArchiveReader.Close();
  return prepared;
}

TEST_F(PatchBudget, APatchBeyondTheBudgetHoldsNothingUntilItsTurn) {
  // Room for the patched file, or none: either way nothing of the target stays in memory
  // between the phases, and the file comes out right (read again from its backup).
  const std::string old(3 * 8192 + 5, 'o');
  const std::string want = old + "and the new end";
  mKob.AddItem("a.patch", 0644, make_patch(old, want));
  std::string archive = Archive();
  for (size_t room : {size_t(0), size_t(1) << 20}) {
    InInstall([&] {
      SCOPED_TRACE(room);
      ASSERT_TRUE(write_file("a.bin", old));
      ASSERT_EQ(chmod("a.bin", 0640), 0);
      MemoryBudget budget(room);
      EXPECT_EQ(kResultOk, run_patch_within(archive, &budget));
      EXPECT_TRUE(read_file("a.bin") == want);
      EXPECT_EQ(file_mode("a.bin"), 0640);
      EXPECT_FALSE(path_exists("a.bin.qor-backup"));
    });
  }
}

// A file large enough to be checked in shares on the cores: its CRC, combined from theirs,
// accepts the file it was made for and refuses one with a byte changed in a later share, before
// anything changes; the patch, beyond the budget, is then applied as it streams.
TEST_F(PatchBudget, ALargeFileIsCheckedInSharesBeforeItStreams) {
  const size_t kSize = size_t(72) << 20;
  std::string old(kSize, '\0');
  uint32_t x = 1;
  for (size_t i = 0; i < kSize; i += 4096) {
    x = x * 1103515245u + 12345u;
    old[i] = static_cast<char>(x >> 24);
  }
  PatchParts parts;
  parts.sourceLength = static_cast<uint32_t>(kSize);
  parts.sourceCrc = DFX_Crc32(reinterpret_cast<const unsigned char *>(old.data()), kSize);
  parts.records = {{static_cast<uint32_t>(kSize), 8, 0}};
  parts.diff.assign(kSize, '\0');
  parts.diff[kSize - 100] = 1;
  parts.extra = "new end.";
  std::string want = old + parts.extra;
  want[kSize - 100] = static_cast<char>(want[kSize - 100] + 1);
  parts.resultLength = static_cast<uint32_t>(want.size());
  mKob.AddItem("a.patch", 0644, write_patch(parts));
  std::string archive = Archive();
  for (bool changed : {false, true}) {
    InInstall([&] {
      SCOPED_TRACE(changed);
      std::string present = old;
      if (changed)
        present[size_t(50) << 20] ^= 1;
      ASSERT_TRUE(write_file("a.bin", present));
      // Too little to hold the file three times, room to decode over the cores in Execute.
      MemoryBudget budget(size_t(150) << 20, kStreamingRoom);
      if (changed) {
        EXPECT_EQ(kResultBadChecksum, run_patch_within(archive, &budget));
        EXPECT_TRUE(read_file("a.bin") == present);
        return;
      }
      EXPECT_EQ(kResultOk, run_patch_within(archive, &budget));
      EXPECT_TRUE(read_file("a.bin") == want);
    });
  }
}

// Lines are parsed in the test's own process; the actions are destroyed unprepared.
TEST(PatchParse, ArgumentsAndRefusedTargets) {
  TempDir dir;
  const char *previous = gSourcePath;
  gSourcePath = dir.path().c_str();
  const struct {
    const char *line;
    int result;
  } cases[] = {
      {"patch \"p\" \"a/b.bin\"", kResultOk},
      {"patch-if \"guard\" \"p\" \"a/b.bin\"", kResultOk},
      {"patch-if \"/abs/guard\" \"p\" \"b.bin\"", kResultOk},
      {"patch \"p\" \"/etc/passwd\"", kResultBadSyntax},
      {"patch \"p\" \"../outside\"", kResultBadSyntax},
      {"patch \"p\" \"a/../../outside\"", kResultBadSyntax},
      {"patch-if \"guard\" \"p\" \"/abs\"", kResultBadSyntax},
      {"patch-if \"guard\" \"p\" \"a/..\"", kResultBadSyntax},
      {"patch \"p\"", kResultBadSyntax},
      {"patch \"p\" ", kResultBadSyntax},
      {"patch", kResultBadSyntax},
      {"patch-if \"guard\" \"p\"", kResultBadSyntax},
      {"patch \"p\"\"a.bin\"", kResultBadSyntax},
  };
  for (const auto &c : cases) {
    LogCapture log;
    std::string text = c.line;
    ActionList list;
    EXPECT_EQ(parse_manifest(&text[0], &list), c.result) << c.line;
    if (c.result == kResultBadSyntax && strchr(c.line, '/')) {
      EXPECT_NE(log.text().find("refusing path outside the installation: "), std::string::npos)
          << c.line;
    }
  }
  gSourcePath = previous;
}

} // namespace
