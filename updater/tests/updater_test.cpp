// The updater program end to end: the built program runs in temporary directories, without a
// display (so no window and no pause), on archives made by the test archive writer.

#include "kobwriter.h"
#include "testprocess.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kUsage[] = "Usage: updater <dir-path> <parent-pid> [working-dir callback args...]\n";

std::string LastLine(const std::string &text) {
  if (text.empty() || text.back() != '\n')
    return text;
  size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

bool HasLine(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line) != std::string::npos;
}

// An installation (the updater's working directory), an update directory and a working
// directory for the callback program, side by side in one temporary directory.
class UpdaterProgram : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(install().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(update().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
  }

  std::string install() const { return mRoot / "install"; }
  std::string update() const { return mRoot / "update"; }
  std::string work() const { return mRoot / "work"; }
  std::string status() const { return read_file(update() + "/update.status"); }
  std::string log() const { return read_file(update() + "/update.log"); }

  // Writes update.kob holding the manifest and the given items.
  void WriteArchive(const std::string &manifest,
                    const std::vector<std::pair<std::string, std::string>> &items = {}) {
    KobWriter writer;
    writer.AddItem("update.manifest", 0644, manifest);
    for (const auto &item : items)
      writer.AddItem(item.first, 0644, item.second);
    ASSERT_TRUE(writer.Write(update() + "/update.kob"));
  }

  ProgramRun Updater(const std::vector<std::string> &args) const {
    ProgramRun run;
    run.file = UPDATER_PATH;
    run.argv.push_back(UPDATER_PATH);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.cwd = install();
    run.unset = {"DISPLAY", "WAYLAND_DISPLAY", "NO_EM_RESTART", "QOR_LAUNCHED_CHILD"};
    run.stderrPath = mRoot / "stderr";
    return run;
  }

  int RunUpdater(const std::vector<std::string> &args) { return RunToEnd(Updater(args)); }

  // What the callback probe wrote when started with the given extra arguments.
  std::string ProbeReport(const std::vector<std::string> &extra) const {
    std::string text = "argc=" + std::to_string(2 + extra.size()) + "\n";
    text += "argv[0]=" CALLBACK_PROBE_PATH "\n";
    text += "argv[1]=" + probeOut() + "\n";
    for (size_t i = 0; i < extra.size(); ++i)
      text += "argv[" + std::to_string(i + 2) + "]=" + extra[i] + "\n";
    text += "cwd=" + work() + "\n";
    text += "env NO_EM_RESTART=\nenv QOR_LAUNCHED_CHILD=1\n";
    return text;
  }
  std::string probeOut() const { return mRoot / "probe.txt"; }

  TempDir mRoot;
};

TEST_F(UpdaterProgram, UsageErrorBelowThreeArguments) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, std::vector<std::string>{update()}}) {
    EXPECT_EQ(RunUpdater(args), 1);
    EXPECT_EQ(read_file(mRoot / "stderr"), kUsage);
  }
  EXPECT_TRUE(dir_entries(update()).empty()); // nothing logged or written
}

TEST_F(UpdaterProgram, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char *arg;
    std::string out;
  } cases[] = {
      {"--help", kUsage},
      {"--version", "updater " PARVEK_VERSION "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    ProgramRun run = Updater({c.arg});
    run.stdoutPath = mRoot / "stdout";
    EXPECT_EQ(RunToEnd(run), 0);
    EXPECT_EQ(read_file(mRoot / "stdout").compare(0, c.out.size(), c.out), 0)
        << read_file(mRoot / "stdout");
    EXPECT_EQ(read_file(mRoot / "stderr"), "");
  }
  // Only as the sole argument: with more, "--help" is the update directory as ever.
  EXPECT_EQ(RunUpdater({"--help", "0"}), 0);
  EXPECT_NE(
      read_file(mRoot / "stderr").find("updater: --help: the update directory cannot be used"),
      std::string::npos);
}

