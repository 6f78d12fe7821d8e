// The compiled-in resource collection: what it answers, how it stores its files, and that it
// can be unregistered and registered again.
#include "launcher_test_main.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QResource>

#include <gtest/gtest.h>

int qInitResources_resource1();
int qCleanupResources_resource1();

namespace {

QByteArray read_file(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return QByteArray();
  return f.readAll();
}

const char *const kPictures[] = {"autorun.png", "parvek.xpm"};

TEST(LauncherResources, BothPicturesOpenByTheirPathsWithTheirOwnBytes) {
  EXPECT_TRUE(gPicturesAtEntry);
  for (const char *name : kPictures) {
    SCOPED_TRACE(name);
    QByteArray onDisk = read_file(QString(PARVEK_LAUNCHER_RESOURCES "/") + name);
    ASSERT_FALSE(onDisk.isEmpty());
    EXPECT_EQ(read_file(QString(":/resource1/") + name), onDisk);
  }
  EXPECT_EQ(QDir(":/resource1").entryList(), (QStringList{"autorun.png", "parvek.xpm"}));
  // No language or country qualifier: the files answer for any locale.
  QLocale saved;
  QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
  EXPECT_TRUE(QFile::exists(":/resource1/autorun.png"));
  EXPECT_TRUE(QResource(":/resource1/parvek.xpm", QLocale(QLocale::French)).isValid());
  QLocale::setDefault(saved);
}

TEST(LauncherResources, TheSameFilesUnderAnotherDirectoryAreNotFound) {
  const char *const paths[] = {
      ":/autorun.png",
      ":/parvek.xpm",
      ":/resource2/autorun.png",
      ":/resources/parvek.xpm",
      ":/Resource1/autorun.png",
      ":/resource1/resource1/autorun.png",
      ":/resource1/x/parvek.xpm",
      "resource1/autorun.png",
      ":resource1/autorun.png.gz",
  };
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(QFile::exists(path));
    QFile f(path);
    EXPECT_FALSE(f.open(QIODevice::ReadOnly));
  }
}

// The banner's pixel data is stored raw, so the collection keeps it zlib-compressed; the icon
// would not shrink by 70 per cent and is kept as it is.
TEST(LauncherResources, BannerIsStoredCompressedAndIconAsIs) {
  QResource banner(":/resource1/autorun.png");
  ASSERT_TRUE(banner.isValid());
  EXPECT_EQ(banner.compressionAlgorithm(), QResource::ZlibCompression);
  EXPECT_EQ(banner.uncompressedSize(), 240722);
  EXPECT_LE(banner.size(), 240722 * 3 / 10);
  QResource icon(":/resource1/parvek.xpm");
  ASSERT_TRUE(icon.isValid());
  EXPECT_EQ(icon.compressionAlgorithm(), QResource::NoCompression);
  EXPECT_EQ(icon.size(), 87385);
}

TEST(LauncherResources, CleanUpUnregistersAndInitRegistersAgain) {
  ASSERT_TRUE(QFile::exists(":/resource1/parvek.xpm"));
  EXPECT_EQ(qCleanupResources_resource1(), 1);
  EXPECT_FALSE(QFile::exists(":/resource1/parvek.xpm"));
  EXPECT_FALSE(QFile::exists(":/resource1/autorun.png"));
  EXPECT_EQ(qInitResources_resource1(), 1);
  EXPECT_TRUE(QFile::exists(":/resource1/parvek.xpm"));
  EXPECT_TRUE(QFile::exists(":/resource1/autorun.png"));
}

} // namespace
