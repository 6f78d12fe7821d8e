// The patch applied as it decompresses: fed in pieces of every size, it writes what the patch
// applied in memory makes, checks the source's CRC on the way, and refuses a patch whose blocks
// do not fit its records or its header, before writing anything of it.
#include "dfxstream.h"

#include "sourceahead.h"
#include "writebehind.h"

#include "common.h"
#include "patchwriter.h"
#include "testutil.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace {

// The applier's outcome on one patch.
struct Streamed {
  int took = kResultOk; // the first failure of Took, if any
  int finish = kResultOk;
  bool badChecksum = false;
  std::string out;
};

// Feeds patch to an applier in pieces of `piece` bytes (through the rooms it gives, or where
// they lie when given), stopping after `feed` bytes, then finishes it; the header is told as
// parsed from the patch or given. An unwritable output is open for reading only.
Streamed stream(const std::string &source, const std::string &patch, size_t piece,
                size_t feed = std::string::npos, const DFXPatchHeader *told = nullptr,
                bool given = false, bool unwritable = false) {
  TempDir dir;
  EXPECT_TRUE(write_file(dir / "source", source));
  int sourceFd = open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = open((dir / "out").c_str(),
                   (unwritable ? O_RDONLY : O_RDWR) | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  DFXPatchHeader header;
  memset(&header, 0, sizeof(header));
  // The header as its fields tell it, whatever follows.
  DFX_ParseHeader(reinterpret_cast<const unsigned char *>(patch.data()), 0, &header);
  Streamed got;
  {
    // Reads the source on a thread of its own until it is destroyed, so before the close.
    DFXStreamApplier applier(told ? *told : header, sourceFd, outFd);
    size_t end = feed < patch.size() ? feed : patch.size();
    for (size_t at = 0; given && at < end && got.took == kResultOk;) {
      size_t n = std::min(piece, end - at);
      got.took = applier.Give(patch.data() + at, n);
      at += n;
    }
    for (size_t at = 0; !given && at < end && got.took == kResultOk;) {
      char *room;
      size_t size;
      EXPECT_EQ(kResultOk, applier.Room(&room, &size));
      size_t n = std::min({piece, size, end - at});
      memcpy(room, patch.data() + at, n);
      got.took = applier.Took(n);
      at += n;
    }
    if (got.took == kResultOk) {
      got.finish = applier.Finish();
      got.badChecksum = applier.BadChecksum();
    }
  }
  close(sourceFd);
  close(outFd);
  got.out = read_file(dir / "out");
  return got;
}

// Bytes with repeats, so that the patch maker finds matches and seeks back and forth.
std::string sample(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    if (!out.empty() && rng() % 3 == 0) {
      size_t from = rng() % out.size();
      out += out.substr(from, std::min<size_t>(1 + rng() % 3000, size - out.size()));
    } else {
      out += static_cast<char>(rng() % 7 + 'a');
    }
  }
  return out;
}

// Whatever the pieces, put into its rooms or given where they lie.
TEST(DFXStream, WritesWhatThePatchMakesWhateverThePieces) {
  std::string big = sample(1, 3 << 20); // more than the applier's windows and queues
  std::string bigNew = big.substr(1 << 20) + sample(2, 5000) + big.substr(0, 1 << 20);
  struct Case {
    const char *what;
    std::string source, result;
    std::string patch;
  } cases[] = {
      {"small", "hello, old world", "hello, new wide world", ""},
      {"from nothing", "", "all of it new", ""},
      {"to nothing", "all of it gone", "", ""},
      {"moved and changed", sample(3, 200000), sample(3, 200000).substr(70000) + "tail", ""},
      {"larger than the windows", big, bigNew, ""},
  };
  for (Case &c : cases)
    c.patch = make_patch(c.source, c.result);
  // Blocks with bytes no record uses, and a record that only seeks.
  PatchParts parts;
  parts.sourceLength = 10;
  parts.sourceCrc = patch_crc32("0123456789");
  parts.records = {{4, 2, 2}, {0, 0, -4}, {3, 1, 0}};
  parts.diff = std::string("\x01\x01\x01\x01\x00\x00\x00unused", 13);
  parts.extra = "XYZ" + std::string("unused");
  Case leftover = {"unused block bytes", "0123456789", "1234XY234Z", write_patch(parts)};
  for (const Case &c : cases)
    ASSERT_FALSE(c.patch.empty()) << c.what;

  std::vector<const Case *> all;
  for (const Case &c : cases)
    all.push_back(&c);
  all.push_back(&leftover);
  for (const Case *c : all) {
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), std::string::npos})
      for (bool given : {false, true}) {
        if (piece == 1 && c->patch.size() > 100000)
          continue; // a byte at a time only where it is quick
        SCOPED_TRACE(std::string(c->what) + ", pieces of " + std::to_string(piece) +
                     (given ? ", given" : ", into its rooms"));
        Streamed got = stream(c->source, c->patch, piece, std::string::npos, nullptr, given);
        EXPECT_EQ(kResultOk, got.took);
        EXPECT_EQ(kResultOk, got.finish);
        EXPECT_FALSE(got.badChecksum);
        EXPECT_TRUE(got.out == c->result)
            << got.out.size() << " bytes, " << c->result.size() << " wanted";
      }
  }
}

