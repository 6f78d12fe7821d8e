// Patch actions through the updater program: updates with more patch actions than the usual
// limit of open files, each of which keeps its patch file open until the update ends.
#include "common.h"
#include "kobwriter.h"
#include "patchwriter.h"
#include "testprocess.h"
#include "testutil.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class PatchProgram : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(install().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(update().c_str(), 0755), 0);
  }

  std::string install() const { return mRoot / "install"; }
  std::string update() const { return mRoot / "update"; }
  std::string target(int i) const { return install() + "/f" + std::to_string(i); }
  static std::string old_content(int i) {
    return "old content of file number " + std::to_string(i);
  }
  static std::string new_content(int i) {
    return "new content of file number " + std::to_string(i);
  }

  // An update of `count` patch actions, one per file f<i>.
  void WriteUpdate(int count) {
    KobWriter writer;
    std::string manifest;
    for (int i = 0; i < count; i++) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(write_file(target(i), old_content(i)));
      writer.AddItem("p" + n, 0644, make_patch(old_content(i), new_content(i)));
      manifest += "patch \"p" + n + "\" \"f" + n + "\"\n";
    }
    writer.AddItem("update.manifest", 0644, manifest);
    ASSERT_TRUE(writer.Write(update() + "/update.kob"));
  }

  ProgramRun Updater() const {
    ProgramRun run;
    run.file = UPDATER_PATH;
    run.argv = {UPDATER_PATH, update(), "0"};
    run.cwd = install();
    run.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    run.stderrPath = mRoot / "stderr";
    return run;
  }

  // Temporary patch files left in the update directory.
  int LeftoverPatchFiles() const {
    int n = 0;
    DIR *dir = opendir(update().c_str());
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
      const std::string name = e->d_name;
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".patch") == 0)
        n++;
    }
    if (dir)
      closedir(dir);
    return n;
  }

  std::string Log() const { return read_file(update() + "/update.log"); }
  std::string Status() const { return read_file(update() + "/update.status"); }

  TempDir mRoot;
};

// The number of patch actions in a real minor release of a database server's package.
const int kLargeUpdate = 1080;

TEST_F(PatchProgram, MorePatchesThanTheUsualSoftLimitSucceed) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < (rlim_t)kLargeUpdate + 64)
    GTEST_SKIP() << "the hard limit of open files (" << limit.rlim_max << ") is below "
                 << kLargeUpdate + 64;
  WriteUpdate(kLargeUpdate);
  ProgramRun run = Updater();
  run.softNoFile = 1024; // what most desktops start programs with

  EXPECT_EQ(RunToEnd(run), 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log().substr(0, 2000);
  for (int i = 0; i < kLargeUpdate; i += 97)
    EXPECT_EQ(read_file(target(i)), new_content(i)) << i;
  EXPECT_EQ(read_file(target(kLargeUpdate - 1)), new_content(kLargeUpdate - 1));
  EXPECT_EQ(LeftoverPatchFiles(), 0);
}

struct LimitedRun {
  ProgramRun run;
  rlim_t limit;
};

// Lowers both limits, so that the updater cannot raise its soft limit past them, and runs it.
int run_with_hard_limit(void *arg) {
  LimitedRun *limited = static_cast<LimitedRun *>(arg);
  struct rlimit limit = {limited->limit, limited->limit};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 125;
  return RunToEnd(limited->run);
}

TEST_F(PatchProgram, MorePatchesThanTheHardLimitSucceed) {
  // No patch action holds a descriptor between its phases, so the limit does not bound them.
  WriteUpdate(300);
  LimitedRun limited = {Updater(), 256};

  EXPECT_EQ(run_in_child(run_with_hard_limit, &limited), 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log().substr(0, 2000);
  for (int i = 0; i < 300; i += 37)
    EXPECT_EQ(read_file(target(i)), new_content(i)) << i;
  EXPECT_EQ(LeftoverPatchFiles(), 0);
}

// Something that is no regular file where a file to be patched should be: the updater must not
// block reading it (with its lock held, every later updater would be refused), nor read through
// a link at that place. Prepare fails at once with 6 and names the path and the reason.
TEST_F(PatchProgram, NoRegularFileAtATargetFailsAtOnce) {
  struct Case {
    const char *name;
    bool (*make)(const std::string &path);
  };
  const Case cases[] = {
      {"fifo", [](const std::string &path) { return mkfifo(path.c_str(), 0644) == 0; }},
      {"socket",
       [](const std::string &path) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         if (fd < 0 || path.size() >= sizeof(addr.sun_path))
           return false;
         memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         bool made = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
         close(fd);
         return made;
       }},
      {"character device",
       [](const std::string &path) {
         return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0; // like /dev/zero
       }},
      {"link to a fifo",
       [](const std::string &path) {
         return mkfifo((path + ".fifo").c_str(), 0644) == 0 &&
                symlink("f0.fifo", path.c_str()) == 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + install() + "'/* '" + update() + "'/*").c_str()), 0);
    WriteUpdate(2);
    ASSERT_EQ(unlink(target(0).c_str()), 0);
    if (!c.make(target(0))) {
      std::cout << "skipped " << c.name << ": " << strerror(errno) << "\n";
      continue;
    }
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(Updater()));
    EXPECT_EQ(updater.WaitFor(20000), 0);
    EXPECT_EQ(Status(), "failed: 6\n");
    std::string log = Log();
    EXPECT_NE(log.find("PREPARE PATCH f0\ncannot read f0: "), std::string::npos) << log;
    EXPECT_EQ(read_file(target(1)), old_content(1));
  }
}

} // namespace
