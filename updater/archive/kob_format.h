// The update archive ("KOB1"), as the updater reads it and the tools write it.
//
// File layout, all integers unsigned 32-bit big-endian, no padding:
//   header   0  4  magic "KOB1"
//            4  4  index offset, from the start of the file
//   index    0  4  index size: bytes of entries that follow
//            4  .  entries, back to back
//   entry    0  4  data offset, from the start of the file
//            4  4  data length (stored bytes: one bzip2 stream)
//            8  4  mode of a file created from the item
//           12  n  name (n may be 0), then one zero byte
// The stored bytes lie anywhere outside header and index; the tools put them between the two.
#ifndef PARVEK_UPDATER_KOB_FORMAT_H
#define PARVEK_UPDATER_KOB_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "be32.h"

constexpr size_t kKobMagicSize = 4;
constexpr char kKobMagic[kKobMagicSize] = {'K', 'O', 'B', '1'};

// The header's fields.
constexpr size_t kKobMagicOffset = 0;
constexpr size_t kKobIndexOffsetField = 4; // where the header holds the index offset
constexpr size_t kKobHeaderSize = 8;       // magic and index offset

constexpr size_t kKobIndexSizeField = 4; // the index size in front of the entries

// An entry's fields, before its name.
constexpr size_t kKobEntryDataOffsetField = 0;
constexpr size_t kKobEntryDataLengthField = 4;
constexpr size_t kKobEntryModeField = 8;
constexpr size_t kKobEntryFixedSize = 12; // data offset, data length, mode
constexpr size_t kKobEntryMinDecode = 14; // an entry is decoded only while this much remains

// Positions and lengths are signed 32-bit quantities in this format: none may exceed this, so an
// archive stays below 2 GiB.
constexpr uint32_t kKobMaxPosition = 0x7fffffffu;

// True when the region [off, off + len) lies within size bytes. Written as a subtraction, so
// that no sum of values from the file can overflow.
inline bool region_fits(uint64_t off, uint64_t len, uint64_t size) {
  return off <= size && size - off >= len;
}

#endif
