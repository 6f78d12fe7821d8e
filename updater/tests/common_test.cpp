#include "common.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <string>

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
