#include "installpath.h"

#include "helddirs.h"
#include "testutil.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Targets' directories checked for a link that leads out of the installation: one by one, and
// many at once with each directory looked at once; both give the same answer for every path,
// whichever of a directory's paths is asked first.
// Runs body in a child whose working directory is app/, beside outside/, both empty but for
// lib64/sub in app/, a link lib to lib64 (inside) and a link out to ../outside.
void in_app_with_links(const std::function<void()> &body) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "outside").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "app").c_str(), 0755));
  auto withLinks = [&body] {
    ASSERT_EQ(0, mkdir("lib64", 0755));
    ASSERT_EQ(0, mkdir("lib64/sub", 0755));
    ASSERT_EQ(0, symlink("lib64", "lib"));      // stays inside
    ASSERT_EQ(0, symlink("../outside", "out")); // leads out
    body();
  };
  EXPECT_EQ(0, run_test_in_child(withLinks, dir / "app"));
}

TEST(PathsInside, EveryPathOfADirectoryGetsItsDirectorysAnswer) {
  in_app_with_links([] {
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
  });
}

// The directories a run holds: each reached once, a link followed only inside, and every path
// below one reached through it, also after its name was swapped for a link that leads out.
TEST(HeldDirs, PathsAreReachedThroughTheDirectoriesHeldWhateverTheirNamesBecome) {
  in_app_with_links([] {
    ASSERT_TRUE(write_file("file", "x"));
    HeldDirs held;
    struct {
      const char *dir;
      int err; // 0: held
    } cases[] = {
        {".", 0},           {"lib/sub", 0},        {"lib64", 0},        {"out", EXDEV},
        {"out/new", EXDEV}, {"missing/x", ENOENT}, {"file/x", ENOTDIR},
    };
    for (const auto &c : cases) {
      errno = 0;
      EXPECT_EQ(c.err ? -1 : 0, held.Hold(c.dir)) << c.dir;
      EXPECT_EQ(c.err, c.err ? errno : 0) << c.dir;
      EXPECT_EQ(c.err == 0, held.Fd(c.dir) >= 0) << c.dir;
    }
    // The directories on the way are held too.
    EXPECT_GE(held.Fd("lib"), 0);
    EXPECT_LT(held.Fd("missing"), 0);

    AtPath byName = at_path("lib/sub/f");
    EXPECT_EQ(AT_FDCWD, byName.dir);
    EXPECT_STREQ("lib/sub/f", byName.leaf);
    hold_installation(&held);
    AtPath below = at_path("lib/sub/f");
    EXPECT_EQ(held.Fd("lib/sub"), below.dir);
    EXPECT_STREQ("f", below.leaf);
    AtPath unheld = at_path("missing/x/f");
    EXPECT_EQ(held.Fd("."), unheld.dir);
    EXPECT_STREQ("missing/x/f", unheld.leaf);
    AtPath top = at_path("top");
    EXPECT_EQ(held.Fd("."), top.dir);
    EXPECT_STREQ("top", top.leaf);

    // lib64 swapped for a link out, where a sub/ waits: a file made at lib/sub/f lands in the
    // directory held.
    ASSERT_EQ(0, mkdir("../outside/sub", 0755));
    ASSERT_EQ(0, rename("lib64", "moved"));
    ASSERT_EQ(0, symlink("../outside", "lib64"));
    AtPath at = at_path("lib/sub/f");
    int fd = openat(at.dir, at.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(path_exists("moved/sub/f"));
    EXPECT_FALSE(path_exists("../outside/sub/f"));
    // By name, the same path now leads out.
    EXPECT_TRUE(write_file("lib/sub/g", "y"));
    EXPECT_TRUE(path_exists("../outside/sub/g"));
    hold_installation(nullptr);
    EXPECT_EQ(AT_FDCWD, at_path("lib/sub/f").dir);
  });
}

} // namespace
