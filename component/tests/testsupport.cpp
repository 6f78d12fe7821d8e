/*
 * Makes the inputs of the component's tests and collects their results. A test generates bytes,
 * compresses them and writes them into a temporary directory that goes away with its object;
 * output comes back through read_file, which capture_stdout also uses. Failures of mkdtemp, of
 * writing and of compression are recorded in the running test and not thrown, so the caller goes
 * on. read_file gives an empty string for a file it cannot open.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/parvek-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real path. An empty
  // TMPDIR counts as unset.
  char *made = mkdtemp(&pattern[0]);
  if (!made)
    ADD_FAILURE() << "mkdtemp failed";
  mPath = pattern;
}

TempDir::~TempDir() {
  std::string command = "rm -rf '" + mPath + "'";
  if (system(command.c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", mPath.c_str());
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
  std::string path = mPath + "/" + name;
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) {
    ADD_FAILURE() << "cannot create " << path;
    return path;
  }
  if (fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size())
    ADD_FAILURE() << "cannot write " << path;
  fclose(fp);
  return path;
}

std::string read_file(const std::string &path) {
  std::string bytes;
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp)
    return bytes;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
    bytes.append(buf, n);
  fclose(fp);
  return bytes;
}

std::string sample_bytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps at 2^32, and x advances through the zero stretches too. The first
    // of these is bytes 80 to 95, where i / 16 is 5. Other values reach at most 63 + 63 = 126; the
    // second part steps every 1024 bytes.
    x = x * 1664525u + 1013904223u;
    // Every 97th stretch of 16 bytes is zeros; the rest mixes a few byte values with noise.
    if ((i / 16) % 97 == 5)
      bytes[i] = '\0';
    else
      bytes[i] = static_cast<char>((x >> 24) % 64 + ((i >> 10) & 0x3F));
  }
  return bytes;
}

std::string bzip2_compress(const std::string &data, int blockSize100k) {
  // Leaves room for data that does not shrink: 300000 bytes get 304024. The call takes size as the
  // capacity and leaves the compressed length in it.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
  std::string out(size, '\0');
  int rc = BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char *>(data.data()),
                                    static_cast<unsigned int>(data.size()), blockSize100k, 0, 0);
  EXPECT_EQ(BZ_OK, rc);
  out.resize(rc == BZ_OK ? size : 0);
  return out;
}

std::string gzip_compress(const std::string &data) {
  z_stream zs = {};
  // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
  EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY));
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TestString::TestString(const std::string &initial) {
  NS_CStringContainerInit2(mContainer, initial.data(), static_cast<uint32_t>(initial.size()), 0);
}

TestString::~TestString() { NS_CStringContainerFinish(mContainer); }

std::string TestString::bytes() const {
  const char *data;
  uint32_t n = NS_CStringGetData(mContainer, &data, nullptr);
  return std::string(data, n);
}

std::string capture_stdout(void (*fn)(void *), void *arg) {
  TempDir dir;
  std::string path = dir.path() + "/stdout";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Text buffered before fn belongs to the old target, and fn's own text must leave the buffer
  // before descriptor 1 is restored, hence a flush on either side.
  fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  close(fd);
  fn(arg);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return read_file(path);
}
