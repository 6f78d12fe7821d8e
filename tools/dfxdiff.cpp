#include "dfxdiff.h"

#include <cstdlib>
#include <cstring>
#include <divsufsort.h>

#include "bz2compress.h"
#include "common.h"
#include "dfxpatch.h"

namespace {

// How many suffixes on each side of a match are looked at for a nearer one of the same length.
const int64_t kNeighbours = 8;
// A match found by the search is taken only when it beats the current alignment by more than
// this many agreeing bytes; smaller gains cost more in control records than they save.
const int64_t kMinGain = 10;

int64_t common_prefix(const uint8_t *a, const uint8_t *b, int64_t limit) {
  int64_t i = 0;
  while (i < limit && a[i] == b[i])
    ++i;
  return i;
}

// The source with its suffix array: suffixes[k] is the start of the k-th smallest suffix.
struct SourceIndex {
  const uint8_t *source;
  int64_t length;
  const saidx_t *suffixes;
};

// Of the suffixes next to `rank` in sorted order that share the `length` leading bytes of the
// text, the one starting nearest `preferred` (where the current alignment points): a near
// source position makes a small seek, and small seeks compress well. Gives `length`.
int64_t nearest_equal_match(const SourceIndex &index, const uint8_t *text, int64_t rank,
                            int64_t length, int64_t preferred, int64_t *pos) {
  int64_t best = index.suffixes[rank];
  auto distance = [&](int64_t at) { return at > preferred ? at - preferred : preferred - at; };
  auto shares = [&](int64_t k) {
    int64_t start = index.suffixes[k];
    return index.length - start >= length &&
           common_prefix(index.source + start, text, length) == length;
  };
  // Suffixes sharing the prefix lie together around `rank`; a few on each side are enough.
  for (int64_t k = rank - 1; k >= 0 && k >= rank - kNeighbours && shares(k); --k)
    if (distance(index.suffixes[k]) < distance(best))
      best = index.suffixes[k];
  for (int64_t k = rank + 1; k < index.length && k <= rank + kNeighbours && shares(k); ++k)
    if (distance(index.suffixes[k]) < distance(best))
      best = index.suffixes[k];
  *pos = best;
  return length;
}

// Finds the longest prefix of text[0, length) that occurs in the source; gives its length and
// stores where it starts in *pos (0 when nothing matches).
//
// Binary search over the sorted suffixes. Every suffix between the two bounds shares at least
// min(lowCommon, highCommon) leading bytes with the text, so comparisons start there.
int64_t longest_match(const SourceIndex &index, const uint8_t *text, int64_t length,
                      int64_t preferred, int64_t *pos) {
  *pos = 0;
  if (index.length == 0 || length == 0)
    return 0;
  int64_t low = 0;
  int64_t high = index.length - 1;
  auto common_at = [&](int64_t rank, int64_t from) {
    int64_t start = index.suffixes[rank];
    int64_t limit = index.length - start < length ? index.length - start : length;
    return from + common_prefix(index.source + start + from, text + from, limit - from);
  };
  int64_t lowCommon = common_at(low, 0);
  int64_t highCommon = common_at(high, 0);
  while (high - low > 1) {
    int64_t mid = low + (high - low) / 2;
    int64_t start = index.suffixes[mid];
    int64_t common = common_at(mid, lowCommon < highCommon ? lowCommon : highCommon);
    if (common == length)
      return nearest_equal_match(index, text, mid, length, preferred, pos);
    // A suffix that is a proper prefix of the text sorts before it.
    bool suffixSmaller =
        start + common == index.length || index.source[start + common] < text[common];
    if (suffixSmaller) {
      low = mid;
      lowCommon = common;
    } else {
      high = mid;
      highCommon = common;
    }
  }
  if (lowCommon >= highCommon)
    return nearest_equal_match(index, text, low, lowCommon, preferred, pos);
  return nearest_equal_match(index, text, high, highCommon, preferred, pos);
}

// The three blocks as they grow.
struct Blocks {
  ByteBuffer control;
  ByteBuffer diff;
  ByteBuffer extra;
};

bool emit_record(Blocks *blocks, const uint8_t *source, const uint8_t *result, int64_t addFrom,
                 int64_t addSourceFrom, int64_t addLength, int64_t copyLength, int64_t seekOffset) {
  if (!blocks->control.AppendBigEndian32(static_cast<uint32_t>(addLength)) ||
      !blocks->control.AppendBigEndian32(static_cast<uint32_t>(copyLength)) ||
      !blocks->control.AppendBigEndian32(static_cast<uint32_t>(static_cast<int32_t>(seekOffset))))
    return false;
  size_t diffAt = blocks->diff.Size();
  if (!blocks->diff.Resize(diffAt + static_cast<size_t>(addLength)))
    return false;
  uint8_t *diff = blocks->diff.Data() + diffAt;
  for (int64_t i = 0; i < addLength; ++i)
    diff[i] = static_cast<uint8_t>(result[addFrom + i] - source[addSourceFrom + i]);
  return blocks->extra.Append(result + addFrom + addLength, static_cast<size_t>(copyLength));
}

// Walks the result, looking for stretches that the source supplies nearly unchanged. The current
// alignment (lastOffset = source position - result position) is kept until the search finds a
// match that agrees with noticeably more bytes than the alignment does; then the stretch since
// the last record is closed: its start grows forwards along the old alignment, the new match
// grows backwards, the bytes between become extra bytes.
bool make_blocks(const SourceIndex &index, const uint8_t *result, int64_t resultLength,
                 Blocks *blocks) {
  const uint8_t *source = index.source;
  const int64_t sourceLength = index.length;
  auto agrees = [&](int64_t resultPos, int64_t offset) {
    int64_t sourcePos = resultPos + offset;
    return sourcePos >= 0 && sourcePos < sourceLength && source[sourcePos] == result[resultPos];
  };

  int64_t scan = 0;
  int64_t matchLength = 0;
  int64_t matchPos = 0;
  int64_t lastScan = 0;
  int64_t lastPos = 0;
  int64_t lastOffset = 0;
  while (scan < resultLength) {
    int64_t alignedScore = 0; // bytes of [scan, counted) that agree under lastOffset
    scan += matchLength;
    int64_t counted = scan;
    while (scan < resultLength) {
      matchLength =
          longest_match(index, result + scan, resultLength - scan, scan + lastOffset, &matchPos);
      for (; counted < scan + matchLength; ++counted)
        if (agrees(counted, lastOffset))
          ++alignedScore;
      if ((matchLength == alignedScore && matchLength != 0) ||
          matchLength > alignedScore + kMinGain)
        break;
      if (agrees(scan, lastOffset))
        --alignedScore;
      ++scan;
    }
    if (matchLength == alignedScore && scan != resultLength)
      continue; // the match is the old alignment going on: keep growing the stretch

    // Forward growth from the last record's end: the length whose agreeing bytes outweigh the
    // disagreeing ones by the most.
    int64_t forward = 0;
    {
      int64_t agree = 0;
      int64_t best = 0;
      for (int64_t i = 0; lastScan + i < scan && lastPos + i < sourceLength;) {
        if (source[lastPos + i] == result[lastScan + i])
          ++agree;
        ++i;
        if (agree * 2 - i > best * 2 - forward) {
          best = agree;
          forward = i;
        }
      }
    }
    // Backward growth from the new match, likewise.
    int64_t backward = 0;
    if (scan < resultLength) {
      int64_t agree = 0;
      int64_t best = 0;
      for (int64_t i = 1; scan >= lastScan + i && matchPos >= i; ++i) {
        if (source[matchPos - i] == result[scan - i])
          ++agree;
        if (agree * 2 - i > best * 2 - backward) {
          best = agree;
          backward = i;
        }
      }
    }
    // Where the two growths overlap, split at the point that keeps the most agreeing bytes.
    if (lastScan + forward > scan - backward) {
      int64_t overlap = (lastScan + forward) - (scan - backward);
      int64_t score = 0;
      int64_t bestScore = 0;
      int64_t split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (result[lastScan + forward - overlap + i] == source[lastPos + forward - overlap + i])
          ++score;
        if (result[scan - backward + i] == source[matchPos - backward + i])
          --score;
        if (score > bestScore) {
          bestScore = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    int64_t copyLength = (scan - backward) - (lastScan + forward);
    int64_t seekOffset = (matchPos - backward) - (lastPos + forward);
    if (!emit_record(blocks, source, result, lastScan, lastPos, forward, copyLength, seekOffset))
      return false;
    lastScan = scan - backward;
    lastPos = matchPos - backward;
    lastOffset = matchPos - scan;
  }
  // The control block must hold at least one record, also for an empty result.
  if (blocks->control.Size() == 0)
    return emit_record(blocks, source, result, 0, 0, 0, 0, 0);
  return true;
}

} // namespace

int dfx_make_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                   size_t resultLength, ByteBuffer *patch) {
  patch->Clear();
  if (sourceLength > kDfxMaxFileLength || resultLength > kDfxMaxFileLength)
    return kResultBadData;

  saidx_t *suffixes = nullptr;
  if (sourceLength > 0) {
    suffixes = static_cast<saidx_t *>(malloc(sourceLength * sizeof(saidx_t)));
    if (!suffixes)
      return kResultNoMemory;
    if (divsufsort(source, suffixes, static_cast<saidx_t>(sourceLength)) != 0) {
      free(suffixes);
      return kResultNoMemory;
    }
  }
  SourceIndex index = {source, static_cast<int64_t>(sourceLength), suffixes};
  Blocks blocks;
  bool made = make_blocks(index, result, static_cast<int64_t>(resultLength), &blocks);
  free(suffixes);
  if (!made)
    return kResultNoMemory;

  // The whole patch must stay below 2 GiB to be stored in an update archive.
  size_t body = blocks.control.Size() + blocks.diff.Size() + blocks.extra.Size();
  if (body > kDfxMaxFileLength - kDFXHeaderSize)
    return kResultBadData;

  int rc = kResultOk;
  if (!patch->Reserve(kDFXHeaderSize + body) || !patch->Append(kDFXMagic, kDFXMagicSize) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(sourceLength)) ||
      !patch->AppendBigEndian32(DFX_Crc32(source, sourceLength)) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(resultLength)) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(blocks.control.Size())) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(blocks.diff.Size())) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(blocks.extra.Size())) ||
      !patch->Append(blocks.control.Data(), blocks.control.Size()) ||
      !patch->Append(blocks.diff.Data(), blocks.diff.Size()) ||
      !patch->Append(blocks.extra.Data(), blocks.extra.Size()))
    rc = kResultNoMemory;
  if (rc != kResultOk)
    patch->Clear();
  return rc;
}

int dfx_compress_patch(const ByteBuffer &patch, ByteBuffer *stored) {
  stored->Clear();
  if (patch.Size() < kDFXHeaderSize)
    return kResultBadData;
  auto field = [&](size_t offset) { return size_t(get_be32(patch.Data() + offset)); };
  size_t segments[3] = {kDFXHeaderSize + field(kDFXControlLengthOffset),
                        field(kDFXDiffLengthOffset), field(kDFXExtraLengthOffset)};
  if (segments[0] + segments[1] + segments[2] != patch.Size())
    return kResultBadData;
  return bz2_compress_segments(patch.Data(), segments, 3, stored);
}
