// Patches made by dfx_make_patch (and the dfxdiff program) must turn the old bytes into exactly
// the new bytes when the updater's own DFX_ApplyPatch applies them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <bzlib.h>
#include <vector>

#include "bytebuffer.h"
#include "bz2compress.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxmatch.h"
#include "dfxpatch.h"
#include "dfxsearch.h"
#include "parallel.h"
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

// Every set of match settings, each with its own estimates and look-ahead, makes patches that
// apply exactly.
TEST(DfxMakePatch, EverySettingsSetAppliesExactly) {
  TempDir dir;
  std::vector<PairCase> cases = pair_cases();
  for (size_t s = 0; s < kDfxSettingsCount; ++s) {
    for (const PairCase &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", settings " + std::to_string(s));
      ByteBuffer patch;
      ASSERT_EQ(dfx_make_patch_with(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                                    c.newBytes.size(), kDfxSettings[s], &patch),
                kResultOk);
      int rc = -1;
      EXPECT_TRUE(apply(dir, c.oldBytes, patch, &rc) == c.newBytes);
      EXPECT_EQ(rc, kResultOk);
    }
  }
}

// Code-like data: a new version shifts blocks and changes addresses inside them.
std::string shifted_code(const std::string &old, unsigned seed) {
  std::string result;
  std::string noise = random_bytes(4096, seed);
  for (size_t at = 0, n = 0; at < old.size(); at += 4000, ++n) {
    std::string block = old.substr(at, 4000);
    for (size_t i = 7; i < block.size(); i += 61)
      block[i] = static_cast<char>(block[i] + 3);
    result += block;
    if (n % 3 == 0)
      result += noise.substr(n % 64, 17 + n % 40);
  }
  return result;
}

