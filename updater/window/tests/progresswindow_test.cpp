// The progress window under a private Xvfb: the real updater, held at its first step by an
// archive that is a pipe, and progressui_probe, a stand-in worker that holds the progress at a
// chosen value.

#include "kobwriter.h"
#include "testprocess.h"
#include "testutil.h"
#include "xtestdisplay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const int kScreenWidth = 800;
const int kScreenHeight = 600;
const char kShippedTitle[] = "\xd8\xaa\xd8\xad\xd8\xaf\xd9\x8a\xd8\xab "
                             "\xd8\xa8\xd8\xa7\xd8\xb1\xd9\x81\xd9\x8a\xd9\x83";

class ProgressWindow : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(mServer.Start(kScreenWidth, kScreenHeight)) << "Xvfb did not start";
    ASSERT_EQ(mkdir(install().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(update().c_str(), 0755), 0);
  }

  std::string install() const { return mRoot / "install"; }
  std::string update() const { return mRoot / "update"; }
  std::string kob() const { return update() + "/update.kob"; }

  ProgramRun OnDisplay(const std::string &file, const std::string &argv0,
                       const std::vector<std::string> &args) const {
    ProgramRun run;
    run.file = file;
    run.argv.push_back(argv0);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.cwd = install();
    run.set = {"DISPLAY=" + mServer.name()};
    run.unset = {"WAYLAND_DISPLAY"};
    run.stdoutPath = mRoot / "stdout";
    run.stderrPath = mRoot / "stderr";
    return run;
  }

  // A strings file for a program started as argv0 (its path with ".ini" appended).
  void WriteStrings(const std::string &argv0, const std::string &title) {
    ASSERT_TRUE(write_file(argv0 + ".ini", "; test\n[Strings]\nTitle=" + title +
                                               "\nInfo=Applying the test update...\n"));
  }

  // Polls until a window of that title is on screen; its id is 0 after the timeout.
  WindowInfo WaitForWindow(const std::string &title, long timeoutMs) {
    for (long deadline = MonotonicMs() + timeoutMs;; usleep(10000)) {
      WindowInfo info = FindViewableWindow(mServer.display(), title);
      if (info.id || MonotonicMs() >= deadline)
        return info;
    }
  }

  // Lets the updater's worker, blocked opening the archive, go on: the archive is empty, so the
  // update fails with 6 and the window is asked to quit.
  // The run's worker waits at its open of the archive (there is none) until ReleaseArchive;
  // the fault shim holds it there, the window goes on.
  ProgramRun Held(ProgramRun run) const {
    EXPECT_TRUE(write_file(mRoot / "release", ""));
    run.set.push_back(std::string("LD_PRELOAD=") + FAULTSHIM_PATH);
    run.set.push_back("FAULT_ROOT=" + update());
    run.set.push_back("FAULT_HOLD=update.kob");
    run.set.push_back("FAULT_RELEASE=" + (mRoot / "release"));
    run.set.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1");
    return run;
  }
  void ReleaseArchive() { ASSERT_EQ(0, unlink((mRoot / "release").c_str())); }

  // Whether a titled window appeared on screen before the child ended; *status gets its exit.
  // With statusPath, *statusAt gets the time the file first stood there (0: never).
  bool AnyWindowUntilExit(ChildProcess *child, int *status, const std::string *statusPath = nullptr,
                          long *statusAt = nullptr) {
    bool seen = false;
    if (statusAt)
      *statusAt = 0;
    for (;;) {
      seen = seen || AnyTitledWindowViewable(mServer.display());
      if (statusPath && !*statusAt && path_exists(*statusPath))
        *statusAt = MonotonicMs();
      int rv = child->WaitFor(10);
      if (rv != -2) {
        *status = rv;
        return seen;
      }
    }
  }

  XvfbServer mServer;
  TempDir mRoot;
};

