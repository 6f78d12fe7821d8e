#include "dfxmatch.h"

#include <cstdlib>
#include <cstring>
#include <divsufsort.h>

#include "common.h"
#include "dfxpatch.h"
#include "parallel.h"

// extraCost, agreeCost, mismatchCost, recordCost, lookaheadDrop. Uncovered bytes
// of code compress to about 5.5 bits, zero diff bytes to a fraction of a bit, a mismatching diff
// byte to about as much as an uncovered one, and a record to about 5 bytes. The sets differ in
// how far they stretch an alignment over disagreeing bytes and how readily they begin a record;
// the first eight are in the order in which, on real releases, each adds most to the ones before
// it; the others were chosen, with some of the first, for files of middling sizes.
const DfxSettings kDfxSettings[] = {
    {48, 2, 60, 400, 160}, {36, 2, 76, 640, 160}, {44, 2, 68, 240, 160}, {50, 2, 84, 160, 80},
    {48, 2, 60, 400, 0},   {46, 2, 70, 300, 80},  {54, 2, 64, 240, 80},  {46, 2, 84, 240, 80},
    {34, 2, 76, 512, 160}, {40, 2, 56, 144, 40},  {42, 2, 66, 300, 320}, {44, 2, 82, 480, 320},
};
const size_t kDfxSettingsCount = sizeof kDfxSettings / sizeof kDfxSettings[0];
static_assert(sizeof kDfxSettings / sizeof kDfxSettings[0] <= 32, "a choice holds a bit per set");

DfxSettingsChoice dfx_first_settings(size_t count) {
  if (count == 0 || count > kDfxSettingsCount)
    count = kDfxSettingsCount;
  return {count == 32 ? ~uint32_t(0) : (uint32_t(1) << count) - 1};
}

DfxSourceIndex::~DfxSourceIndex() { free(mSuffixes); }

void DfxSourceIndex::ReleaseSuffixes() {
  free(mSuffixes);
  mSuffixes = nullptr;
  std::vector<int32_t>().swap(mPairFirst);
  std::vector<int32_t>().swap(mPairCount);
}

int DfxSourceIndex::Build(const uint8_t *source, size_t length, TaskPool *pool) {
  free(mSuffixes);
  mSuffixes = nullptr;
  mSource = source;
  mLength = 0;
  mSourceCrc = 0;
  if (length == 0)
    return kResultOk;
  if (length > 0x7fffffffu)
    return kResultBadData;
  mSuffixes = static_cast<int32_t *>(malloc(length * sizeof(int32_t)));
  if (!mSuffixes)
    return kResultNoMemory;
  mPairFirst.assign(65536, 0);
  mPairCount.assign(65536, 0);
  // The sort takes longest; the checksum and the pairs' counts are taken meanwhile.
  static_assert(sizeof(saidx_t) == sizeof(int32_t), "divsufsort's index is 32 bits wide");
  bool sorted = false;
  auto part = [&](size_t which) {
    if (which == 0)
      sorted = divsufsort(source, reinterpret_cast<saidx_t *>(mSuffixes),
                          static_cast<saidx_t>(length)) == 0;
    else if (which == 1)
      mSourceCrc = DFX_Crc32(source, length);
    else
      for (size_t i = 0; i + 1 < length; ++i)
        ++mPairCount[(size_t(source[i]) << 8) | source[i + 1]];
  };
  if (pool) {
    pool->RunAll(3, part);
  } else {
    for (size_t which = 0; which < 3; ++which)
      part(which);
  }
  if (!sorted) {
    free(mSuffixes);
    mSuffixes = nullptr;
    return kResultNoMemory;
  }
  mLength = static_cast<int64_t>(length);
  // The suffixes sort by their first two bytes; the one-byte suffix (the last byte, c) sorts
  // before every suffix that begins with c and another byte.
  int64_t rank = 0;
  for (size_t key = 0; key < 65536; ++key) {
    if ((key & 0xff) == 0 && source[length - 1] == key >> 8)
      ++rank;
    mPairFirst[key] = static_cast<int32_t>(rank);
    rank += mPairCount[key];
  }
  return kResultOk;
}

DfxMatchMemo::~DfxMatchMemo() { free(mEntries); }