TEST(DFXStream, RefusesWhatDoesNotFit) {
  const std::string source = sample(4, 300000);
  const std::string result = source.substr(1000) + "new end";
  const std::string patch = make_patch(source, result);

  // A source that is not the one the patch was made from: every byte is read, the CRC differs.
  std::string other = source;
  other[other.size() - 1] ^= 1;
  Streamed got = stream(other, patch, 65536);
  EXPECT_EQ(kResultBadChecksum, got.finish);
  EXPECT_TRUE(got.badChecksum);

  // The item ends early, in each block, or goes on past its blocks.
  for (size_t feed : {size_t(10), size_t(40), patch.size() / 2, patch.size() - 1}) {
    SCOPED_TRACE(feed);
    got = stream(source, patch, 4096, feed);
    EXPECT_EQ(kResultOk, got.took);
    EXPECT_EQ(kResultBadData, got.finish);
  }
  got = stream(source, patch + "x", 4096);
  EXPECT_EQ(kResultBadData, got.took);

  // An output that cannot be written: the failure comes back from a later piece or at the end.
  got = stream(source, patch, 4096, std::string::npos, nullptr, false, true);
  EXPECT_EQ(kResultCannotWrite, got.took != kResultOk ? got.took : got.finish);

  // An item whose header is not the one checked in Prepare.
  DFXPatchHeader told;
  ASSERT_EQ(kResultOk, DFX_ParseHeader(reinterpret_cast<const unsigned char *>(patch.data()),
                                       patch.size(), &told));
  told.resultLength += 1;
  got = stream(source, patch, 4096, std::string::npos, &told);
  EXPECT_EQ(kResultBadData, got.took);
  EXPECT_EQ("", got.out);

  // Records that leave the source or ask for more diff or extra bytes than there are: refused
  // once the control block is in, before a byte of output is written.
  const struct {
    const char *what;
    std::vector<PatchRecord> records;
  } bad[] = {
      {"add past the source", {{11, 0, 0}}},
      {"add past the diff block", {{6, 0, 0}, {4, 0, -10}, {4, 0, 0}}},
      {"copy past the extra block", {{2, 4, 0}}},
      {"seek before the source", {{2, 0, -3}, {1, 0, 0}}},
      {"seek past the source", {{2, 0, 9}, {1, 0, 0}}},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    PatchParts parts;
    parts.sourceLength = 10;
    parts.sourceCrc = patch_crc32("0123456789");
    parts.records = b.records;
    parts.diff = std::string(10, '\0');
    parts.extra = "abc";
    got = stream("0123456789", write_patch(parts), 4096);
    EXPECT_EQ(kResultBadData, got.took);
    EXPECT_EQ("", got.out);
  }
}

// The source read ahead on a thread of its own: its windows come in order, each byte once, the
// CRC is that of them all; a file shorter than told, or one that cannot be read, fails, and
// keeps failing.
TEST(SourceAhead, GivesTheWindowsInOrderAndTheirCrc) {
  TempDir dir;
  const std::string data = sample(5, (3 << 20) + 123);
  ASSERT_TRUE(write_file(dir / "source", data));
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
  struct Case {
    const char *what;
    uint64_t told; // the length the reader is told
    size_t window;
    int last; // what the last Next gives
  } cases[] = {
      {"empty", 0, 4096, kResultOk},
      {"one window", 1000, 4096, kResultOk},
      {"windows of a byte", 5000, 1, kResultOk},
      {"many windows", data.size(), size_t(1) << 20, kResultOk},
      {"a part of it", data.size() - 7, 65536, kResultOk},
      {"shorter than told", data.size() + 1, size_t(1) << 20, kResultBadData},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got;
    int rv;
    {
      SourceAhead ahead(fd, c.told, c.window);
      for (;;) {
        const unsigned char *window;
        size_t have;
        uint64_t at;
        rv = ahead.Next(&window, &have, &at);
        if (rv != kResultOk || have == 0)
          break;
        EXPECT_EQ(got.size(), at);
        EXPECT_LE(have, c.window);
        got.append(reinterpret_cast<const char *>(window), have);
      }
      EXPECT_EQ(c.last, rv);
      if (rv == kResultOk) {
        EXPECT_EQ(c.told, got.size());
        EXPECT_TRUE(got == data.substr(0, got.size()));
        EXPECT_EQ(DFX_Crc32(bytes, c.told), ahead.Crc());
      } else {
        const unsigned char *window;
        size_t have;
        uint64_t at;
        EXPECT_EQ(c.last, ahead.Next(&window, &have, &at)); // and again
      }
    }
    close(fd);
  }
  // A descriptor that cannot be read; the reader is also stopped before its end.
  int fd = open((dir / "source").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    SourceAhead ahead(fd, data.size(), 4096);
    const unsigned char *window;
    size_t have;
    uint64_t at;
    EXPECT_EQ(kResultCannotRead, ahead.Next(&window, &have, &at));
    EXPECT_EQ(0u, have);
  }
  close(fd);
  fd = open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
  {
    SourceAhead ahead(fd, data.size(), 4096);
    const unsigned char *window;
    size_t have;
    uint64_t at;
    EXPECT_EQ(kResultOk, ahead.Next(&window, &have, &at));
  }
  close(fd);
}

