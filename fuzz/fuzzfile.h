// The parsers under test read files by path or descriptor; a fuzz input becomes such a file in
// memory, so that no run touches the disk.
#ifndef PARVEK_FUZZ_FUZZFILE_H
#define PARVEK_FUZZ_FUZZFILE_H

#include <stddef.h>
#include <stdint.h>

// A memory file holding a copy of the input, positioned at its start.
class FuzzFile {
public:
  FuzzFile(const uint8_t *data, size_t size);
  ~FuzzFile();
  FuzzFile(const FuzzFile &) = delete;
  FuzzFile &operator=(const FuzzFile &) = delete;

  // The descriptor, or -1 when the file could not be made.
  int Fd() const { return mFd; }
  // A path that opens the same bytes ("/proc/self/fd/N"), empty when there is no file.
  const char *Path() const { return mPath; }

private:
  int mFd; // -1 when the file could not be made
  char mPath[64];
};

// Aborts with a message when an invariant of the code under test does not hold, so that the
// fuzzer records the input.
void fuzz_check(bool ok, const char *what);

#endif