// No status file can tell the outcome then, so standard error does; the exit status stays 0.
TEST_F(UpdaterProgram, UnusableUpdateDirectoryIsReportedOnStandardError) {
  ASSERT_TRUE(write_file(mRoot / "a-file", "not a directory\n"));
  struct Case {
    std::string dir;
    const char *reason;
  } cases[] = {
      {mRoot / "nonexistent", "No such file or directory"},
      {mRoot / "a-file", "Not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(RunUpdater({c.dir, "0"}), 0);
    EXPECT_EQ(read_file(mRoot / "stderr"),
              "updater: " + c.dir + ": the update directory cannot be used: " + c.reason +
                  "; no status file can be written\nupdater: update.status cannot be written: " +
                  c.reason + "; the outcome: failed: 6\n");
  }
  EXPECT_TRUE(dir_entries(install()).empty());

  // A usable directory says nothing.
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(read_file(mRoot / "stderr"), "");
  EXPECT_EQ(status(), "succeeded\n");
}

// Root may write any directory whatever its mode, so as root the update directory is made
// read-only by a read-only bind mount of it in a private mount namespace, which ends with the run.
TEST_F(UpdaterProgram, UpdateDirectoryItCannotWriteIsReported) {
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  ProgramRun run = Updater({update(), "0"});
  const char *reason = "Permission denied";
  if (geteuid() == 0) {
    if (access("/usr/bin/unshare", X_OK) != 0)
      GTEST_SKIP() << "no /usr/bin/unshare to make a read-only mount as root";
    std::string script = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                         "shift && exec \"$@\"";
    run.file = "/usr/bin/unshare";
    run.argv = {"unshare", "-m", "--propagation", "private",    "sh",     "-c",
                script,    "sh", update(),        UPDATER_PATH, update(), "0"};
    reason = "Read-only file system";
  } else {
    ASSERT_EQ(chmod(update().c_str(), 0555), 0);
  }
  int status = RunToEnd(run);
  chmod(update().c_str(), 0755);
  std::string err = read_file(mRoot / "stderr");
  if (geteuid() == 0 && status != 0 && err.find("updater:") == std::string::npos)
    GTEST_SKIP() << "no private read-only mount here: " << err;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "updater: " + update() + ": the update directory cannot be used: " + reason +
                     "; no status file can be written\nupdater: update.status cannot be "
                     "written: " +
                     reason + "; the outcome: failed: 7\n");
  EXPECT_FALSE(path_exists(update() + "/update.status"));
  EXPECT_FALSE(path_exists(update() + "/update.log"));
  // The copy of the manifest cannot be left there either, so the installation stays as it was.
  EXPECT_TRUE(dir_entries(install()).empty());
}

TEST_F(UpdaterProgram, ThreeArgumentsApplyTheUpdateAndStartNothing) {
  ASSERT_TRUE(write_file(install() + "/old.txt", "old\n"));
  ASSERT_TRUE(write_file(install() + "/a.txt", "a, version 1\n"));
  WriteArchive("# sample update\nadd \"a.txt\"\nadd \"sub/b.txt\"\nremove \"old.txt\"\n",
               {{"a.txt", "a, version 2\n"}, {"sub/b.txt", "b is new\n"}});
  ASSERT_TRUE(write_file(update() + "/update.log", "stale log of an earlier run\n"));

  EXPECT_EQ(RunUpdater({update(), "0"}), 0);

  EXPECT_EQ(read_file(install() + "/a.txt"), "a, version 2\n");
  EXPECT_EQ(read_file(install() + "/sub/b.txt"), "b is new\n");
  EXPECT_FALSE(path_exists(install() + "/old.txt"));
  // No backups left; the state directory holds the record of the applied archive only.
  EXPECT_EQ(dir_entries(install()), (std::set<std::string>{".qor-update", "a.txt", "sub"}));
  EXPECT_EQ(dir_entries(install() + "/.qor-update"), (std::set<std::string>{"applied"}));
  EXPECT_EQ(status(), "succeeded\n");
  std::string text = log();
  EXPECT_EQ(text.find("stale"), std::string::npos) << "the old log is truncated";
  EXPECT_TRUE(HasLine(text, "EXECUTE ADD a.txt\n")) << text;
  EXPECT_TRUE(HasLine(text, "succeeded\ncalling QuitProgressUI\n")) << text;
  EXPECT_EQ(LastLine(text), "calling QuitProgressUI\n");
  // Nothing but the log, the status and the manifest's copy joins the update directory.
  EXPECT_EQ(dir_entries(update()), (std::set<std::string>{"update.kob", "update.manifest",
                                                          "update.log", "update.status"}));
  EXPECT_EQ(read_file(mRoot / "stderr"), "");
}

