#include "archivereader.h"

#include "common.h"
#include "kobwriter.h"
#include "testutil.h"
#include "workerthreads.h"

#include <atomic>
#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Content larger than the 8192-byte buffers on both sides, that does not compress to nothing.
std::string big_content() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; i++) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (x >> 16) % 7));
  }
  return s;
}

struct ExtractCase {
  const char *what;
  // Adds the item "item" to the writer (and may change it).
  std::function<void(KobWriter *)> add;
  int result;
  const char *content; // expected bytes of the destination on success, else null
};

void PrintTo(const ExtractCase &c, std::ostream *os) { *os << c.what; }

class Extract : public ::testing::TestWithParam<ExtractCase> {};

// Each case runs in a child with an alarm: an extraction that waits for input that never
// comes would otherwise hang the whole test run.
struct ExtractRun {
  const ExtractCase *c;
  std::string archive;
  std::string dest;
};

int extract_in_child(void *arg) {
  ExtractRun *run = static_cast<ExtractRun *>(arg);
  alarm(5);
  ArchiveReader reader;
  if (reader.Open(run->archive.c_str()) != kResultOk)
    return 100;
  return reader.ExtractFile("item", run->dest.c_str());
}

TEST_P(Extract, GivesResultAndBytes) {
  const ExtractCase &c = GetParam();
  TempDir dir;
  KobWriter w;
  w.AddItem("other", 0644, "other item");
  c.add(&w);
  ASSERT_TRUE(w.Write(dir / "update.kob"));
  ExtractRun run{&c, dir / "update.kob", dir / "out"};
  EXPECT_EQ(c.result, run_in_child(extract_in_child, &run));
  if (c.content) {
    EXPECT_EQ(std::string(c.content), read_file(dir / "out"));
  }
}

std::string bz(const std::string &s) { return bz2_stream(s); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Extract,
    ::testing::Values(
        ExtractCase{"plain", [](KobWriter *w) { w->AddItem("item", 0644, "hello\n"); }, 0,
                    "hello\n"},
        ExtractCase{"empty_content", [](KobWriter *w) { w->AddItem("item", 0644, ""); }, 0, ""},
        ExtractCase{"missing_item", [](KobWriter *w) { w->AddItem("Item", 0644, "x"); }, 6,
                    nullptr},
        ExtractCase{"data_length_zero",
                    [](KobWriter *w) { w->SetDataLength(w->AddItem("item", 0644, "x"), 0); }, 8,
                    ""},
        ExtractCase{"not_bzip2", [](KobWriter *w) { w->AddRawItem("item", 0644, "hello"); }, 8,
                    nullptr},
        ExtractCase{"damaged_block",
                    [](KobWriter *w) {
                      std::string s = bz(std::string(5000, 'q') + "tail");
                      s[s.size() / 2] ^= 0x55;
                      w->AddRawItem("item", 0644, s);
                    },
                    8, nullptr},
        ExtractCase{"cut_in_half",
                    [](KobWriter *w) {
                      std::string s = bz("some content that compresses");
                      w->AddRawItem("item", 0644, s.substr(0, s.size() / 2));
                    },
                    8, nullptr},
        ExtractCase{"cut_before_end_marker",
                    [](KobWriter *w) {
                      // The end-of-stream marker and CRC take the final 10 bytes or so.
                      std::string s = bz("abc");
                      w->AddRawItem("item", 0644, s.substr(0, s.size() - 4));
                    },
                    8, nullptr},
        ExtractCase{"header_only", [](KobWriter *w) { w->AddRawItem("item", 0644, "BZh9"); }, 8,
                    nullptr},
        ExtractCase{
            "bytes_after_stream_ignored",
            [](KobWriter *w) { w->AddRawItem("item", 0644, bz("kept") + "trailing garbage"); }, 0,
            "kept"},
        ExtractCase{"length_beyond_file",
                    [](KobWriter *w) { w->SetDataLength(w->AddItem("item", 0644, "x"), 1u << 20); },
                    6, ""},
        ExtractCase{"offset_beyond_file",
                    [](KobWriter *w) { w->SetDataOffset(w->AddItem("item", 0644, "x"), 1u << 20); },
                    6, ""},
        ExtractCase{
            "length_at_2_31",
            [](KobWriter *w) { w->SetDataLength(w->AddItem("item", 0644, "x"), 0x80000000u); }, 6,
            ""}),
    [](const ::testing::TestParamInfo<ExtractCase> &info) { return std::string(info.param.what); });

