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
// Results from this size on have their patches encoded and compressed one set of settings at a
// time, each compressed over the pool, so that only one patch of the result's size is held.
const size_t kOneAtATimeFrom = 32 * 1024 * 1024;
// Results up to this size keep a memo of their matches for the other sets of settings (eight
// bytes per result byte, beside the suffix array's four per source byte).
const size_t kMemoMax = 16 * 1024 * 1024;

// Compresses a patch with the compressor's blocks ending after the control block, after each
// piece of the diff block and after the diff block (layout 0, dfx_patch_segments), or nowhere but
// where they fill (1). Unlike data sorted apart usually compresses better, but small blocks
// compress better together. (Ending blocks only after the control block, or only after the diff
// block, saved less than 0.1% on real releases.)
int compress_layout(const ByteBuffer &patch, size_t layout, TaskPool *pool, ByteBuffer *stored) {
  std::vector<size_t> segments;
  if (!dfx_patch_segments(patch, &segments))
    return kResultBadData;
  if (layout == 1)
    segments.assign(1, patch.Size());
  return bz2_compress_segments_fitted(patch.Data(), segments.data(), segments.size(),
                                      patch.Size() >= kParallelCompressMin ? pool : nullptr,
                                      stored);
}

// What both searches begin with: the limits checked, the sets of settings listed, the source
// indexed.
int begin_search(const uint8_t *source, size_t sourceLength, size_t resultLength, TaskPool *pool,
                 DfxSettingsChoice settings, std::vector<size_t> *sets, DfxSourceIndex *index,
                 DfxSearchResult *found) {
  found->stored.Clear();
  found->patch.Clear();
  if (sourceLength > kDfxMaxFileLength || resultLength > kDfxMaxFileLength)
    return kResultBadData;
  sets->clear();
  for (size_t s = 0; s < kDfxSettingsCount; ++s)
    if (settings.sets & (uint32_t(1) << s))
      sets->push_back(s);
  if (sets->empty())
    for (size_t s = 0; s < kDfxSettingsCount; ++s)
      sets->push_back(s);
  return index->Build(source, sourceLength, pool);
}

// The records of every set of settings over the whole result, the stretches' records joined.
void join_stretches(std::vector<std::vector<DfxRecord>> *pieces, size_t settingsCount,
                    size_t stretches, std::vector<std::vector<DfxRecord>> *records) {
  records->assign(settingsCount, std::vector<DfxRecord>());
  for (size_t s = 0; s < settingsCount; ++s)
    for (size_t k = 0; k < stretches; ++k) {
      std::vector<DfxRecord> &piece = (*pieces)[s * stretches + k];
      (*records)[s].insert((*records)[s].end(), piece.begin(), piece.end());
      std::vector<DfxRecord>().swap(piece);
    }
}

// The records of each set of settings (those of sets[s] in (*recordSets)[s]) merged, each patch
// encoded and compressed in the first layout, then the best one in the others. Settings that made
// the same records share one patch and its compression. Needs the source and the result, no
// longer the suffix array.
int choose_patch(const DfxSourceIndex &index, const uint8_t *result, size_t resultLength,
                 const std::vector<size_t> &sets, std::vector<std::vector<DfxRecord>> *recordSets,
                 bool keepPatch, TaskPool *pool, DfxSearchResult *found) {
  std::vector<std::vector<DfxRecord>> &records = *recordSets;
  const size_t settingsCount = records.size();
  pool->RunAll(settingsCount, [&](size_t s) {
    dfx_merge_records(index, result, kDfxSettings[sets[s]], &records[s]);
  });
  std::vector<ByteBuffer> patches(settingsCount);
  std::vector<ByteBuffer> stored(settingsCount);
  std::vector<int> results(settingsCount, kResultOk);
  std::vector<size_t> distinct;
  for (size_t s = 0; s < settingsCount; ++s) {
    bool seen = false;
    for (size_t t : distinct)
      seen = seen || records[t] == records[s];
    if (!seen)
      distinct.push_back(s);
  }
  auto encode = [&](size_t s) {
    results[s] = dfx_encode_patch(index, result, resultLength, records[s], &patches[s]);
    if (results[s] == kResultOk)
      results[s] = compress_layout(patches[s], 0, pool, &stored[s]);
  };
  size_t best = distinct[0];
  if (resultLength >= kOneAtATimeFrom) {
    // The best patch so far is kept; each other one goes once it is compressed.
    for (size_t s : distinct) {
      encode(s);
      if (results[s] != kResultOk)
        return results[s];
      if (s == best)
        continue;
      size_t loser = stored[s].Size() < stored[best].Size() ? best : s;
      best = loser == best ? s : best;
      patches[loser].Clear();
      stored[loser].Clear();
    }
  } else {
    pool->RunAll(distinct.size(), [&](size_t k) { encode(distinct[k]); });
    for (size_t s : distinct) {
      if (results[s] != kResultOk)
        return results[s];
      if (stored[s].Size() < stored[best].Size())
        best = s;
    }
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
  found->settings = sets[best];
  found->layout = bestLayout;
  found->stored.TakeFrom(&layouts[bestLayout]);
  found->patchLength = patches[best].Size();
  if (keepPatch)
    found->patch.TakeFrom(&patches[best]);
  return kResultOk;
}

} // namespace