TEST_F(UpdaterProgram, ASecondUpdaterOnTheInstallationChangesNothing) {
  ASSERT_TRUE(write_file(install() + "/a.txt", "a, version 1\n"));
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a, version 2\n"}});
  ASSERT_TRUE(write_file(update() + "/update.log", "the other updater's log\n"));
  // The lock the other updater would hold: an flock on the installation's directory.
  int lock = open(install().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  EXPECT_EQ(RunUpdater({update(), "0", work(), CALLBACK_PROBE_PATH, probeOut()}), 3);
  EXPECT_EQ(read_file(mRoot / "stderr"),
            "updater: another updater is working on this installation\n");
  EXPECT_EQ(read_file(install() + "/a.txt"), "a, version 1\n");
  EXPECT_EQ(dir_entries(install()), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(read_file(update() + "/update.log"), "the other updater's log\n");
  EXPECT_FALSE(path_exists(update() + "/update.status"));
  EXPECT_FALSE(path_exists(probeOut())); // nothing is started either

  // Once the lock is gone, the next updater applies the update.
  close(lock);
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(status(), "succeeded\n");
  EXPECT_EQ(read_file(install() + "/a.txt"), "a, version 2\n");
}

TEST_F(UpdaterProgram, TheSameArchiveAgainChangesNothingAndSucceeds) {
  ASSERT_TRUE(write_file(install() + "/a.txt", "a, version 1\n"));
  WriteArchive("add \"a.txt\"\nremove \"old.txt\"\n", {{"a.txt", "a, version 2\n"}});
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(status(), "succeeded\n");
  // The application changes the file afterwards; the same archive again must not touch it.
  ASSERT_TRUE(write_file(install() + "/a.txt", "changed since\n"));
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(status(), "succeeded\n");
  EXPECT_EQ(log(), "update already applied\nsucceeded\ncalling QuitProgressUI\n");
  EXPECT_EQ(read_file(install() + "/a.txt"), "changed since\n");
  // Another archive is applied as usual.
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a, version 3\n"}});
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(read_file(install() + "/a.txt"), "a, version 3\n");
}

TEST_F(UpdaterProgram, ToolkitOptionsAreNotCountedAsArguments) {
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  EXPECT_EQ(RunUpdater({"--class=Parvek", update(), "--name=parvek", "0"}), 0);
  EXPECT_EQ(status(), "succeeded\n");
  EXPECT_EQ(read_file(install() + "/a.txt"), "a\n");

  EXPECT_EQ(RunUpdater({"--name=parvek", update()}), 1);
  EXPECT_EQ(read_file(mRoot / "stderr"), kUsage);
}

TEST_F(UpdaterProgram, FourArgumentsStartNothing) {
  // Even a program as the fourth argument is not started (the probe, started without its
  // output file, would exit with 2).
  for (const char *third : {"work", CALLBACK_PROBE_PATH}) {
    SCOPED_TRACE(third);
    unlink((update() + "/update.status").c_str());
    WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
    EXPECT_EQ(RunUpdater({update(), "0", third == std::string("work") ? work() : third}), 0);
    EXPECT_EQ(status(), "succeeded\n");
    EXPECT_EQ(read_file(install() + "/a.txt"), "a\n");
  }
}

TEST_F(UpdaterProgram, CallbackStartsAfterSuccessAndAfterFailure) {
  struct CallbackCase {
    const char *what;
    bool archive;
    std::vector<std::string> extra; // the probe's arguments after its output file
    const char *status;
  } cases[] = {
      {"success, five arguments", true, {}, "succeeded\n"},
      {"success, more arguments", true, {"two words", "", "-x"}, "succeeded\n"},
      {"failure: no archive", false, {"after failure"}, "failed: 6\n"},
  };
  for (const CallbackCase &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(probeOut().c_str());
    unlink((update() + "/update.kob").c_str());
    if (c.archive)
      WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
    std::vector<std::string> args = {update(), "0", work(), CALLBACK_PROBE_PATH, probeOut()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramRun run = Updater(args);
    // The probe reports its limit of open files too; it is the one the updater started with.
    run.softNoFile = 512;

    EXPECT_EQ(RunToEnd(run), 0);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(read_file(probeOut()), ProbeReport(c.extra) + "nofile=512\n");
  }
}

TEST_F(UpdaterProgram, CallbackStartsFromHereWhenTheWorkingDirectoryIsMissing) {
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  EXPECT_EQ(RunUpdater({update(), "0", mRoot / "absent", CALLBACK_PROBE_PATH, probeOut()}), 0);
  EXPECT_NE(read_file(probeOut()).find("cwd=" + install() + "\n"), std::string::npos);
}

TEST_F(UpdaterProgram, MissingCallbackProgramReturnsZero) {
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  EXPECT_EQ(RunUpdater({update(), "0", work(), mRoot / "no-such-program"}), 0);
  EXPECT_EQ(status(), "succeeded\n");
}

TEST_F(UpdaterProgram, StatusAndLogAfterFailures) {
  KobWriter noManifest;
  noManifest.AddItem("a.txt", 0644, "a\n");
  KobWriter emptyManifestItem;
  emptyManifestItem.AddRawItem("update.manifest", 0644, "");
  KobWriter damagedManifest;
  damagedManifest.AddRawItem("update.manifest", 0644, "BZh91AY&SY not really bzip2");
  KobWriter unknownKeyword;
  unknownKeyword.AddItem("update.manifest", 0644, "add \"a.txt\"\nfrobnicate \"a.txt\"\n");
  KobWriter emptyManifest;
  emptyManifest.AddItem("update.manifest", 0644, "");
  KobWriter onlyComments;
  onlyComments.AddItem("update.manifest", 0644, "# nothing\n\r\n\n# to do\n");
  KobWriter missingItem;
  missingItem.AddItem("update.manifest", 0644, "add \"a.txt\"\n");
  KobWriter blockedDirectory; // "sub" is a file, so sub/b.txt cannot be created
  blockedDirectory.AddItem("update.manifest", 0644, "add \"a.txt\"\nadd \"sub/b.txt\"\n");
  blockedDirectory.AddItem("a.txt", 0644, "a, version 2\n");
  blockedDirectory.AddItem("sub/b.txt", 0644, "b\n");
  KobWriter damagedPatch; // a bzip2 stream that holds no patch
  damagedPatch.AddItem("update.manifest", 0644, "patch \"p.dfx\" \"a.txt\"\n");
  damagedPatch.AddItem("p.dfx", 0644, "DFXPAT10 and then nothing a patch has");
  KobWriter truncated; // cut short in its index
  truncated.AddItem("update.manifest", 0644, "add \"a.txt\"\n");
  truncated.AddItem("a.txt", 0644, "a, version 2\n");

  struct FailureCase {
    const char *what;
    const KobWriter *archive; // null: no update.kob at all
    int code;
    std::string reason; // the line that tells why, or its start
    size_t cut;         // non-zero: the archive is cut to this many bytes
  } cases[] = {
      {"no archive", nullptr, 6,
       "cannot read " + update() + "/update.kob: No such file or directory\n", 0},
      {"archive without a manifest", &noManifest, 6,
       "cannot extract update.manifest: no such item in the archive\n", 0},
      {"manifest item of stored length 0", &emptyManifestItem, 8,
       "cannot extract update.manifest: its stored length is 0\n", 0},
      {"damaged manifest item", &damagedManifest, 8,
       "cannot extract update.manifest: its bzip2 data is damaged\n", 0},
      {"unknown keyword", &unknownKeyword, 5, "manifest: unknown keyword: frobnicate\n", 0},
      {"empty manifest", &emptyManifest, 8, "empty action list\n", 0},
      {"manifest of comments and blank lines", &onlyComments, 8, "empty action list\n", 0},
      {"add without its item", &missingItem, 6,
       "cannot extract a.txt: no such item in the archive\n", 0},
      {"file that cannot be created", &blockedDirectory, 7, "cannot create sub/b.txt: ", 0},
      {"damaged patch item", &damagedPatch, 8, "PREPARE PATCH a.txt\npatch p.dfx for a.txt: ", 0},
      {"archive cut short", &truncated, 6,
       "cannot read " + update() + "/update.kob: not an update archive, or a damaged one\n",
       truncated.Bytes().size() - 3},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.what);
    unlink((update() + "/update.kob").c_str());
    ASSERT_TRUE(write_file(install() + "/a.txt", "a, version 1\n"));
    ASSERT_TRUE(write_file(install() + "/sub", "in the way\n"));
    if (c.archive) {
      ASSERT_TRUE(c.archive->Write(update() + "/update.kob"));
      if (c.cut) {
        ASSERT_EQ(truncate((update() + "/update.kob").c_str(), static_cast<off_t>(c.cut)), 0);
      }
    }

    EXPECT_EQ(RunUpdater({update(), "0"}), 0);

    std::string line = "failed: " + std::to_string(c.code) + "\n";
    EXPECT_EQ(status(), line);
    std::string text = log();
    EXPECT_TRUE(HasLine(text, line + "calling QuitProgressUI\n")) << text;
    EXPECT_EQ(LastLine(text), "calling QuitProgressUI\n");
    // Before the outcome, a line says what failed and why.
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_LT(text.find(c.reason), text.find(line)) << text;
    // A failed update leaves the installation as it was.
    EXPECT_EQ(read_file(install() + "/a.txt"), "a, version 1\n");
  }
}

// A file whose backup name the file system cannot take is not changed: the update fails with
// 7 before anything changes, and the log names the limit.
TEST_F(UpdaterProgram, AFileWhoseBackupNameCannotBeMadeIsNotChanged) {
  std::string name(250, 'n');
  ASSERT_TRUE(write_file(install() + "/" + name, "old\n"));
  WriteArchive("add \"a.txt\"\nadd \"" + name + "\"\n", {{"a.txt", "a\n"}, {name, "new\n"}});
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(status(), "failed: 7\n");
  EXPECT_TRUE(HasLine(log(), "backup_create: " + name +
                                 ": its name is 250 bytes, beyond the limit of the length of a "
                                 "file name that the update changes or removes"))
      << log();
  EXPECT_EQ(read_file(install() + "/" + name), "old\n");
  EXPECT_FALSE(path_exists(install() + "/a.txt"));
}

TEST_F(UpdaterProgram, OlderReadOnlyStatusIsOverwritten) {
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  std::string path = update() + "/update.status";
  ASSERT_TRUE(write_file(path, "failed: 123456789 from a much older run\n", 0444));

  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(status(), "succeeded\n");
  EXPECT_EQ(file_mode(path), 0644);
}

TEST_F(UpdaterProgram, NewStatusFileGetsMode0644) {
  umask(022);
  WriteArchive("frobnicate\n");
  EXPECT_EQ(RunUpdater({update(), "0"}), 0);
  EXPECT_EQ(status(), "failed: 5\n");
  EXPECT_EQ(file_mode(update() + "/update.status"), 0644);
}

// An update directory written with "/." steps so that its text is exactly length bytes long.
std::string PaddedDirectory(const std::string &dir, size_t length) {
  std::string padded = dir;
  while (padded.size() + 2 <= length)
    padded += "/.";
  if (padded.size() < length)
    padded += "/";
  return padded;
}

TEST_F(UpdaterProgram, PathsThatWouldNotFitAreNeverCutShort) {
  // The files of the update directory are opened by their names relative to it; only the
  // archive's path, "<dir>/update.kob" in a 1024-byte buffer for the log, must fit (up to a
  // directory of 1012 bytes). A longer one is never shortened.
  struct LengthCase {
    size_t length;
    const char *status; // null: no status file
    const char *log;    // null: no log
  } cases[] = {
      {1007, "succeeded\n", "succeeded\ncalling QuitProgressUI\n"},
      {1012, "succeeded\n", "succeeded\ncalling QuitProgressUI\n"},
      {1013, "failed: 6\n", "failed: 6\ncalling QuitProgressUI\n"},
  };
  for (const LengthCase &c : cases) {
    SCOPED_TRACE(c.length);
    // Each run starts without the record of the one before.
    unlink((install() + "/.qor-update/applied").c_str());
    for (const std::string &name : dir_entries(update()))
      unlink((update() + "/" + name).c_str());
    WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
    std::string dir = PaddedDirectory(update(), c.length);
    ASSERT_EQ(dir.size(), c.length);

    EXPECT_EQ(RunUpdater({dir, "0"}), 0);

    std::set<std::string> expected = {"update.kob"};
    if (c.length <= 1012)
      expected.insert("update.manifest");
    if (c.status)
      expected.insert("update.status");
    if (c.log)
      expected.insert("update.log");
    // No file of a shortened name, such as "update.manif", appears.
    EXPECT_EQ(dir_entries(update()), expected);
    if (c.status) {
      EXPECT_EQ(status(), c.status);
    }
    if (c.log) {
      EXPECT_TRUE(HasLine(log(), c.log)) << log();
    }
  }
}

TEST_F(UpdaterProgram, WaitsForTheGivenProcessWhetherOrNotItIsItsChild) {
  WriteArchive("add \"a.txt\"\n", {{"a.txt", "a\n"}});
  // Its child: the shell leaves a child behind and becomes the updater.
  ProgramRun run = Updater({});
  run.file = "/bin/sh";
  run.argv = {"sh", "-c", "sleep 0.6 & exec \"$0\" \"$1\" $!", UPDATER_PATH, update()};
  long start = MonotonicMs();
  EXPECT_EQ(RunToEnd(run), 0);
  EXPECT_GE(MonotonicMs() - start, 550);
  EXPECT_EQ(status(), "succeeded\n");
  EXPECT_TRUE(HasLine(log(), "waited for process ")) << log();

  // Not its child, as the application that starts the updater is not: the updater changes
  // nothing until that process has ended.
  unlink((update() + "/update.status").c_str());
  WriteArchive("add \"b.txt\"\n", {{"b.txt", "b\n"}});
  ProgramRun app;
  app.file = "/bin/sleep";
  app.argv = {"sleep", "30"};
  ChildProcess application;
  ASSERT_TRUE(application.Start(app));
  std::string pid = std::to_string(application.pid());
  ChildProcess updater;
  ASSERT_TRUE(updater.Start(Updater({update(), pid})));
  EXPECT_EQ(updater.WaitFor(800), -2);
  EXPECT_EQ(read_file(update() + "/update.status"), "");
  EXPECT_EQ(read_file(install() + "/b.txt"), "");
  kill(application.pid(), SIGTERM);
  application.Wait();
  EXPECT_EQ(updater.WaitFor(30000), 0);
  EXPECT_EQ(status(), "succeeded\n");
  EXPECT_EQ(read_file(install() + "/b.txt"), "b\n");
  EXPECT_EQ(log().rfind("waited for process " + pid + " to end\n", 0), 0u) << log();
  EXPECT_NE(read_file(mRoot / "stderr").find("updater: waiting for process " + pid + " to end\n"),
            std::string::npos);

  // Not a number, 0, or a process that has ended: no wait.
  for (const char *given : {"abc", "0", pid.c_str()}) {
    SCOPED_TRACE(given);
    unlink((update() + "/update.status").c_str());
    unlink((install() + "/.qor-update/applied").c_str());
    start = MonotonicMs();
    EXPECT_EQ(RunUpdater({update(), given}), 0);
    EXPECT_LT(MonotonicMs() - start, 5000);
    EXPECT_EQ(status(), "succeeded\n");
  }
  EXPECT_TRUE(HasLine(log(), "process " + pid + " to wait for is not running\n")) << log();
}

TEST_F(UpdaterProgram, RaisesItsLimitOfOpenFilesWhileItRuns) {
  // The fault shim stops the updater at its first call in the update directory, until the
  // test lets it go on; there is no archive, so the update then fails.
  ProgramRun run = Updater({update(), "0", work(), CALLBACK_PROBE_PATH, probeOut()});
  run.softNoFile = 300;
  run.set.push_back(std::string("LD_PRELOAD=") + FAULTSHIM_PATH);
  run.set.push_back("FAULT_ROOT=" + update()); // not the callback program's directories
  run.set.push_back("FAULT_AT=1");
  run.set.push_back("FAULT_KIND=stop");
  // The shim comes first where the updater carries a sanitizer runtime.
  run.set.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1");
  ChildProcess child;
  ASSERT_TRUE(child.Start(run));

  struct rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  unsigned long long soft = 0, hard = 0;
  std::string limits;
  for (long deadline = MonotonicMs() + 10000; MonotonicMs() < deadline; usleep(10000)) {
    // Until the child has become the updater it shows the test's own limits.
    std::string proc = "/proc/" + std::to_string(child.pid());
    // Stopped by the shim ("T" after the name in parentheses), and so past raising its limit.
    std::string stat = read_file(proc + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") T") != 0)
      continue;
    char exe[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0 || std::string(exe, n) != UPDATER_PATH)
      continue;
    limits = read_file(proc + "/limits");
    size_t row = limits.find("Max open files");
    if (row != std::string::npos &&
        sscanf(limits.c_str() + row, "Max open files %llu %llu", &soft, &hard) == 2 && soft == hard)
      break;
  }
  EXPECT_EQ(hard, static_cast<unsigned long long>(own.rlim_max)) << limits;
  EXPECT_EQ(soft, hard) << limits;

  // No archive: the update fails, and the callback gets the limit the updater started with.
  kill(child.pid(), SIGCONT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(status(), "failed: 6\n");
  EXPECT_EQ(read_file(probeOut()), ProbeReport({}) + "nofile=300\n");
}

// A sparse file of kBigSize bytes, a mark at either end and nothing on the disk between them:
// past 2 GiB, a 32-bit size or offset no longer holds it.
const off_t kBigSize = 3LL << 30;
const char kHeadMark[] = "head of a big file\n";
const char kTailMark[] = "tail of a big file\n";

bool MakeBigFile(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  off_t tail = kBigSize - static_cast<off_t>(sizeof(kTailMark) - 1);
  bool ok = pwrite(fd, kHeadMark, sizeof(kHeadMark) - 1, 0) == sizeof(kHeadMark) - 1 &&
            pwrite(fd, kTailMark, sizeof(kTailMark) - 1, tail) == sizeof(kTailMark) - 1;
  return close(fd) == 0 && ok;
}

// The size and the two marks of a file made by MakeBigFile, as "SIZE|HEAD|TAIL".
std::string BigFileMarks(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return "cannot open";
  struct stat st;
  char head[sizeof(kHeadMark) - 1] = {};
  char tail[sizeof(kTailMark) - 1] = {};
  std::string marks = "cannot read";
  if (fstat(fd, &st) == 0 && pread(fd, head, sizeof head, 0) == sizeof head &&
      pread(fd, tail, sizeof tail, st.st_size - static_cast<off_t>(sizeof tail)) == sizeof tail)
    marks = std::to_string(st.st_size) + "|" + std::string(head, sizeof head) + "|" +
            std::string(tail, sizeof tail);
  close(fd);
  return marks;
}

TEST_F(UpdaterProgram, FilesOfThreeGigabytesAreRemovedReplacedAndLeftAlone) {
  const std::string bigMarks = std::to_string(kBigSize) + "|" + kHeadMark + "|" + kTailMark;
  enum BigAfter { kGone, kReplaced, kAsItWas };
  struct BigCase {
    const char *what;
    const char *manifest;
    BigAfter big;
    const char *status;
  } cases[] = {
      {"removed", "remove \"big.dat\"\n", kGone, "succeeded\n"},
      {"replaced", "add \"big.dat\"\n", kReplaced, "succeeded\n"},
      {"left alone beside an add", "add \"other.txt\"\n", kAsItWas, "succeeded\n"},
      // The last add has no item, so the update fails and the big file comes back.
      {"removed, then put back", "remove \"big.dat\"\nadd \"missing.txt\"\n", kAsItWas,
       "failed: 6\n"},
      {"replaced, then put back", "add \"big.dat\"\nadd \"missing.txt\"\n", kAsItWas,
       "failed: 6\n"},
  };
  for (const BigCase &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &dir : {install() + "/.qor-update", install(), update()})
      for (const std::string &name : dir_entries(dir))
        unlink((dir + "/" + name).c_str());
    rmdir((install() + "/.qor-update").c_str());
    std::string big = install() + "/big.dat";
    ASSERT_TRUE(MakeBigFile(big));
    struct stat before;
    ASSERT_EQ(stat(big.c_str(), &before), 0);
    WriteArchive(c.manifest, {{"big.dat", "small now\n"}, {"other.txt", "other\n"}});

    EXPECT_EQ(RunUpdater({update(), "0"}), 0);

    EXPECT_EQ(status(), c.status) << log();
    std::set<std::string> entries = {"big.dat"};
    if (c.big == kGone) {
      entries.clear();
    } else if (c.big == kReplaced) {
      EXPECT_EQ(read_file(big), "small now\n");
    } else {
      EXPECT_EQ(BigFileMarks(big), bigMarks);
      EXPECT_EQ(file_mode(big), 0644);
    }
    if (strstr(c.manifest, "other.txt")) {
      entries.insert("other.txt");
      EXPECT_EQ(read_file(install() + "/other.txt"), "other\n");
      // Not even rewritten: the same file, unchanged since it was made.
      struct stat after;
      ASSERT_EQ(stat(big.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    // No backup left behind; the state directory holds the record of an archive applied.
    if (strcmp(c.status, "succeeded\n") == 0) {
      entries.insert(".qor-update");
      EXPECT_EQ(dir_entries(install() + "/.qor-update"), std::set<std::string>{"applied"});
    }
    EXPECT_EQ(dir_entries(install()), entries);
  }
}

} // namespace