// The records of stretches matched apart join into one patch, wherever the stretches end: at
// the start, one byte in, within matches, at the end.
TEST(DfxMatch, StretchesJoinIntoAnExactPatch) {
  TempDir dir;
  std::string old = random_bytes(120000, 21);
  std::string now = shifted_code(old, 22);
  DfxSourceIndex index;
  ASSERT_EQ(index.Build(bytes(old), old.size()), kResultOk);
  const int64_t n = static_cast<int64_t>(now.size());
  struct Case {
    const char *name;
    std::vector<int64_t> cuts; // stretch boundaries between 0 and n
  } cases[] = {
      {"one stretch", {}},
      {"one byte, then the rest", {1}},
      {"the rest, then one byte", {n - 1}},
      {"empty stretches", {0, 0, n / 2, n / 2, n}},
      {"many", {1000, 1001, 4000, 4017, 30000, 59999, 60000, 99999}},
      {"halves", {n / 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> bounds = {0};
    bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
    bounds.push_back(n);
    std::vector<DfxRecord> records;
    std::vector<DfxRecord> windowed; // each stretch matched from a copy of its bytes alone
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      dfx_match(index, bytes(now), bounds[k], bounds[k + 1], kDfxSettings[0], &records);
      std::string window = now.substr(size_t(bounds[k]), size_t(bounds[k + 1] - bounds[k]));
      dfx_match_window(index, bytes(window), bounds[k], bounds[k + 1] - bounds[k], kDfxSettings[0],
                       &windowed);
    }
    EXPECT_TRUE(windowed == records);
    dfx_merge_records(index, bytes(now), kDfxSettings[0], &records);
    ByteBuffer patch;
    ASSERT_EQ(dfx_encode_patch(index, bytes(now), now.size(), records, &patch), kResultOk);
    int rc = -1;
    EXPECT_TRUE(apply(dir, old, patch, &rc) == now);
    EXPECT_EQ(rc, kResultOk);
  }
}

// A memo of matches shared by every set of settings, the sets matching the same stretches on
// several threads, changes no record: each set makes the records it makes without one, also on
// text whose short matches have many equal neighbours, and on a window with its own memo.
TEST(DfxMatch, MemoSharedBySetsChangesNoRecord) {
  std::string text;
  for (int i = 0; i < 4000; ++i)
    text += "row " + std::to_string(i * 37 % 500) + " of a table, " + std::to_string(i % 7) + "\n";
  std::string code = random_bytes(150000, 31);
  struct Case {
    const char *name;
    std::string oldBytes;
    std::string newBytes;
  } cases[] = {
      {"shifted code", code, shifted_code(code, 32)},
      {"edited text", text, edited(text, 33)},
      {"text against code", code, text},
  };
  TaskPool pool(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DfxSourceIndex index;
    ASSERT_EQ(index.Build(bytes(c.oldBytes), c.oldBytes.size()), kResultOk);
    const int64_t n = static_cast<int64_t>(c.newBytes.size());
    const int64_t bounds[] = {0, n / 3, n / 3 + 1, n};
    const size_t stretches = 3;
    std::vector<std::vector<DfxRecord>> plain(kDfxSettingsCount * stretches);
    std::vector<std::vector<DfxRecord>> memoized(kDfxSettingsCount * stretches);
    DfxMatchMemo memo;
    ASSERT_EQ(memo.Init(0, n), kResultOk);
    pool.RunAll(plain.size(), [&](size_t t) {
      size_t k = t % stretches;
      const DfxSettings &settings = kDfxSettings[t / stretches];
      dfx_match(index, bytes(c.newBytes), bounds[k], bounds[k + 1], settings, &plain[t]);
      dfx_match(index, bytes(c.newBytes), bounds[k], bounds[k + 1], settings, &memoized[t], &memo);
    });
    for (size_t t = 0; t < plain.size(); ++t)
      EXPECT_TRUE(memoized[t] == plain[t])
          << "set " << t / stretches << ", stretch " << t % stretches;
    // A window of the result's middle third, with a memo of its own positions.
    std::string window = c.newBytes.substr(size_t(bounds[1]), size_t(bounds[3] - bounds[1]));
    DfxMatchMemo windowMemo;
    ASSERT_EQ(windowMemo.Init(bounds[1], bounds[3] - bounds[1]), kResultOk);
    for (size_t s = 0; s < kDfxSettingsCount; ++s) {
      std::vector<DfxRecord> without;
      std::vector<DfxRecord> with;
      dfx_match_window(index, bytes(window), bounds[1], bounds[3] - bounds[1], kDfxSettings[s],
                       &without);
      dfx_match_window(index, bytes(window), bounds[1], bounds[3] - bounds[1], kDfxSettings[s],
                       &with, &windowMemo);
      EXPECT_TRUE(with == without) << "window, set " << s;
    }
  }
}

// Records next to each other are merged where one record is estimated cheaper.
TEST(DfxMatch, MergesRecordsWhereOneIsCheaper) {
  TempDir dir;
  std::string old = random_bytes(3000, 23);
  std::string now = old;
  now[1000] = static_cast<char>(now[1000] + 1);
  now[1001] = static_cast<char>(now[1001] + 1);
  now.replace(2000, 600, random_bytes(600, 24));
  DfxSourceIndex index;
  ASSERT_EQ(index.Build(bytes(old), old.size()), kResultOk);
  const DfxSettings &settings = kDfxSettings[0];
  struct Case {
    const char *name;
    std::vector<DfxRecord> records;
    std::vector<DfxRecord> merged;
  } cases[] = {
      // The two changed bytes as extra bytes between two records of one alignment: one record.
      {"gap in one alignment", {{0, 0, 1000, 2}, {1002, 1002, 1998, 0}}, {{0, 0, 3000, 0}}},
      // A stretch of 3 bytes from elsewhere costs more as a record than as extra bytes; then
      // the same alignment lies on both sides of them, and they become its diff bytes.
      {"short stretch",
       {{0, 0, 1000, 0}, {1000, 2000, 3, 0}, {1003, 1003, 1997, 0}},
       {{0, 0, 3000, 0}}},
      // A stretch that does not agree is cheaper as extra bytes, however long.
      {"disagreeing stretch", {{0, 0, 500, 0}, {500, 2500, 500, 2000}}, {{0, 0, 500, 2500}}},
      // Unrelated extra bytes between two alignments stay extra bytes.
      {"records kept",
       {{0, 0, 2000, 600}, {2600, 2600, 400, 0}},
       {{0, 0, 2000, 600}, {2600, 2600, 400, 0}}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DfxRecord> records = c.records;
    dfx_merge_records(index, bytes(now), settings, &records);
    ASSERT_EQ(records.size(), c.merged.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].resultFrom, c.merged[i].resultFrom) << i;
      EXPECT_EQ(records[i].sourceFrom, c.merged[i].sourceFrom) << i;
      EXPECT_EQ(records[i].addLength, c.merged[i].addLength) << i;
      EXPECT_EQ(records[i].copyLength, c.merged[i].copyLength) << i;
    }
    ByteBuffer patch;
    ASSERT_EQ(dfx_encode_patch(index, bytes(now), now.size(), records, &patch), kResultOk);
    int rc = -1;
    EXPECT_TRUE(apply(dir, old, patch, &rc) == now);
    EXPECT_EQ(rc, kResultOk);
  }
}

