#include "bz2compress.h"

#include <bzlib.h>
#include <cstdint>
#include <cstring>

#include "common.h"

namespace {
const int kBlockSize100k = 9;
// The compressor takes its lengths as unsigned int, so large inputs go in slices.
const size_t kSlice = 1u << 30;
} // namespace

int bz2_compress(const uint8_t *data, size_t length, ByteBuffer *out) {
  out->Clear();
  bz_stream stream;
  memset(&stream, 0, sizeof stream);
  int rc = BZ2_bzCompressInit(&stream, kBlockSize100k, 0, 0);
  if (rc != BZ_OK)
    return rc == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;

  // bzip2 never grows data by more than about 1%, plus a little for headers.
  if (!out->Reserve(length / 100 + length / 16 + 1024)) {
    BZ2_bzCompressEnd(&stream);
    return kResultNoMemory;
  }
  int result = kResultOk;
  size_t consumed = 0;
  for (;;) {
    if (stream.avail_in == 0 && consumed < length) {
      size_t slice = length - consumed < kSlice ? length - consumed : kSlice;
      stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(data + consumed));
      stream.avail_in = static_cast<unsigned>(slice);
      consumed += slice;
    }
    const size_t room = 65536;
    if (SIZE_MAX - out->Size() < room || !out->Reserve(out->Size() + room)) {
      result = kResultNoMemory;
      break;
    }
    size_t before = out->Size();
    stream.next_out = reinterpret_cast<char *>(out->Data() + before);
    stream.avail_out = static_cast<unsigned>(room);
    int action = consumed == length && stream.avail_in == 0 ? BZ_FINISH : BZ_RUN;
    rc = BZ2_bzCompress(&stream, action);
    out->Resize(before + (room - stream.avail_out));
    if (rc == BZ_STREAM_END)
      break;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      result = kResultBadData;
      break;
    }
  }
  BZ2_bzCompressEnd(&stream);
  if (result != kResultOk)
    out->Clear();
  return result;
}