int DfxMatchMemo::Init(int64_t from, int64_t length) {
  free(mEntries);
  mFrom = from;
  mLength = 0;
  // calloc: the pages of a large memo are zero until written, and only written where searched.
  mEntries = static_cast<uint64_t *>(calloc(length > 0 ? size_t(length) : 1, sizeof(uint64_t)));
  if (!mEntries)
    return kResultNoMemory;
  mLength = length;
  return kResultOk;
}

// An entry: the rank in the low 31 bits, the neighbours' counts above it (below * 9 + above, 81
// for not known) in 7 bits, the length plus one in the top 26 bits.
const int kMemoNeighboursUnknown = 81;
const int64_t kMemoLongest = (int64_t(1) << 26) - 2;

bool DfxMatchMemo::Get(int64_t at, Match *match) const {
  uint64_t entry = __atomic_load_n(&mEntries[at - mFrom], __ATOMIC_RELAXED);
  if (entry == 0)
    return false;
  match->rank = int64_t(entry & 0x7fffffffu);
  int around = int((entry >> 31) & 0x7f);
  match->below = around == kMemoNeighboursUnknown ? -1 : around / 9;
  match->above = around == kMemoNeighboursUnknown ? -1 : around % 9;
  match->length = int64_t(entry >> 38) - 1;
  return true;
}

void DfxMatchMemo::Put(int64_t at, const Match &match) {
  if (match.length > kMemoLongest || match.rank > 0x7fffffff)
    return;
  uint64_t around =
      match.below < 0 ? kMemoNeighboursUnknown : uint64_t(match.below * 9 + match.above);
  uint64_t entry = (uint64_t(match.length + 1) << 38) | (around << 31) | uint64_t(match.rank);
  __atomic_store_n(&mEntries[at - mFrom], entry, __ATOMIC_RELAXED);
}

namespace {

// How many suffixes on each side of a match are looked at for a nearer one of the same length.
const int64_t kNeighbours = 8;
// How far past an exact match the approximate look-ahead goes at most.
const int64_t kLookaheadLimit = 2048;

// Matches run long, so they are compared eight bytes at a time.
uint64_t load64(const uint8_t *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

int64_t common_prefix(const uint8_t *a, const uint8_t *b, int64_t limit) {
  int64_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t differ = load64(a + i) ^ load64(b + i);
    if (differ != 0) {
      // The first differing byte is the lowest one in memory order.
      uint64_t first = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                           ? uint64_t(__builtin_ctzll(differ))
                           : uint64_t(__builtin_clzll(differ));
      return i + int64_t(first / 8);
    }
  }
  while (i < limit && a[i] == b[i])
    ++i;
  return i;
}

// How many of the `length` bytes at a and b are equal.
int64_t count_equal(const uint8_t *a, const uint8_t *b, int64_t length) {
  const uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  int64_t equal = 0;
  int64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t differ = load64(a + i) ^ load64(b + i);
    // The top bit of each byte of `nonzero` says whether that byte of `differ` is not zero.
    uint64_t nonzero = ((differ & low7) + low7) | differ;
    equal += 8 - __builtin_popcountll(nonzero & ~low7);
  }
  for (; i < length; ++i)
    equal += a[i] == b[i];
  return equal;
}

// Of the suffixes next to the match's rank in sorted order that share its leading bytes with the
// text, the one starting nearest `preferred` (where the current alignment points): a near source
// position makes a small seek, and small seeks compress well. Counts the sharing neighbours into
// the match where it does not know them yet.
int64_t nearest_equal_match(const DfxSourceIndex &index, const uint8_t *text,
                            DfxMatchMemo::Match *match, int64_t preferred) {
  const uint8_t *source = index.Source();
  const int64_t rank = match->rank;
  const int64_t length = match->length;
  // The current alignment itself, when it matches as long, is nearest of all.
  if (preferred >= 0 && preferred <= index.Length() - length &&
      common_prefix(source + preferred, text, length) == length)
    return preferred;
  auto shares = [&](int64_t k) {
    int64_t start = index.Suffix(k);
    return index.Length() - start >= length &&
           common_prefix(source + start, text, length) == length;
  };
  // Suffixes sharing the prefix lie together around `rank`; a few on each side are enough.
  if (match->below < 0) {
    match->below = 0;
    for (int64_t k = rank - 1; k >= 0 && k >= rank - kNeighbours && shares(k); --k)
      ++match->below;
    match->above = 0;
    for (int64_t k = rank + 1; k < index.Length() && k <= rank + kNeighbours && shares(k); ++k)
      ++match->above;
  }
  int64_t best = index.Suffix(rank);
  auto distance = [&](int64_t at) { return at > preferred ? at - preferred : preferred - at; };
  for (int64_t k = rank - 1; k >= rank - match->below; --k)
    if (distance(index.Suffix(k)) < distance(best))
      best = index.Suffix(k);
  for (int64_t k = rank + 1; k <= rank + match->above; ++k)
    if (distance(index.Suffix(k)) < distance(best))
      best = index.Suffix(k);
  return best;
}

