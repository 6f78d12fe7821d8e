/*
 * Checks the shared path and log helpers: a composed path is whole or empty, log text is written
 * unchanged, and an error line stays next to its errno line. Log tests read the output through
 * LogCapture; calls made before one exists show that a closed log drops the text.
 */
#include "common.h"

#include "testutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

TEST(ComposePath, GivesWholeTextOrNothing) {
  char buf[kPathBufferSize];
  EXPECT_EQ(0, compose_path(buf, sizeof(buf), "%s/update.kob", "dir"));
  EXPECT_STREQ("dir/update.kob", buf);

  // 1023 bytes of text fit; 1024 would need the terminator's place and are refused whole.
  std::string fits(1023 - 4, 'a');
  EXPECT_EQ(0, compose_path(buf, sizeof(buf), "%s.kob", fits.c_str()));
  EXPECT_EQ(1023u, strlen(buf));
  std::string tooLong(1024 - 4, 'a');
  EXPECT_EQ(-1, compose_path(buf, sizeof(buf), "%s.kob", tooLong.c_str()));
  // The buffer still held the 1023 bytes of the call before, so an empty string shows that a
  // refusal clears it.
  EXPECT_STREQ("", buf);
}

TEST(LogPrintf, AppendsExactlyTheTextAndNothingWhenClosed) {
  ASSERT_EQ(nullptr, gLogFP);
  LogPrintf("dropped %d\n", 1); // no log open: must not crash or write anywhere
  LogCapture log;
  LogPrintf("failed: %d\n", 7);
  LogPrintf("no line break");
  EXPECT_EQ("failed: 7\nno line break", log.text());
}

TEST(LogErrnoPrintf, WritesTheLineThenTheSystemsTextAndLeavesErrno) {
  // EINTR differs from the codes passed below, so a helper that left its own error in errno would
  // be noticed.
  errno = EINTR;
  LogErrnoPrintf(EACCES, "dropped: %d\n", EACCES); // no log open
  EXPECT_EQ(EINTR, errno);
  LogCapture log;
  LogErrnoPrintf(ENOENT, "remove failed: %d,%d (%s)\n", -1, ENOENT, "a.qor-backup");
  LogErrnoPrintf(EROFS, "sync failed: %d\n", EROFS);
  EXPECT_EQ("remove failed: -1,2 (a.qor-backup)\nerrno 2: No such file or directory\n"
            "sync failed: 30\nerrno 30: Read-only file system\n",
            log.text());
  EXPECT_EQ(EINTR, errno);
}

// Lines of other threads never come between a line and its companion.
TEST(LogErrnoPrintf, KeepsTheTwoLinesTogetherAcrossThreads) {
  LogCapture log;
  const int kThreads = 8;
  const int kPairs = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Each thread has its own error number, 1 to 8, so an errno line names its writer: errno 3
      // belongs to thread 2 and must follow "thread 2: 3".
      int err = t + 1;
      for (int i = 0; i < kPairs; i++) {
        LogErrnoPrintf(err, "thread %d: %d\n", t, err);
        LogPrintf("thread %d: a line of its own\n", t);
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  std::istringstream lines(log.text());
  std::string line, before;
  int companions = 0;
  while (std::getline(lines, line)) {
    if (line.compare(0, 6, "errno ") == 0) {
      int err = atoi(line.c_str() + 6);
      EXPECT_EQ("thread " + std::to_string(err - 1) + ": " + std::to_string(err), before);
      EXPECT_EQ("errno " + std::to_string(err) + ": " + strerror(err), line);
      companions++;
    }
    before = line;
  }
  // All 8 * 300 = 2400 errno lines must turn up; otherwise lost ones would pass, as the loop
  // checks only those it finds.
  EXPECT_EQ(kThreads * kPairs, companions);
}
