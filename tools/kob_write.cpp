/*
 * Builds an archive in one forward pass. Open writes a header with a zero index offset, AddStored
 * writes each item's bytes at once but gathers its index entry in memory, and Finish puts the
 * index after the last item and seeks back to fill in the offset. While mPath is set the file
 * counts as unfinished, and Abandon removes it.
 */
#include "kob_write.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bz2compress.h"
#include "common.h"
#include "kob_format.h"

KobArchiveWriter::~KobArchiveWriter() { Abandon(); }

void KobArchiveWriter::Abandon() {
  // Tested apart from mPath, since Finish may already have closed the stream when it calls here to
  // remove the file.
  if (mStream) {
    fclose(mStream);
    mStream = nullptr;
  }
  if (mPath) {
    unlink(mPath);
    free(mPath);
    mPath = nullptr;
  }
  mIndex.Clear();
  mNames.clear();
  mOffset = 0;
}

int KobArchiveWriter::Open(const char *path) {
  Abandon();
  mPath = strdup(path);
  if (!mPath)
    return kResultNoMemory;
  mStream = fopen(path, "wb");
  if (!mStream) {
    // Dropped without Abandon, which would unlink whatever already stands at this path.
    free(mPath);
    mPath = nullptr;
    return kResultCannotWrite;
  }
  // The index offset is filled in by Finish.
  uint8_t header[kKobHeaderSize] = {0};
  memcpy(header + kKobMagicOffset, kKobMagic, kKobMagicSize);
  if (!WriteAll(header, sizeof header)) {
    Abandon();
    return kResultCannotWrite;
  }
  mOffset = kKobHeaderSize;
  return kResultOk;
}

bool KobArchiveWriter::WriteAll(const void *bytes, size_t length) {
  return length == 0 || fwrite(bytes, 1, length, mStream) == length;
}

int KobArchiveWriter::AddStored(const char *name, uint32_t mode, const uint8_t *stored,
                                size_t length) {
  if (!mStream)
    return kResultCannotWrite;
  // The reader would find only the first of two equal names.
  if (name[0] == '\0' || mNames.count(name) != 0)
    return kResultBadData;
  size_t nameLength = strlen(name);
  // The reader handles positions and lengths as signed 32-bit values.
  if (!region_fits(mOffset, length, kKobMaxPosition))
    return kResultCannotWrite;
  size_t before = mIndex.Size();
  // An entry is three 4-byte numbers and the name with its zero byte: 14 bytes for "a". A failure
  // partway is cut back to `before`, so no partial entry stays.
  if (!mIndex.AppendBigEndian32(static_cast<uint32_t>(mOffset)) ||
      !mIndex.AppendBigEndian32(static_cast<uint32_t>(length)) || !mIndex.AppendBigEndian32(mode) ||
      !mIndex.Append(name, nameLength + 1)) {
    mIndex.Resize(before);
    return kResultNoMemory;
  }
  if (!WriteAll(stored, length)) {
    mIndex.Resize(before);
    return kResultCannotWrite;
  }
  mOffset += length;
  mNames.insert(name);
  return kResultOk;
}

int KobArchiveWriter::AddData(const char *name, uint32_t mode, const uint8_t *data, size_t length) {
  ByteBuffer stored;
  int rc = bz2_compress(data, length, &stored);
  if (rc != kResultOk)
    return rc;
  return AddStored(name, mode, stored.Data(), stored.Size());
}

int KobArchiveWriter::Finish() {
  if (!mStream)
    return kResultCannotWrite;
  uint64_t indexOffset = mOffset;
  if (!region_fits(indexOffset, kKobIndexSizeField + uint64_t(mIndex.Size()), kKobMaxPosition)) {
    Abandon();
    return kResultCannotWrite;
  }
  // Both numbers are below 2 GiB now.
  uint8_t sizeField[kBe32Size];
  uint8_t offsetField[kBe32Size];
  put_be32(sizeField, static_cast<uint32_t>(mIndex.Size()));
  put_be32(offsetField, static_cast<uint32_t>(indexOffset));
  bool ok = WriteAll(sizeField, sizeof sizeField) && WriteAll(mIndex.Data(), mIndex.Size()) &&
            fseek(mStream, kKobIndexOffsetField, SEEK_SET) == 0 &&
            WriteAll(offsetField, sizeof offsetField);
  // fclose stands first so that it runs even after a failed write; it also reports buffered bytes
  // that could not be written.
  ok = fclose(mStream) == 0 && ok;
  mStream = nullptr;
  if (!ok) {
    Abandon();
    return kResultCannotWrite;
  }
  // Forgetting the path keeps the finished file from the destructor's unlink. mOffset stays, so
  // Size() still answers.
  free(mPath);
  mPath = nullptr;
  mIndex.Clear();
  mNames.clear();
  return kResultOk;
}