TEST_F(ProgressWindow, SlowUpdateShowsTheWindowAndClosesOnlyWhenAsked) {
  std::string argv0 = mRoot / "updater";
  WriteStrings(argv0, "Test title = one");
  ChildProcess child;
  long start = MonotonicMs();
  ASSERT_TRUE(child.Start(Held(OnDisplay(UPDATER_PATH, argv0, {update(), "0"}))));

  // Shown after the half-second pause, with the strings file's title.
  WindowInfo win = WaitForWindow("Test title = one", 3000);
  long shownAfter = MonotonicMs() - start;
  ASSERT_NE(win.id, 0u) << read_file(mRoot / "stderr");
  EXPECT_GE(shownAfter, 500);
  EXPECT_LE(shownAfter, 1500);

  // A dialog without frame, of fixed size, centred on the screen.
  Display *dpy = mServer.display();
  EXPECT_EQ(WindowTypeName(dpy, win.id), "_NET_WM_WINDOW_TYPE_DIALOG");
  EXPECT_EQ(MotifDecorations(dpy, win.id), 0);
  EXPECT_TRUE(SizeIsFixed(dpy, win.id));
  EXPECT_NEAR(win.x, (kScreenWidth - win.width) / 2, 1);
  EXPECT_NEAR(win.y, (kScreenHeight - win.height) / 2, 1);

  // A close request from the window manager changes nothing.
  SendDeleteRequest(dpy, win.id);
  usleep(400000);
  EXPECT_TRUE(WindowIsViewable(dpy, win.id));
  EXPECT_EQ(child.WaitFor(0), -2) << "the updater ended";

  // The worker writes the status file just before it asks the window to quit.
  ReleaseArchive();
  long quitAt = 0;
  for (long deadline = MonotonicMs() + 5000; MonotonicMs() < deadline; usleep(2000)) {
    if (path_exists(update() + "/update.status")) {
      quitAt = MonotonicMs();
      break;
    }
  }
  ASSERT_NE(quitAt, 0);
  long goneAt = 0;
  for (long deadline = quitAt + 2000; MonotonicMs() < deadline; usleep(2000)) {
    if (!WindowIsViewable(dpy, win.id)) {
      goneAt = MonotonicMs();
      break;
    }
  }
  ASSERT_NE(goneAt, 0) << "the window stayed";
  EXPECT_LE(goneAt - quitAt, 300);

  EXPECT_EQ(child.WaitFor(10000), 0);
  EXPECT_EQ(read_file(update() + "/update.status"), "failed: 6\n");
}

TEST_F(ProgressWindow, ScreenshotWithTheShippedStrings) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Held(OnDisplay(UPDATER_PATH, UPDATER_PATH, {update(), "0"}))));
  WindowInfo win = WaitForWindow(kShippedTitle, 3000);
  ASSERT_NE(win.id, 0u) << read_file(mRoot / "stderr");
  usleep(300000); // a few timer ticks: the label and the bar are drawn

  // Saved into the build tree for a person to look at.
  std::string png = SCREENSHOT_DIR "/progress-window.png";
  EXPECT_TRUE(SaveWindowPng(mServer.display(), win.id, png));
  printf("screenshot: %s\n", png.c_str());
  // Anti-aliased text on a plain background gives many shades; an empty window gives one or two.
  EXPECT_GT(CountColours(mServer.display(), win.id), 10);

  ReleaseArchive();
  EXPECT_EQ(child.WaitFor(10000), 0);
}