// The output written behind on a thread of its own: runs in order and out of it, continuing
// across pieces or each at an offset of its own, more of them than a piece holds, and pieces of
// one byte, make the same file as the same bytes written in turn; a descriptor that cannot be
// written fails, and keeps failing.
TEST(WriteBehind, WritesEveryRunAtItsOffset) {
  const std::string data = sample(6, 300000);
  struct Write {
    uint64_t offset;
    size_t from, length; // of data
  };
  std::vector<Write> inOrder, fewBytes, scattered, many;
  for (size_t at = 0; at < data.size(); at += 70001)
    inOrder.push_back({at, at, std::min<size_t>(70001, data.size() - at)});
  fewBytes = {{0, 0, 3000}, {3000, 3000, 2000}, {7000, 7000, 10}};
  // Backwards with gaps, then into the gaps, as the extra block's pieces come.
  for (size_t k = 0; k < 20; k++)
    scattered.push_back({(19 - k) * 10000, (19 - k) * 10000, 9000});
  for (size_t k = 0; k < 20; k++)
    scattered.push_back({k * 10000 + 9000, k * 10000 + 9000, 1000});
  for (size_t k = 0; k < 1000; k++)
    many.push_back({k * 3, k * 3, 2});
  const struct Case {
    const char *what;
    const std::vector<Write> *writes;
    size_t pieceSize, pieces;
  } cases[] = {
      {"in order, pieces of 64 KiB", &inOrder, 65536, 4},
      {"in order, one piece", &inOrder, 65536, 1},
      {"pieces of a byte", &fewBytes, 1, 3},
      {"scattered", &scattered, 4096, 2},
      {"more runs than a piece holds", &many, 65536, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string want;
    {
      WriteBehind out(fd, c.pieceSize, c.pieces, true);
      for (const Write &w : *c.writes) {
        if (want.size() < w.offset + w.length)
          want.resize(w.offset + w.length, '\0');
        want.replace(w.offset, w.length, data, w.from, w.length);
        for (size_t done = 0; done < w.length;) {
          unsigned char *to;
          size_t room;
          ASSERT_EQ(kResultOk, out.Room(w.offset + done, &to, &room));
          ASSERT_GT(room, 0u);
          size_t n = std::min(room, w.length - done);
          memcpy(to, data.data() + w.from + done, n);
          out.Put(n);
          done += n;
        }
        // A room asked for and left empty changes nothing.
        unsigned char *to;
        size_t room;
        ASSERT_EQ(kResultOk, out.Room(w.offset + 1, &to, &room));
        out.Put(0);
      }
      EXPECT_EQ(kResultOk, out.Finish());
    }
    close(fd);
    EXPECT_TRUE(read_file(dir / "out") == want);
  }
  // A descriptor open for reading only: the failure is seen at a later room or at Finish.
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "out", ""));
  int fd = open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    WriteBehind out(fd, 4096, 2, false);
    int rv = kResultOk;
    for (uint64_t at = 0; at < 100000 && rv == kResultOk; at += 4096) {
      unsigned char *to;
      size_t room;
      rv = out.Room(at, &to, &room);
      if (rv == kResultOk)
        out.Put(room);
    }
    EXPECT_EQ(kResultCannotWrite, rv);
    EXPECT_EQ(kResultCannotWrite, out.Finish());
    unsigned char *to;
    size_t room;
    EXPECT_EQ(kResultCannotWrite, out.Room(0, &to, &room)); // and again
  }
  close(fd);
}

} // namespace
