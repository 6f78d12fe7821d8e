// Decoding one bzip2 stream held in memory, on the calling thread or over several threads.
//
// A stream is "BZh" and a level digit '1'..'9', then its blocks, then the end marker, all
// bit-aligned after the header and padded with zero bits to a whole byte at the end:
//   block       48-bit magic 0x314159265359, 32-bit CRC of the block's decoded bytes, the
//               block's Huffman-coded data (its length is known only by decoding it)
//   end marker  48-bit magic 0x177245385090, 32-bit combined CRC: for each block in order,
//               combined = (combined << 1 | combined >> 31) ^ block CRC
// Blocks depend on nothing before them, so each can be decoded apart from the others once its
// boundaries are known.
#ifndef PARVEK_UPDATER_ARCHIVE_BZ2DECODE_H
#define PARVEK_UPDATER_ARCHIVE_BZ2DECODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Where decoded bytes go, in stream order.
class Bz2Sink {
public:
  virtual ~Bz2Sink() {}
  // Takes the next length bytes (length > 0). Gives 0, or a non-zero result code that stops the
  // decoding; the decoder then gives that code.
  virtual int Write(const unsigned char *data, size_t length) = 0;
};

// Decodes the stream at data on the calling thread, the first skip decoded bytes left out.
// Bytes after the end marker are ignored. Gives 0; 8 when the stream is damaged (a bad CRC
// among it), ends before its end marker, or size is 0; 1 when libbz2 has no memory; else the
// code of the sink's failed Write. On failure the sink has had some of the bytes decoded
// before it (libbz2 checks a block's CRC only at its end, so they may hold some of a damaged
// block's).
int bz2_decode(const unsigned char *data, size_t size, Bz2Sink *sink, uint64_t skip = 0);

// The same result as bz2_decode for every input, and on success the same bytes, decoding the
// stream's blocks on up to threads threads of its own (fewer where fewer need no more rounds of a
// block each; below 2, bz2_decode alone) while the calling thread writes them in order, decoding
// only until the first of them runs, with at most maxAhead blocks decoded and not yet written at
// a time (0: as many as the threads). Each block
// goes to the sink in one Write once it has decoded to its CRC. Whenever the layout is in doubt (a
// magic found where no block can start, a block that does not decode to its CRC exactly at the
// next magic, a combined CRC that differs, bytes after the end marker) bz2_decode takes over
// after the bytes written. A block that decodes to more than four times its level's size (runs of
// one byte) is not held but decoded again in its turn, straight into the sink, so that the
// blocks held at once stay small. On failure the sink has had at least the blocks before the
// first damaged one, and after them what bz2_decode wrote. A Write that fails ends the decoding
// with its code, whatever the code (8 too): the sink is given nothing more.
int bz2_decode_parallel(const unsigned char *data, size_t size, unsigned threads, Bz2Sink *sink,
                        size_t maxAhead = 0);

// The level of the stream whose first size bytes are at data ("BZh" and a digit '1'..'9'), or 0
// when they do not begin with such a header.
int bz2_stream_level(const unsigned char *data, size_t size);
// The most bz2_decode_parallel holds of one decoded block of a stream of level (1..9): four
// times the level's block size.
size_t bz2_held_block_room(int level);

// One block of a stream: its bits [bitStart, bitEnd) from the block magic up to the next magic,
// and the CRC its header records.
struct Bz2Block {
  uint64_t bitStart;
  uint64_t bitEnd;
  uint32_t crc;
};

// Finds the blocks of the stream at data by their magics. Gives true when the layout is
// certain: the header, block magics only up to one end marker, and that marker with its CRC
// ending in the last byte; *blocks then holds the blocks in order and *streamCrc the end
// marker's combined CRC. Gives false otherwise (*blocks empty). Whether each block decodes is
// not checked here.
bool bz2_find_blocks(const unsigned char *data, size_t size, std::vector<Bz2Block> *blocks,
                     uint32_t *streamCrc);

// The combined CRC of blocks with these CRCs, in order, as an end marker records it.
uint32_t bz2_combined_crc(const std::vector<Bz2Block> &blocks);

#endif