TEST_F(ProgressWindow, QuickUpdateShowsNoWindow) {
  // A real update that is done long before the half second is over. Whether it was is known
  // only afterwards: on a machine so loaded that it wrote its status after the half second, a
  // window is what it should show, so that run proves nothing and the update is made again.
  bool judged = false;
  for (int attempt = 0; attempt < 5 && !judged; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::string dir = mRoot / ("quick" + std::to_string(attempt));
    std::string installDir = dir + "/install", updateDir = dir + "/update";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(installDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(updateDir.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(installDir + "/a.txt", "a\n"));
    KobWriter writer;
    writer.AddItem("update.manifest", 0644, "add \"a.txt\"\n");
    writer.AddItem("a.txt", 0644, "a, version 2\n");
    ASSERT_TRUE(writer.Write(updateDir + "/update.kob"));
    ProgramRun run = OnDisplay(UPDATER_PATH, UPDATER_PATH, {updateDir, "0"});
    run.cwd = installDir;
    ChildProcess child;
    long start = MonotonicMs();
    ASSERT_TRUE(child.Start(run));
    long statusAt = 0;
    int status = -1;
    std::string statusPath = updateDir + "/update.status";
    bool seen = AnyWindowUntilExit(&child, &status, &statusPath, &statusAt);
    EXPECT_EQ(status, 0);
    EXPECT_GE(MonotonicMs() - start, 500) << "the pause before the window";
    EXPECT_EQ(read_file(updateDir + "/update.status"), "succeeded\n");
    if (statusAt && statusAt - start < 400) {
      judged = true;
      EXPECT_FALSE(seen) << "a window for an update done after " << statusAt - start << " ms";
    }
  }
  if (!judged)
    GTEST_SKIP() << "no run of the update was done within 400 ms: the machine is too loaded";
}

TEST_F(ProgressWindow, ShownOnlyUpToTheMiddleOfTheUpdate) {
  struct HoldCase {
    const char *percent;
    const char *holdMs;
    bool shown;
  } cases[] = {
      {"0", "0", false},                             // done at once
      {"50.5", "1000", false},                       // past the middle at half a second
      {"100", "1000", false},  {"50", "1000", true}, // exactly the middle still shows it
      {"1", "1000", true},
  };
  std::string argv0 = mRoot / "probe";
  WriteStrings(argv0, "Probe");
  for (const HoldCase &c : cases) {
    SCOPED_TRACE(std::string(c.percent) + "% for " + c.holdMs + " ms");
    ChildProcess child;
    ASSERT_TRUE(child.Start(
        OnDisplay(PROGRESSUI_PROBE_PATH, argv0, {std::string(c.percent) + ":" + c.holdMs})));
    int status = -1;
    EXPECT_EQ(AnyWindowUntilExit(&child, &status), c.shown);
    EXPECT_EQ(status, 0);

    int show = -2;
    long called = 0, quit = 0, returned = 0;
    ASSERT_EQ(sscanf(read_file(mRoot / "stdout").c_str(),
                     "show=%d called=%ld quit=%ld returned=%ld", &show, &called, &quit, &returned),
              4);
    EXPECT_EQ(show, 0);
    EXPECT_GE(returned - called, 500);
    if (!c.shown) {
      // Without a window nothing waits for the worker.
      EXPECT_LT(returned - called, 1000);
    } else {
      EXPECT_GE(returned, quit);
      EXPECT_LE(returned - quit, 300);
    }
  }
}

TEST_F(ProgressWindow, BarFollowsTheProgressValue) {
  std::string argv0 = mRoot / "probe";
  WriteStrings(argv0, "Probe");
  ChildProcess child;
  long start = MonotonicMs();
  ASSERT_TRUE(child.Start(OnDisplay(PROGRESSUI_PROBE_PATH, argv0, {"30:1500", "70:1500"})));
  WindowInfo win = WaitForWindow("Probe", 3000);
  ASSERT_NE(win.id, 0u);
  usleep(250000); // two ticks of the timer
  EXPECT_NEAR(BarFillFraction(mServer.display(), win.id, 10), 0.30, 0.05);
  long wait = start + 2300 - MonotonicMs();
  if (wait > 0)
    usleep(static_cast<useconds_t>(wait) * 1000);
  EXPECT_NEAR(BarFillFraction(mServer.display(), win.id, 10), 0.70, 0.05);
  EXPECT_EQ(child.WaitFor(10000), 0);
}

TEST_F(ProgressWindow, LabelShowsTheFourthLineOfTheStringsFile) {
  // The window is as wide as its label needs: with the same title, a long fourth line makes it
  // wider than a short one.
  std::string argv0 = mRoot / "probe";
  int widths[2] = {0, 0};
  const std::string labels[2] = {"x", std::string(40, 'W')};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(labels[i]);
    ASSERT_TRUE(write_file(argv0 + ".ini", "; test\n[Strings]\nTitle=" + std::string(40, 'M') +
                                               "\nInfo=" + labels[i] + "\n"));
    ChildProcess child;
    ASSERT_TRUE(child.Start(OnDisplay(PROGRESSUI_PROBE_PATH, argv0, {"1:1000"})));
    WindowInfo win = WaitForWindow(std::string(40, 'M'), 3000);
    ASSERT_NE(win.id, 0u) << read_file(mRoot / "stderr");
    widths[i] = win.width;
    EXPECT_EQ(child.WaitFor(10000), 0);
  }
  EXPECT_GT(widths[1], widths[0] + 100);
}

