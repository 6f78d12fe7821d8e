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

class TaskPool;

struct DfxSearchResult {
  ByteBuffer stored;      // the patch as an update archive stores it: one bzip2 stream
  ByteBuffer patch;       // the same patch uncompressed, kept only when asked for
  size_t patchLength = 0; // the size of the patch uncompressed
  size_t settings = 0;    // which of kDfxSettings made it
  size_t layout = 0;      // which block layout compressed it
};

// Tries the first `settingsCount` of kDfxSettings (all of them for 0 or more than there are) on
// the pool and fills `found` with the smallest. Gives 0, kResultNoMemory, or kResultBadData when a
// file or the patch is too large for the format.
int dfx_smallest_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                       size_t resultLength, size_t settingsCount, bool keepPatch, TaskPool *pool,
                       DfxSearchResult *found);

#endif