// Finds the longest prefix of text[0, length) that occurs in the source, which must not be empty,
// nor the text; gives its length and stores the rank of a suffix that begins with it in *rank.
//
// Binary search over the sorted suffixes. Every suffix between the two bounds shares at least
// min(lowCommon, highCommon) leading bytes with the text, so comparisons start there.
int64_t search_longest(const DfxSourceIndex &index, const uint8_t *text, int64_t length,
                       int64_t *rank) {
  const uint8_t *source = index.Source();
  int64_t low = 0;
  int64_t high = index.Length() - 1;
  // Every longer match lies among the suffixes that begin with the text's first two bytes.
  if (length >= 2) {
    int64_t first = 0;
    int64_t last = 0;
    index.PairRange(text[0], text[1], &first, &last);
    if (last > first) {
      low = first;
      high = last - 1;
    }
  }
  auto common_at = [&](int64_t rank, int64_t from) {
    int64_t start = index.Suffix(rank);
    int64_t limit = index.Length() - start < length ? index.Length() - start : length;
    return from + common_prefix(source + start + from, text + from, limit - from);
  };
  int64_t lowCommon = common_at(low, 0);
  int64_t highCommon = common_at(high, 0);
  while (high - low > 1) {
    int64_t mid = low + (high - low) / 2;
    int64_t start = index.Suffix(mid);
    int64_t common = common_at(mid, lowCommon < highCommon ? lowCommon : highCommon);
    if (common == length) {
      *rank = mid;
      return length;
    }
    // A suffix that is a proper prefix of the text sorts before it.
    bool suffixSmaller = start + common == index.Length() || source[start + common] < text[common];
    if (suffixSmaller) {
      low = mid;
      lowCommon = common;
    } else {
      high = mid;
      highCommon = common;
    }
  }
  *rank = lowCommon >= highCommon ? low : high;
  return lowCommon >= highCommon ? lowCommon : highCommon;
}

// The longest prefix of text[0, length), at result position `at`, that occurs in the source: its
// length, and in *pos where it starts nearest `preferred` (0 when nothing matches).
int64_t longest_match(const DfxSourceIndex &index, const uint8_t *text, int64_t length,
                      int64_t preferred, int64_t at, DfxMatchMemo *memo, int64_t *pos) {
  *pos = 0;
  if (index.Length() == 0 || length == 0)
    return 0;
  DfxMatchMemo::Match match;
  bool known = memo && memo->Get(at, &match);
  if (!known) {
    match.length = search_longest(index, text, length, &match.rank);
    match.below = match.above = -1;
  }
  bool counted = match.below >= 0;
  *pos = nearest_equal_match(index, text, &match, preferred);
  if (memo && (!known || counted != (match.below >= 0)))
    memo->Put(at, match);
  return match.length;
}

class Matcher {
public:
  Matcher(const DfxSourceIndex &index, const uint8_t *result, const DfxSettings &settings)
      : mSource(index.Source()), mSourceLength(index.Length()), mResult(result),
        mSettings(settings),
        mMismatch(settings.mismatchCost < settings.extraCost ? settings.mismatchCost
                                                             : settings.extraCost) {}

  // How many of the result bytes [from, to) agree under an alignment.
  int64_t CountAgreeing(int64_t from, int64_t to, int64_t offset) const {
    // Only the part of the stretch that the source covers under the alignment can agree.
    int64_t first = from + offset < 0 ? -offset : from;
    int64_t last = to + offset > mSourceLength ? mSourceLength - offset : to;
    if (first >= last)
      return 0;
    return count_equal(mSource + first + offset, mResult + first, last - first);
  }

