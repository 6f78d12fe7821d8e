// Finding what of a new file the old file supplies: a suffix array of the old file (the source),
// approximate matches chosen and grown by an estimate of their compressed cost, and the records
// they make. A patch's records cover the new file (the result) from its start to its end; each
// adds source bytes to diff bytes over a stretch and then copies extra bytes.
#ifndef PARVEK_TOOLS_DFXMATCH_H
#define PARVEK_TOOLS_DFXMATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

class TaskPool;

// Estimated compressed cost, in eighths of a bit, of what a patch holds. The numbers steer the
// choices; several sets are tried per file and the smallest patch is kept.
struct DfxSettings {
  int extraCost;    // an uncovered result byte, copied from the extra block
  int agreeCost;    // a diff byte of zero: source and result agree
  int mismatchCost; // a non-zero diff byte
  int recordCost;   // a control record
  // How far past an exact match its alignment is followed, approximately, when it is judged
  // against the current one: the extension stops once its estimated saving has fallen this much
  // below the best seen (in the same eighths of a bit). 0 judges exact matches alone.
  int lookaheadDrop;
};

// The sets a file may try, the first being the one used when only one is made.
extern const DfxSettings kDfxSettings[];
extern const size_t kDfxSettingsCount;

// Which of kDfxSettings a search tries: bit s for kDfxSettings[s].
struct DfxSettingsChoice {
  uint32_t sets;
};

// The first `count` of kDfxSettings (all of them for 0 or more than there are).
DfxSettingsChoice dfx_first_settings(size_t count);

// One control record, in absolute positions: result bytes [resultFrom, resultFrom + addLength)
// are source bytes [sourceFrom, ...) plus diff bytes; the next copyLength result bytes are extra.
struct DfxRecord {
  int64_t resultFrom;
  int64_t sourceFrom;
  int64_t addLength;
  int64_t copyLength;
};

inline bool operator==(const DfxRecord &a, const DfxRecord &b) {
  return a.resultFrom == b.resultFrom && a.sourceFrom == b.sourceFrom &&
         a.addLength == b.addLength && a.copyLength == b.copyLength;
}

// The source with its suffix array, built once and shared, read only, by every search.
class DfxSourceIndex {
public:
  DfxSourceIndex() = default;
  ~DfxSourceIndex();
  DfxSourceIndex(const DfxSourceIndex &) = delete;
  DfxSourceIndex &operator=(const DfxSourceIndex &) = delete;

  // Sorts the suffixes of the `length` bytes at `source`, which must outlive the index and be
  // below 2 GiB, with the rest of the work on the pool's threads when one is given. Gives 0,
  // kResultNoMemory, or kResultBadData for a source too large.
  int Build(const uint8_t *source, size_t length, TaskPool *pool = nullptr);

  const uint8_t *Source() const { return mSource; }
  // CRC-32/BZIP2 of the source, as a patch's header holds it.
  uint32_t SourceCrc() const { return mSourceCrc; }
  int64_t Length() const { return mLength; }
  // The start of the rank-th smallest suffix; not after ReleaseSuffixes.
  int64_t Suffix(int64_t rank) const { return mSuffixes[rank]; }
  // Frees the suffix array (four bytes per source byte) once the searches are done: what
  // follows them (merging records, encoding the patch) needs only the source.
  void ReleaseSuffixes();
  // The ranks [first, last) of the suffixes that begin with the two bytes `a` `b`, where the
  // search for a text that begins with them can start.
  void PairRange(uint8_t a, uint8_t b, int64_t *first, int64_t *last) const {
    size_t key = (size_t(a) << 8) | b;
    *first = mPairFirst[key];
    *last = mPairFirst[key] + mPairCount[key];
  }

private:
  const uint8_t *mSource = nullptr;
  int64_t mLength = 0;
  uint32_t mSourceCrc = 0;
  int32_t *mSuffixes = nullptr;    // owned; null for an empty source
  std::vector<int32_t> mPairFirst; // by the first two bytes: the first rank, and how many
  std::vector<int32_t> mPairCount;
};

// The longest matches found at result positions, kept for the other sets of settings: where the
// longest prefix of the result from a position lies among the sorted suffixes, and how many of
// the suffixes next to it share that prefix, do not depend on the settings, and the sets search
// mostly the same positions. Eight bytes per result byte; searches on several threads may share
// one (each entry is written whole, and always alike). Every search sharing it must match the
// same stretches of the result, since a match ends at its stretch's end.
class DfxMatchMemo {
public:
  // What is known of the match at a result position.
  struct Match {
    int64_t rank;   // of a suffix of the source that begins with it
    int64_t length; // how long it is
    int below;      // how many suffixes just below `rank` share it (up to 8); -1 when not known
    int above;      // and just above
  };

  DfxMatchMemo() = default;
  ~DfxMatchMemo();
  DfxMatchMemo(const DfxMatchMemo &) = delete;
  DfxMatchMemo &operator=(const DfxMatchMemo &) = delete;

  // Room for the result positions [from, from + length), none known yet. Gives 0 or
  // kResultNoMemory.
  int Init(int64_t from, int64_t length);
  // Whether the match at result position `at` is known, and if so what.
  bool Get(int64_t at, Match *match) const;
  // Keeps a match found at `at`; one too long for an entry is not kept.
  void Put(int64_t at, const Match &match);

private:
  uint64_t *mEntries = nullptr; // owned; 0 for unknown
  int64_t mFrom = 0;
  int64_t mLength = 0;
};

// Appends to `records` the records that cover bytes [from, to) of the result at `result`.
// Stretches of the result can be matched on their own (on several threads) and their records
// concatenated. A memo, when given, must cover [from, to).
void dfx_match(const DfxSourceIndex &index, const uint8_t *result, int64_t from, int64_t to,
               const DfxSettings &settings, std::vector<DfxRecord> *records,
               DfxMatchMemo *memo = nullptr);

// As dfx_match for the stretch [base, base + length) of a result that is not held whole:
// `window` holds just the stretch's bytes (matching reads no result byte outside its stretch).
// The records are the same as dfx_match's for that stretch, in the result's positions.
void dfx_match_window(const DfxSourceIndex &index, const uint8_t *window, int64_t base,
                      int64_t length, const DfxSettings &settings, std::vector<DfxRecord> *records,
                      DfxMatchMemo *memo = nullptr);

// Where neighbouring records are cheaper as one: a record whose stretch costs more than it saves
// becomes extra bytes of the one before, and two records of the same alignment take the extra
// bytes between them as diff bytes when that is estimated smaller.
void dfx_merge_records(const DfxSourceIndex &index, const uint8_t *result,
                       const DfxSettings &settings, std::vector<DfxRecord> *records);

#endif