// The encoder turns absolute positions into seeks, also before the first record, and refuses
// records that do not cover the result in order or reach outside the source.
TEST(DfxEncodePatch, SeeksAndRefusals) {
  TempDir dir;
  std::string old = random_bytes(4000, 27);
  std::string now = old.substr(2000, 1000) + old.substr(0, 1000);
  DfxSourceIndex index;
  ASSERT_EQ(index.Build(bytes(old), old.size()), kResultOk);
  std::vector<DfxRecord> moved = {{0, 2000, 1000, 0}, {1000, 0, 1000, 0}};
  ByteBuffer patch;
  ASSERT_EQ(dfx_encode_patch(index, bytes(now), now.size(), moved, &patch), kResultOk);
  // An empty record seeks to 2000 first; the second record's seek goes back to 0.
  EXPECT_EQ(be32(patch.Data() + kDFXControlLengthOffset), 3u * kDFXControlRecordSize);
  const uint8_t *control = patch.Data() + kDFXHeaderSize;
  EXPECT_EQ(be32(control + kDFXSeekOffsetOffset), 2000u);
  EXPECT_EQ(static_cast<int32_t>(be32(control + 12 + kDFXSeekOffsetOffset)), -3000);
  int rc = -1;
  EXPECT_TRUE(apply(dir, old, patch, &rc) == now);
  EXPECT_EQ(rc, kResultOk);

  struct Case {
    const char *name;
    std::vector<DfxRecord> records;
  } bad[] = {
      {"a gap", {{0, 2000, 1000, 0}, {1001, 0, 999, 0}}},
      {"short of the end", {{0, 2000, 1000, 0}}},
      {"past the end", {{0, 2000, 1000, 1001}}},
      {"outside the source", {{0, 3500, 1000, 1000}}},
      {"before the source", {{0, -1, 1000, 1000}}},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dfx_encode_patch(index, bytes(now), now.size(), c.records, &patch), kResultBadData);
    EXPECT_EQ(patch.Size(), 0u);
  }
}

std::string decompress(const ByteBuffer &stored, size_t limit) {
  std::string out(limit, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  int rc = BZ2_bzBuffToBuffDecompress(
      &out[0], &length, const_cast<char *>(reinterpret_cast<const char *>(stored.Data())),
      static_cast<unsigned>(stored.Size()), 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(length);
  return out;
}

// The search over settings and layouts gives one bzip2 stream of a patch that applies exactly,
// no larger than the first settings' patch compressed as the archive stored patches before; a
// large result is matched in stretches on the pool.
TEST(DfxSmallestPatch, SmallestOfTheTriesAppliesExactly) {
  TempDir dir;
  TaskPool pool(4);
  std::string big = random_bytes(1300000, 25);
  std::vector<PairCase> cases = pair_cases();
  cases.push_back({"large, in stretches", big, shifted_code(big, 26)});
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.name);
    DfxSearchResult found;
    ASSERT_EQ(dfx_smallest_patch(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                                 c.newBytes.size(), dfx_first_settings(kDfxSettingsCount), true,
                                 &pool, &found),
              kResultOk);
    std::string patch = decompress(found.stored, found.patch.Size() + 1);
    ASSERT_EQ(patch.size(), found.patch.Size());
    EXPECT_EQ(memcmp(patch.data(), found.patch.Data(), patch.size()), 0);
    int rc = -1;
    EXPECT_TRUE(apply(dir, c.oldBytes, found.patch, &rc) == c.newBytes);
    EXPECT_EQ(rc, kResultOk);

    ByteBuffer first;
    ByteBuffer firstStored;
    ASSERT_EQ(dfx_make_patch(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                             c.newBytes.size(), &first),
              kResultOk);
    ASSERT_EQ(dfx_compress_patch(first, &firstStored), kResultOk);
    EXPECT_LE(found.stored.Size(), firstStored.Size());
  }
}

