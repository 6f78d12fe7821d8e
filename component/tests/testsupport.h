// Helpers of the component's tests: temporary directories, files, compressed data and strings.
#ifndef PARVEK_COMPONENT_TESTS_TESTSUPPORT_H
#define PARVEK_COMPONENT_TESTS_TESTSUPPORT_H

#include <stdint.h>

#include <string>

#include "nsStringAPI.h"

// A fresh directory under the system's temporary directory, removed with what it holds.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return mPath; }
  // Writes bytes to name inside the directory and returns the file's path.
  std::string write(const std::string &name, const std::string &bytes) const;

private:
  std::string mPath;
};

std::string read_file(const std::string &path);

// Bytes that exercise the readers: runs of zero bytes among noisy values, little repetition, so
// that block boundaries of the compressed and decompressed data do not coincide.
std::string sample_bytes(size_t size, uint32_t seed);

// One complete bzip2 stream or gzip member holding data.
std::string bzip2_compress(const std::string &data, int blockSize100k = 9);
std::string gzip_compress(const std::string &data);

// An output string of the host, released with the object.
class TestString {
public:
  explicit TestString(const std::string &initial = std::string());
  ~TestString();
  nsACString &str() { return mContainer; }
  std::string bytes() const;

private:
  nsCStringContainer mContainer;
};

// Runs fn with descriptor 1 pointed at a file and returns what was written there.
std::string capture_stdout(void (*fn)(void *), void *arg);

#endif
