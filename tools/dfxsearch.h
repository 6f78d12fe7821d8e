// The smallest stored patch of several tries: each set of match settings makes a patch, each
// patch is compressed with bzip2 blocks ending after its control and its diff block, the smallest
// also without those ends, and the smallest compressed form is kept. A large result is matched in
// stretches on the pool's threads against one shared suffix array, and its patch compressed
// block by block over the threads.
#ifndef PARVEK_TOOLS_DFXSEARCH_H
#define PARVEK_TOOLS_DFXSEARCH_H

#include <cstddef>
#include <cstdint>

#include "bytebuffer.h"
#include "dfxmatch.h"

class TaskPool;

struct DfxSearchResult {
  ByteBuffer stored;      // the patch as an update archive stores it: one bzip2 stream
  ByteBuffer patch;       // the same patch uncompressed, kept only when asked for
  size_t patchLength = 0; // the size of the patch uncompressed
  size_t settings = 0;    // which of kDfxSettings made it
  size_t layout = 0;      // which block layout compressed it
};

// Tries the chosen sets of kDfxSettings (all of them for none) on the pool and fills `found` with
// the smallest. Gives 0, kResultNoMemory, or kResultBadData when a
// file or the patch is too large for the format.
int dfx_smallest_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                       size_t resultLength, DfxSettingsChoice settings, bool keepPatch,
                       TaskPool *pool, DfxSearchResult *found);

// Where the bytes of a result come from when it is not held during the search.
class DfxResultReader {
public:
  virtual ~DfxResultReader() = default;
  // Fills `to` with the `length` result bytes from `offset`; gives 0 or a result code (the
  // reader tells the reason).
  virtual int Read(uint64_t offset, uint8_t *to, size_t length) = 0;
};

// Results from this size on are better searched with dfx_smallest_patch_read: the source's
// suffix array takes four bytes per source byte, and the result held beside it as well would
// take the search's peak from five times to six times the file.
const size_t kDfxReadWhileSearchedFrom = 32 * 1024 * 1024;

// A result read as it is searched is matched in stretches of this size, each read as a window.
const size_t kDfxSearchWindow = 4 * 1024 * 1024;

// As dfx_smallest_patch for a result of `resultLength` bytes that `reader` gives: the search
// reads it in windows of kDfxSearchWindow bytes, one per thread at a time, and the result is read
// whole into `result` only once the suffix array is freed. Stretches are a window long, so the
// patch is not the same as dfx_smallest_patch's. Gives also the reader's failures; `result` is
// empty when it could not be read whole.
int dfx_smallest_patch_read(const uint8_t *source, size_t sourceLength, DfxResultReader *reader,
                            size_t resultLength, DfxSettingsChoice settings, bool keepPatch,
                            TaskPool *pool, ByteBuffer *result, DfxSearchResult *found);

#endif
