/*
 * Hands fuzz input to code that reads files: the constructor copies the bytes into a memory file,
 * and fuzz_check stops the run when a result breaks a rule.
 */
#include "fuzzfile.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

FuzzFile::FuzzFile(const uint8_t *data, size_t size) : mFd(-1) {
  mPath[0] = '\0';
  int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // write() may take fewer bytes than asked.
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return;
  }
  // Set last, so an earlier failure leaves -1 and an empty path.
  mFd = fd;
  snprintf(mPath, sizeof mPath, "/proc/self/fd/%d", fd);
}

FuzzFile::~FuzzFile() {
  if (mFd >= 0) {
    close(mFd);
  }
}

void fuzz_check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}
