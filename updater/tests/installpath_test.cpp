#include "installpath.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Targets' directories checked for a link that leads out of the installation: one by one, and
// many at once with each directory looked at once; both give the same answer for every path,
// whichever of a directory's paths is asked first.
TEST(PathsInside, EveryPathOfADirectoryGetsItsDirectorysAnswer) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "outside").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "app").c_str(), 0755));
  auto body = [] {
    ASSERT_EQ(0, mkdir("lib64", 0755));
    ASSERT_EQ(0, mkdir("lib64/sub", 0755));
    ASSERT_EQ(0, symlink("lib64", "lib"));      // stays inside
    ASSERT_EQ(0, symlink("../outside", "out")); // leads out
    ASSERT_EQ(0, symlink("../../outside", "lib64/up"));
    struct {
      const char *path;
      bool stays;
    } cases[] = {
        {"top.txt", true},         {"lib64/a.so", true},   {"lib64/b.so", true},
        {"lib/a.so", true},        {"lib/sub/c.so", true}, {"out/x", false},
        {"out/y", false},          {"out/new/z", false},   {"lib64/up/x", false},
        {"lib/up/y", false},       {"missing/x", true},    {"missing/more/y", true},
        {"lib64/sub/new/x", true},
    };
    PathsInside forward, backward;
    for (const auto &c : cases) {
      EXPECT_EQ(c.stays, path_stays_inside(c.path)) << c.path;
      EXPECT_EQ(c.stays, forward.Stays(c.path)) << c.path;
    }
    for (size_t i = sizeof(cases) / sizeof(cases[0]); i-- > 0;)
      EXPECT_EQ(cases[i].stays, backward.Stays(cases[i].path)) << cases[i].path;
  };
  EXPECT_EQ(0, run_test_in_child(body, dir / "app"));
}

} // namespace
