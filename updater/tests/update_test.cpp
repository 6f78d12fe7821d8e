// The update driver: the manifest read from the archive, the phases run over it, and the
// archive already applied or gone.
#include "update.h"

#include "archivereader.h"
#include "common.h"
#include "kobwriter.h"
#include "testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// "update.kob" in dir: a manifest adding "f" (content given) and removing "gone".
void write_update(const std::string &dir, const std::string &content) {
  KobWriter kob;
  kob.AddItem("update.manifest", 0644, "add \"f\"\nremove \"gone\"\n");
  kob.AddItem("f", 0644, content);
  ASSERT_TRUE(kob.Write(dir + "/update.kob"));
}

struct ApplyCase {
  const char *what;
  bool archive;           // "update.kob" is there
  bool appliedBefore;     // the same archive was applied by a run before this one
  RecoveryOutcome before; // what the recovery at start did
  bool prepareOnly;
  int result;
  const char *fAfter; // content of "f" afterwards (null: absent)
  bool goneAfter;     // "gone" is still there
  const char *logLine;
};

const ApplyCase kCases[] = {
    {"an archive is applied", true, false, kRecoveryNone, false, kResultOk, "new f", false,
     "FINISH ADD f\n"},
    {"the same archive again changes nothing", true, true, kRecoveryNone, false, kResultOk,
     "changed since", true, "update already applied\n"},
    {"Prepare only changes nothing", true, false, kRecoveryNone, true, kResultOk, nullptr, true,
     "PREPARE ADD f\n"},
    {"no archive cannot be read", false, false, kRecoveryNone, false, kResultCannotRead, nullptr,
     true, nullptr},
    {"no archive after a completed recovery is done", false, false, kRecoveryCompleted, false,
     kResultOk, nullptr, true, nullptr},
};

TEST(Update, AppliesTheArchiveOnceAndOnlyWhenThere) {
  for (const ApplyCase &c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir install;
    TempDir update;
    int child = run_test_in_child(
        [&] {
          gSourcePath = update.path().c_str();
          if (c.archive)
            write_update(update.path(), "new f");
          if (c.appliedBefore) {
            UpdateRun first;
            ASSERT_EQ(kResultOk, ApplyUpdate(&first));
            ASSERT_TRUE(write_file("f", "changed since"));
            ASSERT_TRUE(write_file("gone", "back"));
          } else {
            ASSERT_TRUE(write_file("gone", "old"));
          }
          LogCapture log;
          UpdateRun run;
          run.mRecovery = c.before;
          run.mPrepareOnly = c.prepareOnly;
          EXPECT_EQ(c.result, ApplyUpdate(&run));
          if (c.fAfter)
            EXPECT_EQ(c.fAfter, read_file("f"));
          else
            EXPECT_FALSE(path_exists("f"));
          EXPECT_EQ(c.goneAfter, path_exists("gone"));
          if (c.logLine)
            EXPECT_NE(std::string::npos, log.text().find(c.logLine)) << log.text();
          else
            EXPECT_EQ("", log.text());
        },
        install.path());
    EXPECT_EQ(0, child);
  }
}

TEST(Update, LeavesTheManifestInTheUpdateDirectory) {
  TempDir install;
  TempDir update;
  int child = run_test_in_child(
      [&] {
        gSourcePath = update.path().c_str();
        write_update(update.path(), "new f");
        UpdateRun run;
        EXPECT_EQ(kResultOk, ApplyUpdate(&run));
        EXPECT_EQ("add \"f\"\nremove \"gone\"\n", read_file(update.path() + "/update.manifest"));
        EXPECT_FALSE(run.mDigest.empty());
      },
      install.path());
  EXPECT_EQ(0, child);
}

struct ReadCase {
  const char *what;
  const char *content;
};

const ReadCase kReads[] = {
    {"a manifest", "add \"f\"\n"},
    {"an empty file", ""},
    {"a text without a last line break", "remove \"x\""},
};

TEST(Update, ReadsTheWholeManifestZeroTerminated) {
  for (const ReadCase &c : kReads) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path() + "/update.manifest";
    ASSERT_TRUE(write_file(path, c.content));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char *text = nullptr;
    EXPECT_EQ(kResultOk, ReadManifest(fd, &text));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::string(c.content), std::string(text));
    free(text);
    close(fd);
  }
  // A descriptor that cannot be examined.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(kResultCannotRead, ReadManifest(-1, &text));
  EXPECT_EQ(nullptr, text);
}

} // namespace