// A search tries just the sets of settings it is given and keeps the patch of one of them: the
// one that set makes alone, and (on these files, where the layouts do not change the order) the
// smallest of them.
TEST(DfxSmallestPatch, TriesTheChosenSetsOnly) {
  TaskPool pool(4);
  std::string text;
  for (int i = 0; i < 2500; ++i)
    text += "entry " + std::to_string(i * 13 % 700) + " = " + std::to_string(i % 11) + ";\n";
  // Bytes changed every 37 to 68 bytes and runs inserted: the sets make different patches.
  std::string scattered = text;
  std::string noise = random_bytes(5000, 35);
  for (size_t i = 0; i < scattered.size(); i += 37 + (noise[i % noise.size()] & 31))
    scattered[i] = noise[i * 7 % noise.size()];
  for (size_t k = 0; k < 20; ++k)
    scattered.insert(scattered.size() * k / 21, noise.substr(k * 50, 10 + k * 3));
  struct Case {
    const char *name;
    std::string oldBytes;
    std::string newBytes;
    std::vector<size_t> sets;
  } cases[] = {
      {"one set", text, scattered, {9}},
      {"two sets", text, scattered, {3, 10}},
      {"the last sets", text, scattered, {7, 8, 9, 10, 11}},
      {"edited text", text, edited(text, 36), {0, 11}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DfxSettingsChoice choice = {0};
    size_t smallest = SIZE_MAX;
    std::vector<size_t> sizes;
    for (size_t s : c.sets) {
      ASSERT_LT(s, kDfxSettingsCount);
      choice.sets |= uint32_t(1) << s;
      DfxSearchResult alone;
      ASSERT_EQ(dfx_smallest_patch(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                                   c.newBytes.size(), {uint32_t(1) << s}, true, &pool, &alone),
                kResultOk);
      EXPECT_EQ(alone.settings, s);
      // The files are below a stretch: the patch is the one these settings make on the whole.
      ByteBuffer made;
      ASSERT_EQ(dfx_make_patch_with(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                                    c.newBytes.size(), kDfxSettings[s], &made),
                kResultOk);
      EXPECT_TRUE(made.Size() == alone.patch.Size() &&
                  memcmp(made.Data(), alone.patch.Data(), made.Size()) == 0)
          << "set " << s;
      sizes.push_back(alone.stored.Size());
      smallest = std::min(smallest, alone.stored.Size());
    }
    DfxSearchResult found;
    ASSERT_EQ(dfx_smallest_patch(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                                 c.newBytes.size(), choice, false, &pool, &found),
              kResultOk);
    size_t at = size_t(std::find(c.sets.begin(), c.sets.end(), found.settings) - c.sets.begin());
    ASSERT_LT(at, c.sets.size()) << "set " << found.settings << " was not chosen";
    EXPECT_EQ(found.stored.Size(), sizes[at]);
    EXPECT_EQ(found.stored.Size(), smallest);
  }
}

// A result held in memory, read as the search asks; the one read of `failLength` bytes from
// `failOffset` fails with `failure`.
class StringReader : public DfxResultReader {
public:
  StringReader(const std::string &bytes, uint64_t failOffset = 0, size_t failLength = 0,
               int failure = kResultOk)
      : mBytes(bytes), mFailOffset(failOffset), mFailLength(failLength), mFailure(failure) {}
  int Read(uint64_t offset, uint8_t *to, size_t length) override {
    if (offset + length > mBytes.size())
      return kResultBadData;
    if (offset == mFailOffset && length == mFailLength)
      return mFailure;
    memcpy(to, mBytes.data() + offset, length);
    return kResultOk;
  }

private:
  const std::string &mBytes;
  uint64_t mFailOffset;
  size_t mFailLength;
  int mFailure;
};

// A result read in windows as it is searched gives a patch that applies exactly, also where the
// result spans several windows; below one stretch it is the patch the search in memory makes.
TEST(DfxSmallestPatchRead, WindowsGiveAnExactPatch) {
  TempDir dir;
  TaskPool pool(4);
  std::string big = random_bytes(2 * kDfxSearchWindow + 12345, 27);
  std::vector<PairCase> cases = pair_cases();
  cases.push_back({"three windows", big, shifted_code(big, 28)});
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(c.newBytes);
    ByteBuffer result;
    DfxSearchResult found;
    ASSERT_EQ(dfx_smallest_patch_read(bytes(c.oldBytes), c.oldBytes.size(), &reader,
                                      c.newBytes.size(), dfx_first_settings(kDfxSettingsCount),
                                      true, &pool, &result, &found),
              kResultOk);
    ASSERT_EQ(result.Size(), c.newBytes.size());
    EXPECT_TRUE(c.newBytes.empty() || memcmp(result.Data(), c.newBytes.data(), result.Size()) == 0);
    EXPECT_EQ(decompress(found.stored, found.patch.Size() + 1).size(), found.patch.Size());
    int rc = -1;
    EXPECT_TRUE(apply(dir, c.oldBytes, found.patch, &rc) == c.newBytes);
    EXPECT_EQ(rc, kResultOk);
    if (c.newBytes.size() < 256 * 1024) {
      DfxSearchResult inMemory;
      ASSERT_EQ(dfx_smallest_patch(bytes(c.oldBytes), c.oldBytes.size(), bytes(c.newBytes),
                                   c.newBytes.size(), dfx_first_settings(kDfxSettingsCount), false,
                                   &pool, &inMemory),
                kResultOk);
      ASSERT_EQ(inMemory.stored.Size(), found.stored.Size());
      EXPECT_EQ(memcmp(inMemory.stored.Data(), found.stored.Data(), found.stored.Size()), 0);
    }
  }
}

