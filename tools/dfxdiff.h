// Making binary patches in the updater's patch format (layout in dfxformat.h): a suffix array of
// the source, matches chosen and grown by their estimated compressed cost (dfxmatch.h), and a
// control, a diff and an extra block.
#ifndef PARVEK_TOOLS_DFXDIFF_H
#define PARVEK_TOOLS_DFXDIFF_H

#include <cstddef>
#include <cstdint>

#include <vector>

#include "bytebuffer.h"
#include "dfxformat.h"
#include "dfxmatch.h"

// Replaces `patch` with a whole patch (header and three blocks, uncompressed) that turns the
// `sourceLength` bytes at `source` into the `resultLength` bytes at `result`. Gives 0,
// kResultNoMemory, or kResultBadData when a file or the patch is too large for the format.
// On failure `patch` is empty.
int dfx_make_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                   size_t resultLength, ByteBuffer *patch);

// As dfx_make_patch, with matches chosen by the given estimates.
int dfx_make_patch_with(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                        size_t resultLength, const DfxSettings &settings, ByteBuffer *patch);

// Replaces `patch` with the patch whose records are `records` (covering the result in order, as
// dfx_match makes them) from the indexed source to the `resultLength` bytes at `result`. Gives 0,
// kResultNoMemory, or kResultBadData for records that do not fit or a patch too large.
int dfx_encode_patch(const DfxSourceIndex &index, const uint8_t *result, size_t resultLength,
                     const std::vector<DfxRecord> &records, ByteBuffer *patch);

// The segments a patch is compressed in, each ending a compressor block: the header and control
// block, the diff block in pieces of kDfxDiffPiece bytes, the extra block. The diff block's
// bytes change in kind along a file (code, data, tables): bzip2 sorts each piece better on its
// own, and the pieces' blocks can be decoded on several threads. Gives false when the patch's
// block lengths do not add up to its size.
const size_t kDfxDiffPiece = 256 * 1024;
bool dfx_patch_segments(const ByteBuffer &patch, std::vector<size_t> *segments);

// Replaces `stored` with the patch compressed as one bzip2 stream, the form an update archive
// stores it in, in the segments of dfx_patch_segments. `patch` must come from dfx_make_patch.
// Gives 0, kResultNoMemory or kResultBadData.
int dfx_compress_patch(const ByteBuffer &patch, ByteBuffer *stored);

#endif
