// Patches made by dfx_make_patch (and the dfxdiff program) must turn the old bytes into exactly
// the new bytes when the updater's own DFX_ApplyPatch applies them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "bytebuffer.h"
#include "bz2compress.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxpatch.h"
#include "testutil.h"
#include "tooltest.h"

namespace {

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Applies `patch` to `source` through the updater's reader and applier; *rc gets the first
// non-zero result.
std::string apply(const TempDir &dir, const std::string &source, const ByteBuffer &patch, int *rc) {
  std::string patchPath = dir / "patch";
  std::string outPath = dir / "out";
  std::string patchBytes(reinterpret_cast<const char *>(patch.Data()), patch.Size());
  EXPECT_TRUE(write_file(patchPath, patchBytes));
  int patchFd = open(patchPath.c_str(), O_RDONLY);
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  DFXPatchHeader header;
  *rc = DFX_ReadHeader(patchFd, &header);
  if (*rc == kResultOk)
    *rc = DFX_ApplyPatch(&header, patchFd, bytes(source), outFd);
  close(patchFd);
  close(outFd);
  return read_file(outPath);
}

// Old bytes changed here and there: bytes replaced, a run inserted, a run deleted.
std::string edited(const std::string &old, unsigned seed) {
  std::string result = old;
  std::string noise = random_bytes(64, seed);
  for (size_t i = 0; i < 16 && !result.empty(); ++i)
    result[(noise[i] & 0xff) * 997 % result.size()] = noise[i + 16];
  result.insert(result.size() / 3, noise.substr(0, 40));
  if (result.size() > 2000)
    result.erase(result.size() / 2, 1000);
  return result;
}

struct PairCase {
  const char *name;
  std::string oldBytes;
  std::string newBytes;
};

std::vector<PairCase> pair_cases() {
  std::string base = random_bytes(50000, 1);
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "line " + std::to_string(i * 7 % 1000) + " of a text that repeats itself\n";
  return {
      {"both empty", "", ""},
      {"old empty", "", random_bytes(3000, 2)},
      {"new empty", random_bytes(3000, 3), ""},
      {"one byte each", "a", "b"},
      {"identical", base, base},
      {"edited random", base, edited(base, 4)},
      {"edited text", text, edited(text, 5)},
      {"unrelated", random_bytes(20000, 6), random_bytes(30000, 7)},
      {"moved blocks", base, base.substr(30000) + base.substr(0, 30000)},
      {"zeros grown", std::string(10000, '\0'), std::string(25000, '\0')},
      {"prefix of old", base, base.substr(0, 1234)},
      {"old repeated", base.substr(0, 999), base.substr(0, 999) + base.substr(0, 999)},
  };
}

TEST(DfxMakePatch, AppliesToExactlyTheNewBytes) {
  TempDir dir;
  for (const PairCase &c : pair_cases()) {
    SCOPED_TRACE(c.name);
    ByteBuffer patch;
    ASSERT_EQ(dfx_make_patch(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                             c.newBytes.size(), &patch),
              kResultOk);
    // The header describes the source the patch was made for and the result it makes.
    ASSERT_GE(patch.Size(), size_t(kDFXHeaderSize + kDFXControlRecordSize));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(patch.Data()), 8), "DFXPAT10");
    EXPECT_EQ(be32(patch.Data() + kDFXSourceLengthOffset), c.oldBytes.size());
    EXPECT_EQ(be32(patch.Data() + kDFXSourceCrcOffset),
              DFX_Crc32(bytes(c.oldBytes), c.oldBytes.size()));
    EXPECT_EQ(be32(patch.Data() + kDFXResultLengthOffset), c.newBytes.size());
    int rc = -1;
    std::string result = apply(dir, c.oldBytes, patch, &rc);
    EXPECT_EQ(rc, kResultOk);
    EXPECT_TRUE(result == c.newBytes)
        << "result of " << result.size() << " bytes, wanted " << c.newBytes.size();
  }
}

TEST(DfxMakePatch, RandomPairsRoundTrip) {
  TempDir dir;
  for (unsigned seed = 10; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::string old = random_bytes(seed * 131 % 5000, seed);
    // Some new files share much with the old one, some little, some nothing.
    std::string now = seed % 3 == 0   ? random_bytes(seed * 71 % 4000, seed + 1000)
                      : seed % 3 == 1 ? edited(old, seed)
                                      : old.substr(old.size() / 4) + random_bytes(300, seed);
    ByteBuffer patch;
    ASSERT_EQ(dfx_make_patch(bytes(old), old.size(), bytes(now), now.size(), &patch), kResultOk);
    int rc = -1;
    EXPECT_TRUE(apply(dir, old, patch, &rc) == now);
    EXPECT_EQ(rc, kResultOk);
  }
}

