#include "dfxsearch.h"

#include <cstring>
#include <vector>

#include "bz2compress.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxmatch.h"
#include "dfxpatch.h"
#include "parallel.h"

namespace {

// A result is matched in stretches of at least this many bytes, one per thread at most.
const size_t kStretchMin = 256 * 1024;
// Patches from this size on are compressed block by block on the pool.
const size_t kParallelCompressMin = 1024 * 1024;
const size_t kLayoutCount = 2;
// Patches from this size on are compressed in the first layout only: on large patches the other
// gains a few bytes, at the cost of compressing the patch again.
const size_t kOtherLayoutsMax = 1024 * 1024;

size_t field(const ByteBuffer &patch, size_t offset) {
  return size_t(get_be32(patch.Data() + offset));
}

// Compresses a patch with the compressor's blocks ending after the control block and after the
// diff block (layout 0), or nowhere but where they fill (1). Unlike data sorted apart usually
// compresses better, but small blocks compress better together. (Ending blocks only after the
// control block, or only after the diff block, saved less than 0.1% on real releases.)
int compress_layout(const ByteBuffer &patch, size_t layout, TaskPool *pool, ByteBuffer *stored) {
  size_t control = kDFXHeaderSize + field(patch, kDFXControlLengthOffset);
  size_t diff = field(patch, kDFXDiffLengthOffset);
  size_t extra = field(patch, kDFXExtraLengthOffset);
  size_t segments[3] = {control, diff, extra};
  size_t count = 3;
  if (layout == 1) {
    segments[0] = control + diff + extra;
    count = 1;
  }
  if (patch.Size() >= kParallelCompressMin)
    return bz2_compress_segments_parallel(patch.Data(), segments, count, pool, stored);
  return bz2_compress_segments(patch.Data(), segments, count, stored);
}

} // namespace

int dfx_smallest_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                       size_t resultLength, size_t settingsCount, bool keepPatch, TaskPool *pool,
                       DfxSearchResult *found) {
  found->stored.Clear();
  found->patch.Clear();
  if (sourceLength > kDfxMaxFileLength || resultLength > kDfxMaxFileLength)
    return kResultBadData;
  if (settingsCount == 0 || settingsCount > kDfxSettingsCount)
    settingsCount = kDfxSettingsCount;
  DfxSourceIndex index;
  int rc = index.Build(source, sourceLength, pool);
  if (rc != kResultOk)
    return rc;

  // Every set of settings matches every stretch; the stretches' records are then joined.
  const int64_t length = static_cast<int64_t>(resultLength);
  size_t stretches = resultLength / kStretchMin;
  if (stretches > pool->Threads())
    stretches = pool->Threads();
  if (stretches == 0)
    stretches = 1;
  std::vector<std::vector<DfxRecord>> pieces(settingsCount * stretches);
  pool->RunAll(pieces.size(), [&](size_t t) {
    int64_t k = static_cast<int64_t>(t % stretches);
    int64_t n = static_cast<int64_t>(stretches);
    dfx_match(index, result, length * k / n, length * (k + 1) / n, kDfxSettings[t / stretches],
              &pieces[t]);
  });

  // Each patch in the first layout, then the best one in the others. Settings that made the
  // same patch share one compression.
  std::vector<ByteBuffer> patches(settingsCount);
  std::vector<ByteBuffer> stored(settingsCount);
  std::vector<int> results(settingsCount, kResultOk);
  pool->RunAll(settingsCount, [&](size_t s) {
    std::vector<DfxRecord> records;
    for (size_t k = 0; k < stretches; ++k) {
      std::vector<DfxRecord> &piece = pieces[s * stretches + k];
      records.insert(records.end(), piece.begin(), piece.end());
      std::vector<DfxRecord>().swap(piece);
    }
    dfx_merge_records(index, result, kDfxSettings[s], &records);
    results[s] = dfx_encode_patch(index, result, resultLength, records, &patches[s]);
  });
  std::vector<size_t> distinct;
  for (size_t s = 0; s < settingsCount; ++s) {
    if (results[s] != kResultOk)
      return results[s];
    bool seen = false;
    for (size_t t : distinct)
      seen = seen || (patches[t].Size() == patches[s].Size() &&
                      memcmp(patches[t].Data(), patches[s].Data(), patches[s].Size()) == 0);
    if (seen)
      patches[s].Clear();
    else
      distinct.push_back(s);
  }
  pool->RunAll(distinct.size(), [&](size_t k) {
    size_t s = distinct[k];
    results[s] = compress_layout(patches[s], 0, pool, &stored[s]);
  });
  size_t best = distinct[0];
  for (size_t s : distinct) {
    if (results[s] != kResultOk)
      return results[s];
    if (stored[s].Size() < stored[best].Size())
      best = s;
  }
  for (size_t s = 0; s < settingsCount; ++s)
    if (s != best) {
      patches[s].Clear();
      stored[s].Clear();
    }
  std::vector<ByteBuffer> layouts(kLayoutCount);
  std::vector<int> layoutResults(kLayoutCount, kResultOk);
  layouts[0].TakeFrom(&stored[best]);
  size_t layoutsTried = patches[best].Size() < kOtherLayoutsMax ? kLayoutCount : 1;
  pool->RunAll(layoutsTried - 1, [&](size_t i) {
    layoutResults[i + 1] = compress_layout(patches[best], i + 1, pool, &layouts[i + 1]);
  });
  size_t bestLayout = 0;
  for (size_t i = 1; i < layoutsTried; ++i) {
    if (layoutResults[i] != kResultOk)
      return layoutResults[i];
    if (layouts[i].Size() < layouts[bestLayout].Size())
      bestLayout = i;
  }
  found->settings = best;
  found->layout = bestLayout;
  found->stored.TakeFrom(&layouts[bestLayout]);
  found->patchLength = patches[best].Size();
  if (keepPatch)
    found->patch.TakeFrom(&patches[best]);
  return kResultOk;
}
