/*
 * Writes small archives into a temporary directory with KobWriter, opens them with kob_open, and
 * checks which indexes are accepted and what lookup, enumeration and raw reads then give. The
 * cases for opening start from one well-formed archive and override a header field, an item or the
 * index tail before it is written. The lookup tests share a fixture that opens one archive per
 * test and closes it afterwards. A KobItem belongs to the KobFile it was found in, so the tests
 * use items before kob_close.
 */
#include "kob_read.h"

#include "kobwriter.h"
#include "testutil.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An archive of three small items, the base that each case below changes in one place.
KobWriter three_items() {
  // Returned by value, so each case changes its own writer and leaves the others' base as it was.
  KobWriter w;
  w.AddItem("update.manifest", 0644, "add \"a\"\n");
  w.AddItem("a", 0755, "alpha");
  w.AddItem("dir/b", 0600, "beta");
  return w;
}

struct OpenCase {
  // Also serves as the gtest case name, so it must be unique in the list and hold just letters,
  // digits and underscores.
  const char *what;
  // Runs on the writer before the archive is written; an empty body leaves the base unchanged.
  std::function<void(KobWriter *)> change;
  bool opens;
};

// gtest finds this by argument-dependent lookup and prints the label instead of the raw bytes of
// the struct.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.what; }

class KobOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(KobOpen, OpensOnlyAWellFormedIndex) {
  TempDir dir;
  KobWriter w = three_items();
  GetParam().change(&w);
  ASSERT_TRUE(w.Write(dir / "update.kob"));
  KobFile *file = kob_open((dir / "update.kob").c_str());
  EXPECT_EQ(GetParam().opens, file != nullptr);
  // Cases that are refused pass null here, so kob_close has to accept it.
  kob_close(file);
}

// 2^31, one more than a signed 32-bit integer can hold; kBig - 1 is the largest that fits.
const uint32_t kBig = 0x80000000u;

INSTANTIATE_TEST_SUITE_P(
    Cases, KobOpen,
    ::testing::Values(
        OpenCase{"well_formed", [](KobWriter *) {}, true},
        OpenCase{"wrong_magic", [](KobWriter *w) { w->SetMagic("KOB2"); }, false},
        OpenCase{"lower_case_magic", [](KobWriter *w) { w->SetMagic("kob1"); }, false},
        OpenCase{"index_size_zero", [](KobWriter *w) { w->SetIndexSize(0); }, true},
        OpenCase{"one_stray_byte", [](KobWriter *w) { w->SetIndexTrailer("x"); }, false},
        OpenCase{"thirteen_stray_bytes",
                 [](KobWriter *w) { w->SetIndexTrailer(std::string(13, '\1')); }, false},
        OpenCase{"empty_name_last", [](KobWriter *w) { w->AddItem("", 0644, "last"); }, false},
        OpenCase{"empty_name_inside",
                 [](KobWriter *w) {
                   // The same empty name is refused when it is the last of the index, as in the
                   // case above; with "z" after it the archive opens.
                   w->AddItem("", 0644, "inside");
                   w->AddItem("z", 0644, "z");
                 },
                 true},
        OpenCase{"last_name_without_zero", [](KobWriter *w) { w->SetOmitLastNameTerminator(true); },
                 false},
        OpenCase{"index_offset_past_end", [](KobWriter *w) { w->SetIndexOffset(1u << 20); }, false},
        OpenCase{"index_offset_at_2_31", [](KobWriter *w) { w->SetIndexOffset(kBig); }, false},
        OpenCase{"index_offset_on_last_bytes",
                 [](KobWriter *w) {
                   // Points at the final 3 bytes: too few for the index size field.
                   w->SetIndexOffset(static_cast<uint32_t>(w->Bytes().size() - 3));
                 },
                 false},
        OpenCase{"index_size_4_gib", [](KobWriter *w) { w->SetIndexSize(0xffffffffu); }, false},
        OpenCase{"index_size_2_gib", [](KobWriter *w) { w->SetIndexSize(kBig - 1); }, false}),
    [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.what); });

