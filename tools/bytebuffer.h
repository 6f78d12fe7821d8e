// A growable byte buffer on malloc, so that running out of memory is a result code rather than
// an exception, and whole-file reading into one.
#ifndef PARVEK_TOOLS_BYTEBUFFER_H
#define PARVEK_TOOLS_BYTEBUFFER_H

#include <cstddef>
#include <cstdint>

class ByteBuffer {
public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;

  uint8_t *Data() { return mData; }
  const uint8_t *Data() const { return mData; }
  size_t Size() const { return mSize; }

  // Makes room for at least `capacity` bytes; false when memory runs out (contents kept).
  bool Reserve(size_t capacity);
  // Sets the size, growing the storage when needed; new bytes are undefined.
  bool Resize(size_t size);
  bool Append(const void *bytes, size_t length);
  bool AppendBigEndian32(uint32_t value);
  // Frees the storage.
  void Clear();
  // Moves the contents of `other` into this buffer, leaving `other` empty.
  void TakeFrom(ByteBuffer *other);

private:
  uint8_t *mData = nullptr; // null while nothing is allocated
  size_t mSize = 0;
  size_t mCapacity = 0;
};

// Reads the whole regular file at `path` into `out`. Gives 0, kResultCannotRead (6) when the file
// cannot be opened, examined or read (errno tells why), kResultBadData (8) when it is not a regular
// file or changes size while read, or kResultNoMemory (1). On failure `out` is empty.
int read_whole_file(const char *path, ByteBuffer *out);

#endif