// The point of a patch: a small change makes a small patch once compressed, far smaller than
// the compressed new file.
TEST(DfxMakePatch, SmallChangeMakesSmallPatch) {
  std::string old = random_bytes(200000, 8);
  std::string now = edited(old, 9);
  ByteBuffer patch;
  ByteBuffer packedPatch;
  ByteBuffer packedFile;
  ASSERT_EQ(dfx_make_patch(bytes(old), old.size(), bytes(now), now.size(), &patch), kResultOk);
  ASSERT_EQ(bz2_compress(patch.Data(), patch.Size(), &packedPatch), kResultOk);
  ASSERT_EQ(bz2_compress(bytes(now), now.size(), &packedFile), kResultOk);
  EXPECT_LT(packedPatch.Size(), 2000u);
  EXPECT_LT(packedPatch.Size() * 50, packedFile.Size());
}

class DfxdiffProgram : public ::testing::Test {
protected:
  TempDir mDir;
  ToolRun Run(const std::vector<std::string> &args) {
    return run_tool(DFXDIFF_PATH, args, mDir.path());
  }
};

// A failed write removes only a file dfxdiff made itself: an existing output path may be a file
// the user keeps, or a device. The device here is the test's own node of the full device, a
// write to which always fails with ENOSPC.
TEST_F(DfxdiffProgram, FailedWriteRemovesOnlyWhatItMade) {
  if (geteuid() != 0)
    GTEST_SKIP() << "making a device node needs root";
  std::string full = mDir / "full";
  ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  std::string old = random_bytes(20000, 21);
  ASSERT_TRUE(write_file(mDir / "old", old));
  ASSERT_TRUE(write_file(mDir / "new", edited(old, 22)));
  ASSERT_EQ(Run({mDir / "old", mDir / "new", mDir / "p.dfx"}).status, 0);

  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{mDir / "old", mDir / "new", full}, ": cannot write: No space left on device"},
      {{"--apply", mDir / "old", mDir / "p.dfx", full}, "the patch could not be applied"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    struct stat st;
    ASSERT_EQ(lstat(full.c_str(), &st), 0) << "the device is gone";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

TEST_F(DfxdiffProgram, MakesAndAppliesPatches) {
  std::string old = random_bytes(40000, 11);
  std::string now = edited(old, 12);
  ASSERT_TRUE(write_file(mDir / "old", old, 0755));
  ASSERT_TRUE(write_file(mDir / "new", now));
  ToolRun made = Run({mDir / "old", mDir / "new", mDir / "p.dfx"});
  ASSERT_EQ(made.status, 0) << made.err;
  ToolRun applied = Run({"--apply", mDir / "old", mDir / "p.dfx", mDir / "result"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_TRUE(read_file(mDir / "result") == now);
  // As in the updater, the patched file keeps the old file's mode.
  EXPECT_EQ(file_mode(mDir / "result"), 0755);
}

TEST_F(DfxdiffProgram, RefusesWrongSourceAndBadInput) {
  ASSERT_TRUE(write_file(mDir / "old", random_bytes(5000, 13)));
  ASSERT_TRUE(write_file(mDir / "new", random_bytes(5000, 14)));
  ASSERT_EQ(Run({mDir / "old", mDir / "new", mDir / "p.dfx"}).status, 0);

  ToolRun wrongSource = Run({"--apply", mDir / "new", mDir / "p.dfx", mDir / "r1"});
  EXPECT_EQ(wrongSource.status, 1);
  EXPECT_NE(wrongSource.err.find("checksum"), std::string::npos) << wrongSource.err;
  EXPECT_FALSE(path_exists(mDir / "r1"));

  ToolRun notAPatch = Run({"--apply", mDir / "old", mDir / "new", mDir / "r2"});
  EXPECT_EQ(notAPatch.status, 1);
  EXPECT_NE(notAPatch.err.find("not a sound patch"), std::string::npos) << notAPatch.err;

  ToolRun missing = Run({mDir / "absent", mDir / "new", mDir / "p2.dfx"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  EXPECT_FALSE(path_exists(mDir / "p2.dfx"));

  EXPECT_EQ(Run({mDir / "old"}).status, 2);
}

} // namespace
