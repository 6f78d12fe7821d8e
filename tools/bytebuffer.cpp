/*
 * Grows a byte buffer with realloc and reads whole files into one. Resize and Append both go
 * through Reserve, which changes the members only after the allocation has succeeded, so a failure
 * leaves the contents as they were. read_whole_file sizes the buffer from fstat and then fills it
 * with one read_all call.
 */
#include "bytebuffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "be32.h"
#include "common.h"
#include "fileutils.h"

ByteBuffer::~ByteBuffer() { free(mData); }

bool ByteBuffer::Reserve(size_t capacity) {
  if (capacity <= mCapacity)
    return true;
  // Doubling keeps repeated appends cheap: with a capacity of 64, asking for 65 gives 128, while
  // asking for 500 gives 500.
  size_t grown = mCapacity < SIZE_MAX / 2 ? mCapacity * 2 : SIZE_MAX;
  if (grown < capacity)
    grown = capacity;
  uint8_t *bigger = static_cast<uint8_t *>(realloc(mData, grown));
  if (!bigger)
    return false;
  mData = bigger;
  mCapacity = grown;
  return true;
}

bool ByteBuffer::Resize(size_t size) {
  if (!Reserve(size))
    return false;
  mSize = size;
  return true;
}

bool ByteBuffer::Append(const void *bytes, size_t length) {
  if (length == 0)
    return true;
  // The subtraction cannot wrap, whereas mSize + length could, and would then reserve too little.
  if (SIZE_MAX - mSize < length || !Reserve(mSize + length))
    return false;
  memcpy(mData + mSize, bytes, length);
  mSize += length;
  return true;
}

bool ByteBuffer::AppendBigEndian32(uint32_t value) {
  uint8_t bytes[kBe32Size];
  put_be32(bytes, value);
  return Append(bytes, sizeof bytes);
}

void ByteBuffer::Clear() {
  free(mData);
  mData = nullptr;
  mSize = 0;
  mCapacity = 0;
}

void ByteBuffer::TakeFrom(ByteBuffer *other) {
  // Without this check, Clear would free the very storage being taken.
  if (other == this)
    return;
  Clear();
  mData = other->mData;
  mSize = other->mSize;
  mCapacity = other->mCapacity;
  other->mData = nullptr;
  other->mSize = 0;
  other->mCapacity = 0;
}

int read_whole_file(const char *path, ByteBuffer *out) {
  out->Clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return kResultCannotRead;
  int result = kResultOk;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result = kResultCannotRead;
  } else if (!S_ISREG(st.st_mode)) {
    result = kResultBadData;
  } else if (!out->Resize(static_cast<size_t>(st.st_size))) {
    result = kResultNoMemory;
  } else {
    // A file that shrinks underneath ends early, as damaged data.
    ssize_t got = read_all(fd, out->Data(), out->Size());
    if (got < 0)
      result = kResultCannotRead;
    else if (static_cast<size_t>(got) < out->Size())
      result = kResultBadData;
  }
  // close may overwrite the errno left by fstat or read_all.
  int saved = errno;
  close(fd);
  errno = saved;
  if (result != kResultOk)
    out->Clear();
  return result;
}