// The index block ends exactly at the end of the file; a size one larger than the block would
// take one byte beyond it.
TEST(KobOpenIndex, SizeOneBeyondTheFileIsRefused) {
  TempDir dir;
  KobWriter w = three_items();
  // Taken before any override, so the offset in the header is the real one.
  std::string good = w.Bytes();
  // Index size field: the 4 bytes at the index offset.
  uint32_t indexOffset = (uint8_t(good[4]) << 24) | (uint8_t(good[5]) << 16) |
                         (uint8_t(good[6]) << 8) | uint8_t(good[7]);
  // What remains after the 4-byte size field: in a file of 200 bytes with the index at 120, 200 -
  // 120 - 4 = 76, and a size of 77 would end at 201.
  uint32_t indexSize = static_cast<uint32_t>(good.size()) - indexOffset - 4;
  w.SetIndexSize(indexSize + 1);
  ASSERT_TRUE(w.Write(dir / "plus1.kob"));
  EXPECT_EQ(nullptr, kob_open((dir / "plus1.kob").c_str()));
  // Replaces the size set above, so the two archives differ in that field alone and the refusal
  // can be put down to the one byte.
  w.SetIndexSize(indexSize);
  ASSERT_TRUE(w.Write(dir / "exact.kob"));
  KobFile *file = kob_open((dir / "exact.kob").c_str());
  EXPECT_NE(nullptr, file);
  kob_close(file);
}

TEST(KobOpenIndex, MissingShortAndNonRegularFilesDoNotOpen) {
  TempDir dir;
  EXPECT_EQ(nullptr, kob_open((dir / "none.kob").c_str()));
  ASSERT_TRUE(write_file(dir / "short.kob", "KOB1\0\0"));
  EXPECT_EQ(nullptr, kob_open((dir / "short.kob").c_str()));
  ASSERT_TRUE(write_file(dir / "empty.kob", ""));
  EXPECT_EQ(nullptr, kob_open((dir / "empty.kob").c_str()));
  // The directory itself exists but is not a regular file.
  EXPECT_EQ(nullptr, kob_open(dir.path().c_str()));
}

TEST(KobHash, IsTheLowByteOfTheMultiplyBy37Sum) {
  EXPECT_EQ(0u, kob_hash_name(""));
  EXPECT_EQ(97u, kob_hash_name("a"));
  // 97 * 37 + 98 = 3687, whose low byte is 103.
  EXPECT_EQ((97u * 37 + 98) % 256, kob_hash_name("ab"));
  // Bytes above 127 count as unsigned values.
  EXPECT_EQ(0xffu, kob_hash_name("\xff"));
  // 255 * 37 + 254 = 9689, whose low byte is 217.
  EXPECT_EQ((0xffu * 37 + 0xfe) % 256, kob_hash_name("\xff\xfe"));
}

class KobLookup : public ::testing::Test {
protected:
  void SetUp() override {
    KobWriter w;
    w.AddItem("update.manifest", 0644, "m");
    // Must not be the last item, or the index would not open.
    w.AddItem("", 0600, "empty name");
    w.AddItem("dup", 0644, "first");
    w.AddItem("dup", 0755, "second");
    w.AddItem("dir/file", 0644, "f");
    ASSERT_TRUE(w.Write(mDir / "update.kob"));
    mFile = kob_open((mDir / "update.kob").c_str());
    ASSERT_NE(nullptr, mFile);
  }
  void TearDown() override { kob_close(mFile); }
  TempDir mDir;
  // Starts as null because gtest runs TearDown even when an assertion in SetUp fails before the
  // open.
  KobFile *mFile = nullptr;
};

TEST_F(KobLookup, NamesMatchExactly) {
  EXPECT_NE(nullptr, kob_find_item(mFile, "update.manifest"));
  EXPECT_EQ(nullptr, kob_find_item(mFile, "Update.manifest"));
  EXPECT_EQ(nullptr, kob_find_item(mFile, "update.manifes"));
  EXPECT_EQ(nullptr, kob_find_item(mFile, "update.manifest "));
  EXPECT_NE(nullptr, kob_find_item(mFile, "dir/file"));
  EXPECT_EQ(nullptr, kob_find_item(mFile, "file"));
}