int dfx_smallest_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                       size_t resultLength, DfxSettingsChoice settings, bool keepPatch,
                       TaskPool *pool, DfxSearchResult *found) {
  DfxSourceIndex index;
  std::vector<size_t> sets;
  int rc = begin_search(source, sourceLength, resultLength, pool, settings, &sets, &index, found);
  if (rc != kResultOk)
    return rc;
  const size_t settingsCount = sets.size();

  // Every set of settings matches every stretch; the stretches' records are then joined.
  const int64_t length = static_cast<int64_t>(resultLength);
  size_t stretches = resultLength / kStretchMin;
  if (stretches > pool->Threads())
    stretches = pool->Threads();
  if (stretches == 0)
    stretches = 1;
  DfxMatchMemo memo;
  bool memoized = settingsCount > 1 && resultLength <= kMemoMax;
  if (memoized && memo.Init(0, length) != kResultOk)
    return kResultNoMemory;
  std::vector<std::vector<DfxRecord>> pieces(settingsCount * stretches);
  pool->RunAll(pieces.size(), [&](size_t t) {
    int64_t k = static_cast<int64_t>(t % stretches);
    int64_t n = static_cast<int64_t>(stretches);
    dfx_match(index, result, length * k / n, length * (k + 1) / n,
              kDfxSettings[sets[t / stretches]], &pieces[t], memoized ? &memo : nullptr);
  });
  std::vector<std::vector<DfxRecord>> records;
  join_stretches(&pieces, settingsCount, stretches, &records);
  index.ReleaseSuffixes();
  return choose_patch(index, result, resultLength, sets, &records, keepPatch, pool, found);
}

int dfx_smallest_patch_read(const uint8_t *source, size_t sourceLength, DfxResultReader *reader,
                            size_t resultLength, DfxSettingsChoice settings, bool keepPatch,
                            TaskPool *pool, ByteBuffer *result, DfxSearchResult *found) {
  result->Clear();
  DfxSourceIndex index;
  std::vector<size_t> sets;
  int rc = begin_search(source, sourceLength, resultLength, pool, settings, &sets, &index, found);
  if (rc != kResultOk)
    return rc;
  const size_t settingsCount = sets.size();

  // A stretch per window; each thread reads its window and matches it with every set of
  // settings, so that at most a window per thread of the result is held.
  size_t stretches = (resultLength + kDfxSearchWindow - 1) / kDfxSearchWindow;
  std::vector<std::vector<DfxRecord>> pieces(settingsCount * stretches);
  std::vector<int> reads(stretches, kResultOk);
  pool->RunAll(stretches, [&](size_t k) {
    size_t from = k * kDfxSearchWindow;
    size_t length = resultLength - from < kDfxSearchWindow ? resultLength - from : kDfxSearchWindow;
    ByteBuffer window;
    if (!window.Resize(length)) {
      reads[k] = kResultNoMemory;
      return;
    }
    reads[k] = reader->Read(from, window.Data(), length);
    if (reads[k] != kResultOk)
      return;
    for (size_t s = 0; s < settingsCount; ++s)
      dfx_match_window(index, window.Data(), static_cast<int64_t>(from),
                       static_cast<int64_t>(length), kDfxSettings[sets[s]],
                       &pieces[s * stretches + k]);
  });
  for (int read : reads)
    if (read != kResultOk)
      return read;
  std::vector<std::vector<DfxRecord>> records;
  join_stretches(&pieces, settingsCount, stretches, &records);
  index.ReleaseSuffixes();

  // The suffix array gone, the result takes its place.
  if (!result->Resize(resultLength))
    return kResultNoMemory;
  rc = resultLength ? reader->Read(0, result->Data(), resultLength) : kResultOk;
  if (rc != kResultOk) {
    result->Clear();
    return rc;
  }
  return choose_patch(index, result->Data(), resultLength, sets, &records, keepPatch, pool, found);
}