TEST(ExtractLarge, StreamsThroughSmallBuffers) {
  TempDir dir;
  KobWriter w;
  std::string content = big_content();
  w.AddItem("big", 0644, content);
  ASSERT_GT(bz2_stream(content).size(), 3u * 8192);
  ASSERT_TRUE(w.Write(dir / "update.kob"));
  ArchiveReader reader;
  ASSERT_EQ(0, reader.Open((dir / "update.kob").c_str()));
  EXPECT_EQ(0, reader.ExtractFile("big", (dir / "big").c_str()));
  EXPECT_TRUE(content == read_file(dir / "big"));
}

TEST(ExtractFailures, DestinationThatCannotBeCreatedOrWritten) {
  TempDir dir;
  KobWriter w;
  w.AddItem("small", 0644, "x");
  w.AddItem("big", 0644, big_content());
  ASSERT_TRUE(w.Write(dir / "update.kob"));
  ArchiveReader reader;
  ASSERT_EQ(0, reader.Open((dir / "update.kob").c_str()));
  // The reader creates no directories.
  EXPECT_EQ(7, reader.ExtractFile("small", (dir / "no/such/dir").c_str()));
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "/dev/full is not available to show failing writes";
  // A failed write, both in the middle and when the last buffered bytes are flushed.
  EXPECT_EQ(7, reader.ExtractFile("big", "/dev/full"));
  EXPECT_EQ(7, reader.ExtractFile("small", "/dev/full"));
}

TEST(ArchiveReaderState, OpenCloseAndReopen) {
  TempDir dir;
  KobWriter a;
  a.AddItem("a", 0644, "from a");
  ASSERT_TRUE(a.Write(dir / "a.kob"));
  KobWriter b;
  b.AddItem("b", 0644, "from b");
  ASSERT_TRUE(b.Write(dir / "b.kob"));

  ArchiveReader reader;
  EXPECT_EQ(nullptr, reader.File());
  EXPECT_EQ(6, reader.ExtractFile("a", (dir / "x").c_str())); // nothing open
  EXPECT_EQ(6, reader.Open((dir / "missing.kob").c_str()));
  EXPECT_EQ(nullptr, reader.File());
  ASSERT_EQ(0, reader.Open((dir / "a.kob").c_str()));
  // Opening another archive closes the first one.
  ASSERT_EQ(0, reader.Open((dir / "b.kob").c_str()));
  EXPECT_EQ(6, reader.ExtractFile("a", (dir / "x").c_str()));
  EXPECT_EQ(0, reader.ExtractFile("b", (dir / "x").c_str()));
  EXPECT_EQ("from b", read_file(dir / "x"));
  reader.Close();
  reader.Close();
  EXPECT_EQ(nullptr, reader.File());
}

// Modes of created files under a known umask, in a child so the umask stays there.
struct ModeRun {
  std::string archive;
  std::string dir;
};

int modes_in_child(void *arg) {
  ModeRun *run = static_cast<ModeRun *>(arg);
  umask(022);
  ArchiveReader reader;
  if (reader.Open(run->archive.c_str()) != 0)
    return 100;
  struct Case {
    const char *item;
    int expected;
  } cases[] = {
      {"exec", 0755},     // file type bits of the mode word do not matter
      {"writable", 0644}, // the umask takes the group and other write bits
      {"private", 0600},  {"readonly", 0444},
      {"setuid", 0755}, // nor do the setuid, setgid and sticky bits
      {"setgid", 0750},   {"sticky", 0644},
      {"all", 0755},
  };
  int failures = 0;
  for (const Case &c : cases) {
    std::string dest = run->dir + "/" + c.item;
    if (reader.ExtractFile(c.item, dest.c_str()) != 0 || file_mode(dest) != c.expected)
      failures++;
  }
  // An existing file keeps its own permissions.
  std::string kept = run->dir + "/kept";
  if (!write_file(kept, "old", 0640) || reader.ExtractFile("exec", kept.c_str()) != 0 ||
      file_mode(kept) != 0640 || read_file(kept) != "run")
    failures += 10;
  return failures;
}