TEST_F(KobLookup, DuplicateNamesFindTheFirstOfTheIndex) {
  KobItem *item = kob_find_item(mFile, "dup");
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(0644u, item->mode);
  // Both entries hash to the same bucket, and its chain keeps them in index order: the first added
  // is found, the second follows through next.
  ASSERT_NE(nullptr, item->next);
  EXPECT_STREQ("dup", item->next->name);
  EXPECT_EQ(0755u, item->next->mode);
}

TEST_F(KobLookup, EmptyNameLiesInBucketZero) {
  KobItem *item = kob_find_item(mFile, "");
  ASSERT_NE(nullptr, item);
  // The hash of no bytes is 0, and none of the other names hashes to 0, so the item heads that
  // chain.
  EXPECT_EQ(item, mFile->buckets[0]);
  EXPECT_EQ(0600u, item->mode);
}

TEST_F(KobLookup, EnumerationWalksBucketsInOrderAndStopsOnRequest) {
  std::vector<std::string> seen;
  // Captures nothing, so that it converts to a plain function pointer; the vector travels through
  // closure instead.
  auto record = [](KobFile *, KobItem *item, void *closure) -> int {
    static_cast<std::vector<std::string> *>(closure)->push_back(item->name);
    return 0;
  };
  EXPECT_EQ(0, kob_enum_items(mFile, record, &seen));
  ASSERT_EQ(5u, seen.size());
  // Equal neighbours are allowed since both "dup" items lie in bucket 29. The full order is ""
  // (0), "dup" twice (29), "dir/file" (46), "update.manifest" (56), although the manifest was
  // added first.
  for (size_t i = 1; i < seen.size(); i++)
    EXPECT_LE(kob_hash_name(seen[i - 1].c_str()), kob_hash_name(seen[i].c_str()));
  EXPECT_EQ("", seen[0]);

  int calls = 0;
  auto stop = [](KobFile *, KobItem *, void *closure) -> int {
    // The second call returns 42; a nonzero result ends the walk and comes back from
    // kob_enum_items, leaving three of the five items unvisited.
    return ++*static_cast<int *>(closure) == 2 ? 42 : 0;
  };
  EXPECT_EQ(42, kob_enum_items(mFile, stop, &calls));
  EXPECT_EQ(2, calls);
}

TEST(KobRead, OffsetsAtAndBeyondTheStoredBytes) {
  TempDir dir;
  KobWriter w;
  w.AddRawItem("raw", 0644, "0123456789");
  size_t past = w.AddRawItem("past_end", 0644, "xy");
  // The index now claims 1000 bytes where 2 are stored. The archive must still open: such an item
  // fails when it is read, not in kob_open.
  w.SetDataLength(past, 1000);
  size_t huge = w.AddRawItem("huge_offset", 0644, "xy");
  w.SetDataOffset(huge, 0x80000000u);
  ASSERT_TRUE(w.Write(dir / "a.kob"));
  KobFile *file = kob_open((dir / "a.kob").c_str());
  ASSERT_NE(nullptr, file);
  KobItem *raw = kob_find_item(file, "raw");
  ASSERT_NE(nullptr, raw);
  char buf[16];
  EXPECT_EQ(4, kob_read(file, raw, 0, buf, 4));
  EXPECT_EQ("0123", std::string(buf, 4));
  // A request past the item's end is cut to what is left: 10 - 7 = 3 bytes, not 16.
  EXPECT_EQ(3, kob_read(file, raw, 7, buf, sizeof(buf)));
  EXPECT_EQ("789", std::string(buf, 3));
  // An offset equal to the length is the end and gives 0; one further is an error and gives -1.
  EXPECT_EQ(0, kob_read(file, raw, 10, buf, sizeof(buf)));
  EXPECT_EQ(-1, kob_read(file, raw, 11, buf, sizeof(buf)));
  // Stored bytes that would lie beyond the archive are never read.
  EXPECT_EQ(-1, kob_read(file, kob_find_item(file, "past_end"), 0, buf, sizeof(buf)));
  EXPECT_EQ(-1, kob_read(file, kob_find_item(file, "huge_offset"), 0, buf, sizeof(buf)));
  kob_close(file);
}

} // namespace
