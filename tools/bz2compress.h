// bzip2 compression of a buffer at level 9, as every archive item is stored.
#ifndef PARVEK_TOOLS_BZ2COMPRESS_H
#define PARVEK_TOOLS_BZ2COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "bytebuffer.h"

// Replaces `out` with one complete bzip2 stream of the `length` bytes at `data`. Gives 0,
// kResultNoMemory, or kResultBadData when the compressor reports an error.
int bz2_compress(const uint8_t *data, size_t length, ByteBuffer *out);

#endif
