// Runs the launcher's tests inside one QApplication on Qt's offscreen platform, so that no
// display is needed.
#include "launcher_test_main.h"

#include <QApplication>
#include <QFile>

#include <gtest/gtest.h>

bool gPicturesAtEntry = false;

int main(int argc, char **argv) {
  gPicturesAtEntry =
      QFile::exists(":/resource1/autorun.png") && QFile::exists(":/resource1/parvek.xpm");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