TEST(ExtractModes, TakeThePermissionBitsOfTheModeWordLessTheUmask) {
  TempDir dir;
  KobWriter w;
  w.AddItem("exec", 0100755, "run");
  w.AddItem("writable", 0666, "w");
  w.AddItem("private", 0600, "p");
  w.AddItem("readonly", 0444, "r");
  w.AddItem("setuid", 04755, "u");
  w.AddItem("setgid", 02750, "g");
  w.AddItem("sticky", 01644, "t");
  w.AddItem("all", 0107777, "a");
  ASSERT_TRUE(w.Write(dir / "update.kob"));
  ModeRun run{dir / "update.kob", dir.path()};
  EXPECT_EQ(0, run_in_child(modes_in_child, &run));
}

} // namespace

namespace {

// An archive of one item, "item", that decompresses to big_content(), open in reader.
class ExtractToMemory : public ::testing::Test {
protected:
  void SetUp() override {
    KobWriter writer;
    writer.AddItem("item", 0644, big_content());
    ASSERT_TRUE(writer.Write(path));
    ASSERT_EQ(kResultOk, reader.Open(path.c_str()));
    item = kob_find_item(reader.File(), "item");
    ASSERT_NE(nullptr, item);
  }

  TempDir dir;
  std::string path = dir / "a.kob";
  ArchiveReader reader;
  KobItem *item = nullptr;
};

std::string held_text(const HeldBuffer &buf) {
  return std::string(reinterpret_cast<const char *>(buf.Data()), buf.Size());
}

// The extraction into memory, used by the threads of Prepare: its limit, and a stored length
// from the index that reaches past the archive, refused before anything is allocated for it.
TEST_F(ExtractToMemory, KeepsToItsLimitAndToTheArchive) {
  HeldBuffer out;
  EXPECT_EQ(kResultOk, reader.ExtractItemToMemory(item, &out, 1 << 20));
  EXPECT_TRUE(held_text(out) == big_content());
  EXPECT_EQ(kResultNoMemory, reader.ExtractItemToMemory(item, &out, 100000));
  EXPECT_EQ(0u, out.Size());
  reader.Close();

  // The index entry's length field: the index offset is at byte 4 of the header, the entry
  // follows the index's size field, and its length comes after its offset.
  std::string bytes = read_file(path);
  size_t index = (static_cast<unsigned char>(bytes[4]) << 24) |
                 (static_cast<unsigned char>(bytes[5]) << 16) |
                 (static_cast<unsigned char>(bytes[6]) << 8) | static_cast<unsigned char>(bytes[7]);
  bytes.replace(index + 8, 4, "\xff\xff\xff\x00", 4);
  ASSERT_TRUE(write_file(path, bytes));
  ASSERT_EQ(kResultOk, reader.Open(path.c_str())); // the index is read, not the data
  item = kob_find_item(reader.File(), "item");
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(0xffffff00u, item->dataLength);
  EXPECT_EQ(kResultCannotRead, reader.ExtractItemToMemory(item, &out, 1 << 20));
}

// Memory shared by threads: a grant that has only so much to give, and counts what is out.
class CountedGrant : public MemoryGrant {
public:
  explicit CountedGrant(size_t room) : mRoom(room) {}
  bool Reserve(size_t size) override {
    if (size > mRoom - mOut)
      return false;
    mOut += size;
    mPeak = mOut > mPeak ? mOut : mPeak;
    return true;
  }
  void Release(size_t size) override { mOut -= size; }
  size_t mRoom;
  size_t mOut = 0;
  size_t mPeak = 0;
};

// The buffer's room is taken from the grant before it grows: the extraction never holds more
// than it was granted, keeps exactly the item's bytes taken on success and nothing on failure.
TEST_F(ExtractToMemory, TakesItsRoomFromTheGrantBeforeItGrows) {
  HeldBuffer out;

  // The stored bytes and the decompressor are taken too, while the item decompresses.
  CountedGrant plenty(16 << 20);
  EXPECT_EQ(kResultOk, reader.ExtractItemToMemory(item, &out, 8 << 20, &plenty));
  EXPECT_TRUE(held_text(out) == big_content());
  EXPECT_EQ(out.Size(), plenty.mOut);
  EXPECT_GE(plenty.mPeak, out.Size() + kBzip2DecoderRoom);
  EXPECT_LE(plenty.mPeak, plenty.mRoom);

  // Less than the item needs, though the limit would allow it: refused, everything given back.
  CountedGrant scarce(big_content().size() / 2);
  EXPECT_EQ(kResultNoMemory, reader.ExtractItemToMemory(item, &out, 8 << 20, &scarce));
  EXPECT_EQ(0u, out.Size());
  EXPECT_EQ(0u, scarce.mOut);
  EXPECT_LE(scarce.mPeak, scarce.mRoom);
}

// What a sink takes, kept whole.
class StringSink : public ExtractSink {
public:
  int Room(char **out, size_t *size) override {
    *out = mPiece;
    *size = sizeof(mPiece);
    return kResultOk;
  }
  int Took(size_t made) override {
    mText.append(mPiece, made);
    return kResultOk;
  }
  std::string mText;

private:
  char mPiece[4096];
};

// Prepare's threads read one archive at once: some stream an item piece by piece (a patch's
// header, an item too large for the budget) while others read items whole into memory. Each
// gets its own item's bytes, whatever the others read in between.
TEST(ExtractFromThreads, StreamedAndWholeReadsGiveEachItsOwnBytes) {
  const int kItems = 8;
  std::vector<std::string> contents;
  TempDir dir;
  KobWriter writer;
  for (int i = 0; i < kItems; i++) {
    std::string s;
    uint32_t x = 977u * static_cast<uint32_t>(i + 1);
    for (int n = 0; n < 200000; n++) {
      x = x * 1103515245u + 12345u;
      s.push_back(static_cast<char>(x >> 24));
    }
    contents.push_back(s);
    writer.AddItem("item" + std::to_string(i), 0644, s);
  }
  ASSERT_TRUE(writer.Write(dir / "a.kob"));
  ArchiveReader reader;
  ASSERT_EQ(kResultOk, reader.Open((dir / "a.kob").c_str()));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kItems; t++) {
    threads.emplace_back([&, t] {
      KobItem *item = kob_find_item(reader.File(), ("item" + std::to_string(t)).c_str());
      for (int round = 0; round < 10 && item; round++) {
        std::string got;
        int rv;
        if (t % 2 == 0) {
          StringSink sink;
          rv = reader.ExtractItemToSink(item, &sink);
          got = sink.mText;
        } else {
          HeldBuffer out;
          rv = reader.ExtractItemToMemory(item, &out, 1 << 20);
          got = held_text(out);
        }
        if (rv != kResultOk || got != contents[static_cast<size_t>(t)])
          wrong++;
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(0, wrong.load());
}

} // namespace

namespace {

// Text that bzip2 shrinks to about a third, so that level-1 blocks of it make an item whose
// stored bytes are large enough to be decoded over the cores.
std::string words(size_t size) {
  static const char *const kWords[] = {"archive ", "item ", "block ", "stream ", "index\n"};
  std::string s;
  uint32_t x = 7;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 5];
    s += std::to_string(x % 1000);
  }
  s.resize(size);
  return s;
}

// An archive of one item, "item", holding these stored bytes, open in a reader.
struct OneItemArchive {
  explicit OneItemArchive(const std::string &stored) {
    KobWriter writer;
    writer.AddRawItem("item", 0644, stored);
    EXPECT_TRUE(writer.Write(dir / "a.kob"));
    EXPECT_EQ(kResultOk, reader.Open((dir / "a.kob").c_str()));
    item = reader.File() ? kob_find_item(reader.File(), "item") : nullptr;
  }
  TempDir dir;
  ArchiveReader reader;
  KobItem *item = nullptr;
};

struct ManyBlocksCase {
  const char *what;
  bool damaged; // a bit of the fourth block flipped
  size_t limit; // of the extraction
  int result;   // of both extractions
};

void PrintTo(const ManyBlocksCase &c, std::ostream *os) { *os << c.what; }

class ManyBlocks : public ::testing::TestWithParam<ManyBlocksCase> {};

// An item of several blocks, decoded over the cores into memory and into a file, gives what the
// plain decoder would: its bytes, its limit, and damage found.
TEST_P(ManyBlocks, ExtractsAsOneStream) {
  const ManyBlocksCase &c = GetParam();
  const std::string content = words(700000);
  std::string stored = bz2_stream(content, 1);
  ASSERT_GE(stored.size(), 64u * 1024);
  if (c.damaged)
    stored[stored.size() * 4 / 7] ^= 0x10;
  OneItemArchive archive(stored);
  ArchiveReader &reader = archive.reader;
  KobItem *item = archive.item;
  ASSERT_NE(nullptr, item);

  CountedGrant grant(8 << 20); // outlives the buffer, which gives its room back to it
  HeldBuffer out;
  EXPECT_EQ(c.result, reader.ExtractItemToMemory(item, &out, c.limit, &grant));
  EXPECT_EQ(c.result == kResultOk, held_text(out) == content);
  EXPECT_EQ(out.Size(), grant.mOut);

  int fd = open((archive.dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(c.result, reader.ExtractItemToFd(item, fd, c.limit));
  close(fd);
  if (c.result == kResultOk) {
    EXPECT_TRUE(read_file(archive.dir / "out") == content);
  }

  // Streamed into a sink (which has no limit): over the cores where the grant has room for it,
  // else piece by piece; the same bytes or the same damage either way, and the room given back.
  bool cores = core_count() > 1;
  for (size_t room : {size_t(256) << 20, size_t(1) << 20}) {
    SCOPED_TRACE(room);
    CountedGrant streamGrant(room);
    StringSink sink;
    EXPECT_EQ(c.damaged ? kResultBadData : kResultOk,
              reader.ExtractItemToSink(item, &sink, &streamGrant));
    EXPECT_EQ(!c.damaged, sink.mText == content);
    EXPECT_EQ(0u, streamGrant.mOut);
    EXPECT_EQ(cores && room > (1u << 20), streamGrant.mPeak > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyBlocks,
                         ::testing::Values(ManyBlocksCase{"whole", false, 1 << 20, kResultOk},
                                           ManyBlocksCase{"damaged", true, 1 << 20, kResultBadData},
                                           ManyBlocksCase{"over_the_limit", false, 500000,
                                                          kResultNoMemory}));

} // namespace

namespace {

// A grant that gives the extraction's working room (its first reservation) whole, and then
// only so many bytes more for the buffer: the budget running out while the item decodes.
class RefusingGrant : public MemoryGrant {
public:
  explicit RefusingGrant(size_t buffer) : mBuffer(buffer) {}
  bool Reserve(size_t size) override {
    if (mFirst == 0) {
      mFirst = size;
    } else {
      if (size > mBuffer - mBufferOut)
        return false;
      mBufferOut += size;
      mRefusedNone = false;
    }
    mOut += size;
    return true;
  }
  void Release(size_t size) override {
    mOut -= size;
    if (mOut < mBufferOut)
      mBufferOut = mOut;
  }
  size_t mBuffer;
  size_t mBufferOut = 0;
  size_t mFirst = 0; // the working room asked for
  size_t mOut = 0;
  bool mRefusedNone = true;
};

// An item of many blocks whose buffer the grant refuses to grow at some point while its blocks
// are decoded over the cores: that is no memory (1, on which a patch is streamed instead), never
// damaged data, and nothing stays held.
TEST(ManyBlocksRefused, NoMemoryWhereverTheGrantRefuses) {
  const std::string content = words(3000000);
  std::string stored = bz2_stream(content, 1); // 30 blocks
  ASSERT_GE(stored.size(), 64u * 1024);
  OneItemArchive archive(stored);
  ArchiveReader &reader = archive.reader;
  KobItem *item = archive.item;
  ASSERT_NE(nullptr, item);
  bool cores = core_count() > 1;

  // From before the first byte (the buffer's first room) to just short of the whole item.
  for (size_t room : {size_t(0), size_t(1) << 20, content.size() / 2, content.size() - 1}) {
    SCOPED_TRACE(room);
    RefusingGrant grant(room);
    HeldBuffer out;
    EXPECT_EQ(kResultNoMemory, reader.ExtractItemToMemory(item, &out, 8 << 20, &grant));
    EXPECT_EQ(0u, out.Size());
    EXPECT_EQ(0u, grant.mOut);
    // Over the cores: a decompressor and a decoded block of the stream's level for each
    // thread, more than one decompressor's.
    if (cores) {
      EXPECT_GT(grant.mFirst, stored.size() + bz2_decoder_room(1));
    }
  }
  RefusingGrant enough(content.size() + content.size() / 4 + (1 << 20));
  HeldBuffer out;
  EXPECT_EQ(kResultOk, reader.ExtractItemToMemory(item, &out, 8 << 20, &enough));
  EXPECT_TRUE(held_text(out) == content);
}

// Prepare's threads share one budget: extracting many-block items into memory at once, while
// others stream their items, each thread gets its item's bytes or no memory, never damage.
TEST(ManyBlocksRefused, ThreadsSharingABudgetGetTheirBytesOrNoMemory) {
  const int kItems = 6;
  std::vector<std::string> contents;
  TempDir dir;
  KobWriter writer;
  for (int i = 0; i < kItems; i++) {
    contents.push_back(words(1500000 + 100000 * static_cast<size_t>(i)));
    writer.AddRawItem("item" + std::to_string(i), 0644, bz2_stream(contents.back(), 1));
  }
  ASSERT_TRUE(writer.Write(dir / "a.kob"));
  ArchiveReader reader;
  ASSERT_EQ(kResultOk, reader.Open((dir / "a.kob").c_str()));

  unsigned threads = static_cast<unsigned>(core_count());
  // Room for one item decoded over the cores and a part of a second (their blocks of level 1).
  MemoryBudget budget(size_t(threads) * (bz2_decoder_room(1) + 4 * 100 * 1000) + (3 << 20));
  std::atomic<int> damaged{0}, wrong{0}, refused{0};
  std::vector<std::thread> running;
  for (int t = 0; t < kItems; t++) {
    running.emplace_back([&, t] {
      KobItem *item = kob_find_item(reader.File(), ("item" + std::to_string(t)).c_str());
      for (int round = 0; round < 4 && item; round++) {
        int rv;
        std::string got;
        if ((t + round) % 3 == 0) {
          StringSink sink;
          rv = reader.ExtractItemToSink(item, &sink);
          got = sink.mText;
        } else {
          HeldBuffer out;
          budget.BeginWork();
          rv = reader.ExtractItemToMemory(item, &out, 8 << 20, &budget);
          got = held_text(out);
          out.Clear();
          budget.EndWork();
        }
        if (rv == kResultNoMemory)
          refused++;
        else if (rv != kResultOk)
          damaged++;
        else if (got != contents[static_cast<size_t>(t)])
          wrong++;
      }
    });
  }
  for (std::thread &thread : running)
    thread.join();
  EXPECT_EQ(0, damaged.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_LE(budget.HighWater(), budget.Limit());
}

} // namespace

namespace {

// libbz2's allocations for one stream, counted.
struct CountedAllocations {
  static void *Alloc(void *opaque, int items, int size) {
    CountedAllocations *me = static_cast<CountedAllocations *>(opaque);
    size_t want = static_cast<size_t>(items) * static_cast<size_t>(size);
    me->mOut += want;
    me->mPeak = me->mOut > me->mPeak ? me->mOut : me->mPeak;
    me->mSizes.push_back(want);
    void *p = malloc(want);
    me->mBlocks.push_back(p);
    return p;
  }
  static void Free(void *opaque, void *p) {
    CountedAllocations *me = static_cast<CountedAllocations *>(opaque);
    for (size_t i = 0; i < me->mBlocks.size(); i++) {
      if (me->mBlocks[i] == p) {
        me->mOut -= me->mSizes[i];
        me->mBlocks[i] = nullptr;
      }
    }
    free(p);
  }
  size_t mOut = 0;
  size_t mPeak = 0;
  std::vector<size_t> mSizes;
  std::vector<void *> mBlocks;
};

// The room granted for a decompressor covers what libbz2 takes for a stream of each level, and
// is smaller for a smaller level.
TEST(DecoderRoom, CoversWhatEachLevelTakes) {
  const std::string content = words(250000);
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(level);
    std::string stored = bz2_stream(content, level);
    CountedAllocations counted;
    bz_stream strm;
    memset(&strm, 0, sizeof(strm));
    strm.bzalloc = CountedAllocations::Alloc;
    strm.bzfree = CountedAllocations::Free;
    strm.opaque = &counted;
    ASSERT_EQ(BZ_OK, BZ2_bzDecompressInit(&strm, 0, 0));
    std::vector<char> out(content.size() + 1);
    strm.next_in = &stored[0];
    strm.avail_in = static_cast<unsigned>(stored.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ_STREAM_END, BZ2_bzDecompress(&strm));
    BZ2_bzDecompressEnd(&strm);
    EXPECT_EQ(content, std::string(out.data(), content.size()));
    EXPECT_LE(counted.mPeak, bz2_decoder_room(level));
    EXPECT_GT(counted.mPeak, size_t(level) * 400000);
    if (level > 1) {
      EXPECT_LT(bz2_decoder_room(level - 1), bz2_decoder_room(level));
    }
  }
  EXPECT_EQ(kBzip2DecoderRoom, bz2_decoder_room(9));
  // A level no header can give takes the largest room.
  EXPECT_EQ(kBzip2DecoderRoom, bz2_decoder_room(0));
  EXPECT_EQ(kBzip2DecoderRoom, bz2_decoder_room(10));
}

struct LevelCase {
  const char *what;
  std::string stored;
  int result;
  size_t decoder; // the decompressor's room taken with the stored bytes
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.what; }

const std::string &small_words() {
  static const std::string kWords = words(60000);
  return kWords;
}

class GrantByLevel : public ::testing::TestWithParam<LevelCase> {};

// An item decoded on one thread takes its stored bytes and the decompressor of its stream's
// level from the grant; a header that gives no level takes the largest decompressor's room.
TEST_P(GrantByLevel, TakesTheRoomItsHeaderGives) {
  const LevelCase &c = GetParam();
  ASSERT_LT(c.stored.size(), 64u * 1024); // one thread
  OneItemArchive archive(c.stored);
  ASSERT_NE(nullptr, archive.item);
  RefusingGrant grant(size_t(64) << 20);
  HeldBuffer out;
  EXPECT_EQ(c.result, archive.reader.ExtractItemToMemory(archive.item, &out, 8 << 20, &grant));
  EXPECT_EQ(c.stored.size() + c.decoder, grant.mFirst);
  EXPECT_EQ(c.result == kResultOk, held_text(out) == small_words());
}

INSTANTIATE_TEST_SUITE_P(
    Levels, GrantByLevel,
    ::testing::Values(
        LevelCase{"level_1", bz2_stream(small_words(), 1), kResultOk, bz2_decoder_room(1)},
        LevelCase{"level_4", bz2_stream(small_words(), 4), kResultOk, bz2_decoder_room(4)},
        LevelCase{"level_9", bz2_stream(small_words(), 9), kResultOk, kBzip2DecoderRoom},
        LevelCase{"level_digit_0", "BZh0" + bz2_stream(small_words(), 1).substr(4), kResultBadData,
                  kBzip2DecoderRoom},
        LevelCase{"no_bzip2_header", "not a stream at all", kResultBadData, kBzip2DecoderRoom},
        LevelCase{"shorter_than_a_header", "BZ", kResultBadData, kBzip2DecoderRoom}),
    [](const ::testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.what); });

} // namespace