TEST_F(ProgressWindow, StringsPathThatWouldNotFitIsNeverCutShort) {
  // The strings file's path "<argv0>.ini" is built in a 4096-byte buffer: it fits for an argv0
  // of 4091 bytes, not for one of 4092, whose path cut short would be "<argv0>.in".
  struct LengthCase {
    size_t length;
    bool shown;
  } cases[] = {{4091, true}, {4092, false}};
  for (const LengthCase &c : cases) {
    SCOPED_TRACE(c.length);
    std::string argv0 = mRoot / std::to_string(c.length);
    while (argv0.size() + 202 < c.length)
      argv0 += "/" + std::string(200, 'd');
    argv0 += "/" + std::string(c.length - argv0.size() - 1, 'p');
    ASSERT_EQ(argv0.size(), c.length);
    const std::string strings = "; test\n[Strings]\nTitle=Probe\nInfo=Applying...\n";
    if (c.shown) {
      ASSERT_TRUE(write_file(argv0 + ".ini", strings));
    } else {
      ASSERT_TRUE(write_file(argv0 + ".in", strings));
    }

    ChildProcess child;
    ASSERT_TRUE(child.Start(OnDisplay(PROGRESSUI_PROBE_PATH, argv0, {"1:1000"})));
    int status = -1;
    EXPECT_EQ(AnyWindowUntilExit(&child, &status), c.shown);
    EXPECT_EQ(status, 0);
    int show = -2;
    ASSERT_EQ(sscanf(read_file(mRoot / "stdout").c_str(), "show=%d", &show), 1);
    EXPECT_EQ(show, c.shown ? 0 : -1);
  }
}

TEST_F(ProgressWindow, NoWindowWithoutDisplayOrStrings) {
  struct NoWindowCase {
    const char *what;
    bool display;
    bool strings;
    int show;
    const char *holdMs;
    long minMs, maxMs; // how long ShowProgressUI took
  } cases[] = {
      {"no display: no pause", false, true, -1, "300", 0, 200},
      {"no strings file: the pause, then nothing", true, false, -1, "1000", 500, 1000},
  };
  for (const NoWindowCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string argv0 = mRoot / (c.strings ? "with-strings" : "without-strings");
    if (c.strings)
      WriteStrings(argv0, "Probe");
    ProgramRun run = OnDisplay(PROGRESSUI_PROBE_PATH, argv0, {std::string("0:") + c.holdMs});
    if (!c.display) {
      run.set.clear();
      run.unset.push_back("DISPLAY");
    }
    ChildProcess child;
    ASSERT_TRUE(child.Start(run));
    int status = -1;
    EXPECT_FALSE(AnyWindowUntilExit(&child, &status));
    EXPECT_EQ(status, 0);
    int show = -2;
    long called = 0, quit = 0, returned = 0;
    ASSERT_EQ(sscanf(read_file(mRoot / "stdout").c_str(),
                     "show=%d called=%ld quit=%ld returned=%ld", &show, &called, &quit, &returned),
              4);
    EXPECT_EQ(show, c.show);
    EXPECT_GE(returned - called, c.minMs);
    EXPECT_LE(returned - called, c.maxMs);
    // A strings file that cannot be read is told once; without a display nothing is.
    std::string logged = read_file(mRoot / "stderr");
    std::string line = "no progress window: " + argv0 + ".ini: No such file or directory\n";
    EXPECT_EQ(logged, c.display && !c.strings ? line : std::string()) << logged;
  }
}

// A strings file too short, or without "=" in its lines, is told with the reason.
TEST_F(ProgressWindow, StringsFileThatCannotServeIsLogged) {
  struct Case {
    const char *what;
    const char *text;
    const char *reason;
  } cases[] = {
      {"short", "; only\n[Strings]\nTitle=x\n", "it has fewer than four lines"},
      {"no equals sign", "a\nb\nTitle x\nInfo y\n", "line 3 or 4 has no \"=\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string argv0 = mRoot / "probe";
    ASSERT_TRUE(write_file(argv0 + ".ini", c.text));
    ChildProcess child;
    ASSERT_TRUE(child.Start(OnDisplay(PROGRESSUI_PROBE_PATH, argv0, {"0:1000"})));
    int status = -1;
    EXPECT_FALSE(AnyWindowUntilExit(&child, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(mRoot / "stderr"),
              "no progress window: " + argv0 + ".ini: " + c.reason + "\n");
  }
}

} // namespace
