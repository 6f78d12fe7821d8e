// bzip2 compression of a buffer, at level 9 as archive items are stored unless told otherwise.
#ifndef PARVEK_TOOLS_BZ2COMPRESS_H
#define PARVEK_TOOLS_BZ2COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "bytebuffer.h"

class TaskPool;

// The level of bzip2's block size (100,000 bytes times the level) that items are stored at.
const int kBz2Level = 9;

// Replaces `out` with one complete bzip2 stream of the `length` bytes at `data`, at `level` (1
// to 9). Gives 0, kResultNoMemory, or kResultBadData when the compressor reports an error.
int bz2_compress(const uint8_t *data, size_t length, ByteBuffer *out, int level = kBz2Level);

// As bz2_compress, for data made of `count` segments of the given lengths: the compressor ends
// its block at the end of each segment, so that unlike segments (a patch's control, diff and
// extra blocks) are not sorted together. Still one stream; an empty count is no data.
int bz2_compress_segments(const uint8_t *data, const size_t *segments, size_t count,
                          ByteBuffer *out, int level = kBz2Level);

// The lowest level whose blocks hold each of the `count` segments of the given lengths at `data`
// whole, or kBz2Level when a segment needs more. At that level the compressor makes the blocks
// it makes at level 9, one per segment, so the stream differs only in the level in its header;
// a decoder then takes tables for that block size only.
int bz2_segments_level(const uint8_t *data, const size_t *segments, size_t count);

// As bz2_compress_segments, with the compressor's blocks made apart on the pool's threads and
// joined into one stream: the same bytes as bz2_compress_segments makes. Each block is compressed
// as a stream of its own, its bits are taken out of it, and the stream is put together again
// with the combined CRC of the blocks.
int bz2_compress_segments_parallel(const uint8_t *data, const size_t *segments, size_t count,
                                   TaskPool *pool, ByteBuffer *out, int level = kBz2Level);

// As bz2_compress_segments at bz2_segments_level's level for the segments, so that a decoder's
// threads each take tables of the size a block needs; on the pool's threads
// (bz2_compress_segments_parallel) when pool is not null.
int bz2_compress_segments_fitted(const uint8_t *data, const size_t *segments, size_t count,
                                 TaskPool *pool, ByteBuffer *out);

#endif
