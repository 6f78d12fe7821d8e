// The progress an update reports follows its work: bytes decompressed and patched in Prepare,
// bytes written in Execute, so that the percentage rises steadily, whether the update is made
// of a few big files or many small ones, adds or patches.

#include "installfixture.h"
#include "patchwriter.h"
#include "update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Sample {
  double seconds;
  float percent;
};
std::vector<Sample> sSamples;
std::chrono::steady_clock::time_point sStart;

void RecordTimed(float percent) {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - sStart).count();
  sSamples.push_back({t, percent});
}

// Text of pseudo-random words: bzip2 takes a while to decompress it, as it does real content.
std::string Words(size_t length, unsigned seed) {
  static const char *const kWords[] = {"update", "file", "patch", "the", "of",   "installation",
                                       "bytes",  "old",  "new",   "a",   "tree", "window"};
  std::string text;
  text.reserve(length + 16);
  unsigned x = seed * 2654435761u + 1;
  while (text.size() < length) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % 12];
    text += (x >> 8) % 9 == 0 ? '\n' : ' ';
    if ((x >> 4) % 7 == 0)
      text += std::to_string(x % 100000);
  }
  text.resize(length);
  return text;
}

struct Shape {
  const char *name;
  int files;
  size_t size;
  bool patches;
};

class UpdateProgress : public InstallFixture, public ::testing::WithParamInterface<Shape> {};

TEST_P(UpdateProgress, RisesWithTheWorkOfEveryPhase) {
  const Shape &shape = GetParam();
  std::string manifest;
  for (int i = 0; i < shape.files; i++) {
    std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    std::string content = Words(shape.size, static_cast<unsigned>(i));
    if (shape.patches) {
      std::string old = content;
      for (size_t at = 0; at < old.size(); at += 4093)
        old[at] = '#';
      ASSERT_TRUE(write_file(mInstall / name, old));
      mKob.AddItem(name + ".dfx", 0644, make_patch(old, content));
      manifest += "patch \"" + name + ".dfx\" \"" + name + "\"\n";
    } else {
      mKob.AddItem(name, 0644, content);
      manifest += "add \"" + name + "\"\n";
    }
  }
  mKob.AddItem("update.manifest", 0644, manifest);
  std::string archive = Archive();
  InInstall([&] {
    gSourcePath = mUpdate.path().c_str();
    // Prepare alone: its decompressing and patching move the bar, file by file and within a
    // large file, and take their share of it.
    {
      UpdateRun run;
      run.mProgress = RecordTimed;
      run.mArchivePath = archive.c_str();
      run.mPrepareOnly = true;
      sSamples.clear();
      ASSERT_EQ(ApplyUpdate(&run), kResultOk);
      int distinct = 0;
      float last = 0;
      for (const Sample &s : sSamples) {
        EXPECT_GE(s.percent, last);
        distinct += s.percent != last ? 1 : 0;
        last = s.percent;
      }
      EXPECT_GE(distinct, 5) << "Prepare moved the bar " << distinct << " times";
      EXPECT_GE(last, 5.0f) << "Prepare's share of the bar";
      EXPECT_LE(last, 95.0f) << "Prepare's share of the bar";
    }
    // The whole update.
    UpdateRun run;
    run.mProgress = RecordTimed;
    run.mArchivePath = archive.c_str();
    sSamples.clear();
    sStart = std::chrono::steady_clock::now();
    ASSERT_EQ(ApplyUpdate(&run), kResultOk);
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - sStart).count();
    ASSERT_FALSE(sSamples.empty());
    // The curve in tenths of the time, for the message of a failure.
    std::string curve;
    size_t next = 0;
    for (int tenth = 1; tenth <= 10; tenth++) {
      while (next + 1 < sSamples.size() && sSamples[next + 1].seconds <= total * tenth / 10)
        next++;
      char point[32];
      snprintf(point, sizeof(point), " %d%%:%.0f", tenth * 10, sSamples[next].percent);
      curve += point;
    }
    SCOPED_TRACE("the percentage at each tenth of " + std::to_string(total) + " s:" + curve);
    EXPECT_FLOAT_EQ(sSamples.back().percent, 100.0f);
    // Never back, only the end reaches 100, and many steps on the way; no leap but the one of
    // a flush, which counts when it returns (a single call the bar cannot follow). How the
    // steps fall in time is not checked here: on a shared machine the disk's flushes take what
    // they take.
    float last = 0;
    int distinct = 0;
    for (size_t i = 0; i < sSamples.size(); i++) {
      const Sample &s = sSamples[i];
      EXPECT_GE(s.percent, last) << s.seconds;
      if (i + 1 < sSamples.size()) {
        EXPECT_LT(s.percent, 100.0f);
        EXPECT_LE(s.percent - last, 50.0f) << "at " << s.seconds << " s of " << total;
      }
      distinct += s.percent != last ? 1 : 0;
      last = s.percent;
    }
    EXPECT_GE(distinct, 10);
  });
}

INSTANTIATE_TEST_SUITE_P(Shapes, UpdateProgress,
                         ::testing::Values(Shape{"big_adds", 8, 3 << 20, false},
                                           Shape{"small_adds", 3000, 3000, false},
                                           Shape{"big_patches", 4, 12 << 20, true},
                                           Shape{"small_patches", 1500, 3000, true}),
                         [](const ::testing::TestParamInfo<Shape> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