  bool Agrees(int64_t resultPos, int64_t offset) const {
    int64_t sourcePos = resultPos + offset;
    return sourcePos >= 0 && sourcePos < mSourceLength && mSource[sourcePos] == mResult[resultPos];
  }

  // The estimated cost of a result byte under an alignment: a zero diff byte when they agree,
  // else the cheaper of a diff byte and an extra byte.
  int Cost(int64_t resultPos, int64_t offset) const {
    return Agrees(resultPos, offset) ? mSettings.agreeCost : mMismatch;
  }

  // How much switching from alignment `current` to `candidate` is estimated to save on the
  // result bytes from `from` on, where the candidate's exact match has ended: the best sum of
  // per-byte savings over a prefix, the search ending once the sum falls `drop` below it.
  int64_t LookaheadSaving(int64_t from, int64_t end, int64_t current, int64_t candidate) const {
    int64_t sum = 0;
    int64_t best = 0;
    int64_t limit = end - from < kLookaheadLimit ? end : from + kLookaheadLimit;
    for (int64_t at = from; at < limit; ++at) {
      sum += Cost(at, current) - Cost(at, candidate);
      if (sum > best)
        best = sum;
      else if (sum < best - mSettings.lookaheadDrop)
        break;
    }
    return best;
  }

  // Growth of an alignment over up to `limit` bytes, forwards (step 1) or backwards (step -1)
  // from result position `resultPos` and source position `sourcePos`: the length whose bytes,
  // taken as diff bytes rather than extra bytes, save the most.
  int64_t Grow(int64_t resultPos, int64_t sourcePos, int64_t limit, int step) const {
    const int64_t agreeGain = mSettings.extraCost - mSettings.agreeCost;
    const int64_t mismatchGain = mSettings.extraCost - mSettings.mismatchCost;
    int64_t sum = 0;
    int64_t best = 0;
    int64_t length = 0;
    for (int64_t i = 1; i <= limit; ++i) {
      int64_t r = step > 0 ? resultPos + i - 1 : resultPos - i;
      int64_t s = step > 0 ? sourcePos + i - 1 : sourcePos - i;
      if (s < 0 || s >= mSourceLength)
        break;
      sum += mSource[s] == mResult[r] ? agreeGain : mismatchGain;
      if (sum > best) {
        best = sum;
        length = i;
      }
    }
    return length;
  }

private:
  const uint8_t *mSource;
  int64_t mSourceLength;
  const uint8_t *mResult;
  const DfxSettings &mSettings;
  int mMismatch;
};

} // namespace

