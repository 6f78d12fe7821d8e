#include "patchwriter.h"

#include <string.h>

#include <unordered_map>

namespace {

void put_be32(std::string *out, uint32_t v) {
  const char bytes[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
  out->append(bytes, 4);
}

// Matches start at windows of this many equal bytes.
const size_t kWindow = 8;

// An approximate match: result bytes [resultStart, resultStart + length) are made from source
// bytes [sourceStart, sourceStart + length) plus differences.
struct Segment {
  size_t sourceStart;
  size_t resultStart;
  size_t length;
};

uint64_t window_key(const std::string &s, size_t at) {
  uint64_t key;
  memcpy(&key, s.data() + at, sizeof(key));
  return key;
}

// Spreads all 64 bits of a window over the hash: the standard hash of a 64-bit key on a 32-bit
// build is its low half, and windows of text that share it would all fall into one bucket.
struct WindowHash {
  size_t operator()(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
  }
};

// Extends a match forward while equal bytes keep outnumbering unequal ones, and keeps the length
// at which they were most ahead; a run of changed bytes between equal ones stays in the match.
size_t extend_match(const std::string &source, size_t s, const std::string &result, size_t r) {
  long score = 0;
  long best = 0;
  size_t bestLength = 0;
  for (size_t n = 0; s + n < source.size() && r + n < result.size(); n++) {
    score += source[s + n] == result[r + n] ? 1 : -1;
    if (score > best) {
      best = score;
      bestLength = n + 1;
    } else if (score < best - 16) {
      break;
    }
  }
  return bestLength;
}

std::vector<Segment> find_segments(const std::string &source, const std::string &result) {
  std::vector<Segment> segments;
  if (source.size() < kWindow || result.size() < kWindow)
    return segments;
  std::unordered_map<uint64_t, size_t, WindowHash> firstAt;
  for (size_t i = 0; i + kWindow <= source.size(); i++)
    firstAt.emplace(window_key(source, i), i);

  size_t r = 0;
  while (r + kWindow <= result.size()) {
    auto found = firstAt.find(window_key(result, r));
    if (found == firstAt.end()) {
      r++;
      continue;
    }
    const size_t length = extend_match(source, found->second, result, r);
    segments.push_back({found->second, r, length});
    r += length;
  }
  return segments;
}

} // namespace

uint32_t patch_crc32(const std::string &data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= (uint32_t)byte << 24;
    for (int bit = 0; bit < 8; bit++)
      crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

std::string write_patch(const PatchParts &parts) {
  std::string control;
  for (const PatchRecord &record : parts.records) {
    put_be32(&control, record.addLength);
    put_be32(&control, record.copyLength);
    put_be32(&control, (uint32_t)record.seekOffset);
  }
  control += parts.controlTail;

  std::string out = parts.magic;
  put_be32(&out, parts.sourceLength);
  put_be32(&out, parts.sourceCrc);
  put_be32(&out, parts.resultLength);
  put_be32(&out, parts.controlLength.value_or((uint32_t)control.size()));
  put_be32(&out, parts.diffLength.value_or((uint32_t)parts.diff.size()));
  put_be32(&out, parts.extraLength.value_or((uint32_t)parts.extra.size()));
  out += control;
  out += parts.diff;
  out += parts.extra;
  return out;
}

PatchParts make_patch_parts(const std::string &source, const std::string &result) {
  std::vector<Segment> segments = find_segments(source, result);
  // The first record's add starts at source position 0: an empty segment there seeks to the
  // first real match, and any leading extra bytes ride on it.
  if (segments.empty() || segments[0].sourceStart != 0 || segments[0].resultStart != 0)
    segments.insert(segments.begin(), Segment{0, 0, 0});

  PatchParts parts;
  parts.sourceLength = (uint32_t)source.size();
  parts.sourceCrc = patch_crc32(source);
  parts.resultLength = (uint32_t)result.size();
  for (size_t k = 0; k < segments.size(); k++) {
    const Segment &seg = segments[k];
    for (size_t n = 0; n < seg.length; n++)
      parts.diff +=
          (char)(unsigned char)(result[seg.resultStart + n] - source[seg.sourceStart + n]);
    const size_t literalEnd = k + 1 < segments.size() ? segments[k + 1].resultStart : result.size();
    const size_t literalStart = seg.resultStart + seg.length;
    parts.extra.append(result, literalStart, literalEnd - literalStart);
    const size_t sourceEnd = seg.sourceStart + seg.length;
    const size_t nextSource = k + 1 < segments.size() ? segments[k + 1].sourceStart : sourceEnd;
    parts.records.push_back({(uint32_t)seg.length, (uint32_t)(literalEnd - literalStart),
                             (int32_t)((int64_t)nextSource - (int64_t)sourceEnd)});
  }
  return parts;
}

std::string make_patch(const std::string &source, const std::string &result) {
  return write_patch(make_patch_parts(source, result));
}
