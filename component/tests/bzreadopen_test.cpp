// A bzip2 library that refuses to set up a reader (as when its memory cannot be obtained): this
// program's own BZ2_bzReadOpen and BZ2_bzReadClose take the place of the library's.
#include <dirent.h>
#include <stdio.h>

#include <bzlib.h>
#include <gtest/gtest.h>

#include "bzip2content.h"
#include "testsupport.h"

namespace {
int sOpens;
int sCloses;
void *sClosedHandle = &sCloses;
} // namespace

extern "C" BZFILE *BZ2_bzReadOpen(int *bzerror, FILE *, int, int, void *, int) {
  ++sOpens;
  *bzerror = BZ_MEM_ERROR;
  return nullptr;
}

extern "C" void BZ2_bzReadClose(int *bzerror, BZFILE *b) {
  ++sCloses;
  sClosedHandle = b;
  *bzerror = BZ_OK;
}

namespace {

int open_descriptors() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  while (readdir(dir))
    ++n;
  closedir(dir);
  return n;
}

TEST(Bzip2ReaderRefused, ReplacesContentAndClosesEverything) {
  TempDir dir;
  std::string path = dir.write("data.bz2", bzip2_compress("some data"));
  int before = open_descriptors();
  TestString content("old content");
  EXPECT_EQ(NS_OK, retrieve_bzip2_content(path.c_str(), 0, -1, content.str()));
  EXPECT_EQ("can not BZ2_bzReadOpen", content.bytes());
  EXPECT_EQ(1, sOpens);
  EXPECT_EQ(1, sCloses) << "the reader is closed also when it was refused";
  EXPECT_EQ(nullptr, sClosedHandle);
  EXPECT_EQ(before, open_descriptors()) << "the file is closed";
}

} // namespace
