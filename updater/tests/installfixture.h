// A test fixture for updates run in this process: an installation directory that a forked child
// works in, and an update directory beside it that holds the archive written by mKob.
#ifndef PARVEK_UPDATER_TESTS_INSTALLFIXTURE_H
#define PARVEK_UPDATER_TESTS_INSTALLFIXTURE_H

#include "kobwriter.h"
#include "testutil.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

class InstallFixture : public ::testing::Test {
protected:
  // Writes mKob's archive to the update directory and gives its path.
  std::string Archive() {
    EXPECT_TRUE(mKob.Write(mUpdate / "update.kob"));
    return mUpdate / "update.kob";
  }
  // Runs body in a child whose working directory is the installation.
  void InInstall(const std::function<void()> &body) {
    EXPECT_EQ(0, run_test_in_child(body, mInstall.path()));
  }
  TempDir mInstall;
  TempDir mUpdate;
  KobWriter mKob;
};

#endif