// A read that fails, in a window during the search or when the result is read whole after it,
// ends the search with the reader's result and nothing made.
TEST(DfxSmallestPatchRead, ReaderFailuresEndTheSearch) {
  TaskPool pool(4);
  std::string old = random_bytes(kDfxSearchWindow + 5000, 29);
  std::string now = shifted_code(old, 30);
  struct Case {
    const char *name;
    uint64_t offset;
    size_t length;
    int failure;
  } cases[] = {
      {"first window", 0, kDfxSearchWindow, kResultCannotRead},
      {"second window", kDfxSearchWindow, now.size() - kDfxSearchWindow, kResultBadData},
      {"whole result", 0, now.size(), kResultCannotRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(now, c.offset, c.length, c.failure);
    ByteBuffer result;
    DfxSearchResult found;
    EXPECT_EQ(dfx_smallest_patch_read(bytes(old), old.size(), &reader, now.size(),
                                      dfx_first_settings(kDfxSettingsCount), true, &pool, &result,
                                      &found),
              c.failure);
    EXPECT_EQ(result.Size(), 0u);
    EXPECT_EQ(found.stored.Size(), 0u);
    EXPECT_EQ(found.patch.Size(), 0u);
  }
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
      {{"--force", mDir / "old", mDir / "new", full}, ": cannot write: No space left on device"},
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

// An existing PATCH is overwritten only with --force; the refusal comes before any work.
TEST_F(DfxdiffProgram, RefusesToOverwriteAPatchWithoutForce) {
  std::string old = random_bytes(20000, 31);
  ASSERT_TRUE(write_file(mDir / "old", old));
  ASSERT_TRUE(write_file(mDir / "new", edited(old, 32)));
  ASSERT_TRUE(write_file(mDir / "p.dfx", "keep me\n"));
  ToolRun refused = Run({mDir / "old", mDir / "new", mDir / "p.dfx"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "dfxdiff: " + (mDir / "p.dfx") + " exists; --force overwrites it\n");
  EXPECT_EQ(read_file(mDir / "p.dfx"), "keep me\n");
  // Refused before the inputs are read.
  ToolRun early = Run({mDir / "absent", mDir / "new", mDir / "p.dfx"});
  EXPECT_EQ(early.err, "dfxdiff: " + (mDir / "p.dfx") + " exists; --force overwrites it\n");

  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--force", mDir / "old", mDir / "new", mDir / "p.dfx"},
           {mDir / "old", mDir / "new", mDir / "p.dfx", "--force"}}) {
    ASSERT_TRUE(write_file(mDir / "p.dfx", "keep me\n"));
    ToolRun forced = Run(args);
    ASSERT_EQ(forced.status, 0) << forced.err;
    ASSERT_TRUE(unlink((mDir / "result").c_str()) == 0 || errno == ENOENT);
    ASSERT_EQ(Run({"--apply", mDir / "old", mDir / "p.dfx", mDir / "result"}).status, 0);
    EXPECT_TRUE(read_file(mDir / "result") == edited(old, 32));
  }
  ToolRun both = Run({"--apply", "--force", mDir / "old", mDir / "p.dfx", mDir / "r"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.find("dfxdiff: --force: only for making a patch\n"), 0u) << both.err;

  ToolRun help = Run({"--help"});
  EXPECT_NE(help.out.find("PATCH is not compressed"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--force"), std::string::npos) << help.out;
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
