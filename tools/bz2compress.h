// bzip2 compression of a buffer at level 9, as every archive item is stored.
#ifndef PARVEK_TOOLS_BZ2COMPRESS_H
#define PARVEK_TOOLS_BZ2COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "bytebuffer.h"

class TaskPool;

// Replaces `out` with one complete bzip2 stream of the `length` bytes at `data`. Gives 0,
// kResultNoMemory, or kResultBadData when the compressor reports an error.
int bz2_compress(const uint8_t *data, size_t length, ByteBuffer *out);

// As bz2_compress, for data made of `count` segments of the given lengths: the compressor ends
// its block at the end of each segment, so that unlike segments (a patch's control, diff and
// extra blocks) are not sorted together. Still one stream; an empty count is no data.
int bz2_compress_segments(const uint8_t *data, const size_t *segments, size_t count,
                          ByteBuffer *out);

// As bz2_compress_segments, with the compressor's blocks made apart on the pool's threads and
// joined into one stream: the same bytes as bz2_compress_segments makes. Each block is compressed
// as a stream of its own, its bits are taken out of it, and the stream is put together again
// with the combined CRC of the blocks.
int bz2_compress_segments_parallel(const uint8_t *data, const size_t *segments, size_t count,
                                   TaskPool *pool, ByteBuffer *out);

#endif