// Walks the result, looking for stretches that the source supplies nearly unchanged. The current
// alignment (lastOffset = source position - result position) is kept until the search finds a
// match whose estimated saving over it pays for a record; then the stretch since the last record
// is closed: its start grows forwards along the old alignment, the new match grows backwards,
// the bytes between become extra bytes.
//
// Positions in the result are counted from the window's start; `base` is the window's position
// in the result, where the first alignment is guessed (the source unshifted) and to which the
// records' result positions are moved.
void dfx_match_window(const DfxSourceIndex &index, const uint8_t *result, int64_t base, int64_t to,
                      const DfxSettings &settings, std::vector<DfxRecord> *records,
                      DfxMatchMemo *memo) {
  const int64_t from = 0;
  const int64_t sourceLength = index.Length();
  const Matcher matcher(index, result, settings);
  const int64_t mismatch =
      settings.mismatchCost < settings.extraCost ? settings.mismatchCost : settings.extraCost;
  // A match must agree with this many more bytes than the current alignment to pay for a record.
  const int64_t unitSaving = mismatch - settings.agreeCost > 0 ? mismatch - settings.agreeCost : 1;

  int64_t scan = from;
  int64_t matchLength = 0;
  int64_t matchPos = 0;
  int64_t lastScan = from;
  int64_t lastPos = base < sourceLength ? base : sourceLength;
  int64_t lastOffset = lastPos - lastScan;
  while (scan < to) {
    int64_t alignedScore = 0; // bytes of [scan, counted) that agree under lastOffset
    scan += matchLength;
    int64_t counted = scan;
    while (scan < to) {
      matchLength = longest_match(index, result + scan, to - scan, scan + lastOffset, base + scan,
                                  memo, &matchPos);
      if (counted < scan + matchLength) {
        alignedScore += matcher.CountAgreeing(counted, scan + matchLength, lastOffset);
        counted = scan + matchLength;
      }
      if (matchLength == alignedScore && matchLength != 0)
        break;
      int64_t saving = (matchLength - alignedScore) * unitSaving;
      if (saving > settings.recordCost)
        break;
      // Close to paying: the bytes after the exact match may tell.
      if (settings.lookaheadDrop > 0 && matchLength > alignedScore &&
          saving * 2 > settings.recordCost &&
          saving + matcher.LookaheadSaving(scan + matchLength, to, lastOffset, matchPos - scan) >
              settings.recordCost)
        break;
      if (matcher.Agrees(scan, lastOffset))
        --alignedScore;
      ++scan;
    }
    if (matchLength == alignedScore && scan != to)
      continue; // the match is the old alignment going on: keep growing the stretch

    int64_t forward = matcher.Grow(lastScan, lastPos, scan - lastScan, 1);
    int64_t backward = scan < to ? matcher.Grow(scan, matchPos, scan - lastScan, -1) : 0;
    // Where the two growths overlap, split at the point that keeps the most agreeing bytes.
    if (lastScan + forward > scan - backward) {
      int64_t overlap = (lastScan + forward) - (scan - backward);
      int64_t score = 0;
      int64_t bestScore = 0;
      int64_t split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (result[lastScan + forward - overlap + i] ==
            index.Source()[lastPos + forward - overlap + i])
          ++score;
        if (result[scan - backward + i] == index.Source()[matchPos - backward + i])
          --score;
        if (score > bestScore) {
          bestScore = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    DfxRecord record = {base + lastScan, lastPos, forward,
                        (scan - backward) - (lastScan + forward)};
    records->push_back(record);
    lastScan = scan - backward;
    lastPos = matchPos - backward;
    lastOffset = matchPos - scan;
  }
}

void dfx_match(const DfxSourceIndex &index, const uint8_t *result, int64_t from, int64_t to,
               const DfxSettings &settings, std::vector<DfxRecord> *records, DfxMatchMemo *memo) {
  if (to > from)
    dfx_match_window(index, result + from, from, to - from, settings, records, memo);
}

void dfx_merge_records(const DfxSourceIndex &index, const uint8_t *result,
                       const DfxSettings &settings, std::vector<DfxRecord> *records) {
  const uint8_t *source = index.Source();
  auto diff_cost = [&](int64_t resultFrom, int64_t sourceFrom, int64_t length) {
    int64_t cost = 0;
    for (int64_t i = 0; i < length; ++i)
      cost += source[sourceFrom + i] == result[resultFrom + i] ? settings.agreeCost
                                                               : settings.mismatchCost;
    return cost;
  };
  std::vector<DfxRecord> &list = *records;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    DfxRecord cur = list[i];
    if (kept == 0) {
      list[kept++] = cur;
      continue;
    }
    DfxRecord &prev = list[kept - 1];
    // The same alignment on both sides of prev's extra bytes: one record, the gap as diff bytes.
    if (cur.sourceFrom - cur.resultFrom == prev.sourceFrom - prev.resultFrom &&
        prev.addLength > 0 && cur.addLength > 0) {
      int64_t gapSource = prev.sourceFrom + prev.addLength;
      if (gapSource >= 0 && gapSource + prev.copyLength <= index.Length() &&
          diff_cost(prev.resultFrom + prev.addLength, gapSource, prev.copyLength) <
              prev.copyLength * settings.extraCost + settings.recordCost) {
        prev.addLength += prev.copyLength + cur.addLength;
        prev.copyLength = cur.copyLength;
        continue;
      }
    }
    // A short stretch that is cheaper as extra bytes than as a record with its diff bytes.
    if (cur.addLength * settings.extraCost <
        diff_cost(cur.resultFrom, cur.sourceFrom, cur.addLength) + settings.recordCost) {
      prev.copyLength += cur.addLength + cur.copyLength;
      continue;
    }
    list[kept++] = cur;
  }
  list.resize(kept);
}
