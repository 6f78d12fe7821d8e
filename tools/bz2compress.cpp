#include "bz2compress.h"

#include <bzlib.h>
#include <cstdint>
#include <cstring>

#include "common.h"

namespace {
const int kBlockSize100k = 9;
// The compressor takes its lengths as unsigned int, so large inputs go in slices.
const size_t kSlice = 1u << 30;
const size_t kOutputStep = 65536;

// Runs the compressor on one slice of input with `action` until it has taken all of it (BZ_RUN)
// or has ended the block (BZ_FLUSH) or the stream (BZ_FINISH).
int compress_slice(bz_stream *stream, const uint8_t *data, size_t length, int action,
                   ByteBuffer *out) {
  stream->next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
  stream->avail_in = static_cast<unsigned>(length);
  for (;;) {
    if (SIZE_MAX - out->Size() < kOutputStep || !out->Reserve(out->Size() + kOutputStep))
      return kResultNoMemory;
    size_t before = out->Size();
    stream->next_out = reinterpret_cast<char *>(out->Data() + before);
    stream->avail_out = static_cast<unsigned>(kOutputStep);
    int rc = BZ2_bzCompress(stream, action);
    out->Resize(before + (kOutputStep - stream->avail_out));
    if (rc == BZ_STREAM_END)
      return kResultOk;
    if (rc != BZ_RUN_OK && rc != BZ_FLUSH_OK && rc != BZ_FINISH_OK)
      return kResultBadData;
    // A flush is over when the compressor goes back to running; a run when the input is in.
    if (action == BZ_RUN && stream->avail_in == 0)
      return kResultOk;
    if (action == BZ_FLUSH && rc == BZ_RUN_OK)
      return kResultOk;
  }
}
} // namespace

int bz2_compress_segments(const uint8_t *data, const size_t *segments, size_t count,
                          ByteBuffer *out) {
  out->Clear();
  bz_stream stream;
  memset(&stream, 0, sizeof stream);
  int rc = BZ2_bzCompressInit(&stream, kBlockSize100k, 0, 0);
  if (rc != BZ_OK)
    return rc == BZ_MEM_ERROR ? kResultNoMemory : kResultBadData;

  int result = count == 0 ? compress_slice(&stream, data, 0, BZ_FINISH, out) : kResultOk;
  size_t at = 0;
  for (size_t s = 0; s < count && result == kResultOk; ++s) {
    size_t end = at + segments[s];
    bool lastSegment = s + 1 == count;
    if (end == at && !lastSegment)
      continue;
    while (result == kResultOk) {
      size_t slice = end - at < kSlice ? end - at : kSlice;
      bool lastSlice = at + slice == end;
      int action = !lastSlice ? BZ_RUN : lastSegment ? BZ_FINISH : BZ_FLUSH;
      result = compress_slice(&stream, data + at, slice, action, out);
      at += slice;
      if (lastSlice)
        break;
    }
  }
  BZ2_bzCompressEnd(&stream);
  if (result != kResultOk)
    out->Clear();
  return result;
}

int bz2_compress(const uint8_t *data, size_t length, ByteBuffer *out) {
  return bz2_compress_segments(data, &length, 1, out);
}
