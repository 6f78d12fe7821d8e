#include "dfxpatch.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common.h"
#include "fileutils.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DFX_CRC_FOLDS 1
#endif

namespace {

// The sizes of the three blocks, summed where the sum cannot overflow.
uint64_t body_length(const DFXPatchHeader *header) {
  return (uint64_t)header->controlLength + header->diffLength + header->extraLength;
}

// A control block holds whole records, at least one; nothing else may be decoded as one.
bool control_block_valid(const DFXPatchHeader *header) {
  return header->controlLength != 0 && header->controlLength % kDFXControlRecordSize == 0;
}

// Tables for eight bytes per step: entry i of table k is the register after byte i followed by k
// zero bytes, starting from 0. Table 0 is the byte-wise table of the polynomial (the same as
// libbz2's BZ2_crc32Table).
struct CrcTables {
  uint32_t t[8][256];
};

constexpr CrcTables make_crc_tables() {
  CrcTables tables{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; bit++)
      c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    tables.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) {
      const uint32_t prev = tables.t[k - 1][i];
      tables.t[k][i] = (prev << 8) ^ tables.t[0][prev >> 24];
    }
  return tables;
}

// Made by the compiler: no start-up work and nothing shared that a thread could see half made.
constexpr CrcTables kCrcTables = make_crc_tables();

} // namespace

uint32_t DFX_Crc32(const unsigned char *data, size_t length) {
  return DFX_Crc32Continue(0, data, length);
}

namespace {

// The register after length bytes, from crc, eight bytes per step.
uint32_t crc_by_tables(uint32_t crc, const unsigned char *data, size_t length) {
  const auto &t = kCrcTables.t;
  // Eight bytes per step: the first four fold into the register (most significant first), the
  // other four are looked up on their own.
  while (length >= 8) {
    const uint32_t x = crc ^ ((uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 |
                              (uint32_t)data[2] << 8 | (uint32_t)data[3]);
    crc = t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^ t[4][x & 0xFF] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    length -= 8;
  }
  for (size_t i = 0; i < length; i++)
    crc = (crc << 8) ^ t[0][(crc >> 24) ^ data[i]];
  return crc;
}

#ifdef DFX_CRC_FOLDS
// x^n modulo the polynomial, as a register (bit i the term x^i).
constexpr uint64_t crc_x_power(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; i++)
    r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}

// Bytes this many at least are folded.
const size_t kCrcFoldFrom = 64;
// The constants for folding 64 and 16 bytes ahead: x^(n+64) and x^n for n their bits.
constexpr uint64_t kFold64High = crc_x_power(512 + 64), kFold64Low = crc_x_power(512);
constexpr uint64_t kFold16High = crc_x_power(128 + 64), kFold16Low = crc_x_power(128);

// Built for the processors that have them, used only where crc_folds() says so.
#define DFX_CRC_TARGET __attribute__((target("pclmul,ssse3")))

// 16 bytes with the first of them highest.
DFX_CRC_TARGET inline __m128i crc_load(const unsigned char *p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// x's high half times k's high half plus x's low half times k's low half.
DFX_CRC_TARGET inline __m128i crc_fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The register after length (at least kCrcFoldFrom) bytes, from crc, 64 bytes per step by
// carry-less multiplication. The bytes are read as polynomials, 16 bytes at a time, their first
// bit the highest term; a 128-bit value X stands for everything before it, modulo the
// polynomial, so that X times x^n is folded into the next bytes as its halves times x^(n+64)
// and x^n modulo the polynomial, each 32 bits. Four such values are kept, for 16 bytes each of
// every 64, and folded into one at the end, which the tables then take as 16 bytes of message
// followed by the bytes left.
DFX_CRC_TARGET uint32_t crc_folded(uint32_t crc, const unsigned char *data, size_t length) {
  const __m128i by64 =
      _mm_set_epi64x(static_cast<long long>(kFold64High), static_cast<long long>(kFold64Low));
  const __m128i by16 =
      _mm_set_epi64x(static_cast<long long>(kFold16High), static_cast<long long>(kFold16Low));
  // The register before the bytes is the same as their first 32 bits changed by it.
  __m128i x0 = _mm_xor_si128(crc_load(data), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = crc_load(data + 16), x2 = crc_load(data + 32), x3 = crc_load(data + 48);
  data += 64;
  length -= 64;
  for (; length >= 64; data += 64, length -= 64) {
    x0 = _mm_xor_si128(crc_fold(x0, by64), crc_load(data));
    x1 = _mm_xor_si128(crc_fold(x1, by64), crc_load(data + 16));
    x2 = _mm_xor_si128(crc_fold(x2, by64), crc_load(data + 32));
    x3 = _mm_xor_si128(crc_fold(x3, by64), crc_load(data + 48));
  }
  __m128i x = _mm_xor_si128(crc_fold(x0, by16), x1);
  x = _mm_xor_si128(crc_fold(x, by16), x2);
  x = _mm_xor_si128(crc_fold(x, by16), x3);
  for (; length >= 16; data += 16, length -= 16)
    x = _mm_xor_si128(crc_fold(x, by16), crc_load(data));
  unsigned char rest[16];
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(x, reverse));
  return crc_by_tables(crc_by_tables(0, rest, sizeof(rest)), data, length);
}

// Whether this processor multiplies without carries.
bool crc_folds() {
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return folds;
}
#endif

} // namespace

uint32_t DFX_Crc32Continue(uint32_t before, const unsigned char *data, size_t length) {
#ifdef DFX_CRC_FOLDS
  if (length >= kCrcFoldFrom && crc_folds())
    return ~crc_folded(~before, data, length);
#endif
  return ~crc_by_tables(~before, data, length);
}

namespace {

// The CRC's register is a polynomial over GF(2) of degree below 32, its bit 31 the highest
// term. a times b, modulo the CRC's polynomial (x^32 + 0x04C11DB7).
uint32_t crc_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int bit = 31; bit >= 0; bit--) {
    product = product << 1 ^ (product & 0x80000000u ? 0x04C11DB7u : 0);
    if (b >> bit & 1)
      product ^= a;
  }
  return product;
}

} // namespace

uint32_t DFX_Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
  // With the register's start and final inversion, the CRC of a then b is the CRC of a moved
  // past b's bytes (times x to the 8|b|) plus the CRC of b.
  uint32_t shift = 1, power = 1u << 8; // x^0, and x^8: one byte
  for (uint64_t n = secondLength; n > 0; n >>= 1) {
    if (n & 1)
      shift = crc_multiply(shift, power);
    power = crc_multiply(power, power);
  }
  return crc_multiply(first, shift) ^ second;
}

int DFX_ParseHeader(const unsigned char *raw, uint64_t patchLength, DFXPatchHeader *header) {
  memcpy(header->magic, raw + kDFXMagicOffset, kDFXMagicSize);
  header->sourceLength = get_be32(raw + kDFXSourceLengthOffset);
  header->sourceCrc = get_be32(raw + kDFXSourceCrcOffset);
  header->resultLength = get_be32(raw + kDFXResultLengthOffset);
  header->controlLength = get_be32(raw + kDFXControlLengthOffset);
  header->diffLength = get_be32(raw + kDFXDiffLengthOffset);
  header->extraLength = get_be32(raw + kDFXExtraLengthOffset);

  if (memcmp(header->magic, kDFXMagic, kDFXMagicSize) != 0)
    return kResultBadData;

  // Three 32-bit lengths and the header cannot overflow 64 bits.
  if (patchLength != kDFXHeaderSize + body_length(header))
    return kResultBadData;

  if (!control_block_valid(header))
    return kResultBadData;

  return kResultOk;
}

int DFX_ReadHeader(int fd, DFXPatchHeader *header) {
  unsigned char raw[kDFXHeaderSize];
  memset(header, 0, sizeof(*header));

  if (read(fd, raw, sizeof(raw)) != (ssize_t)sizeof(raw))
    return kResultCannotRead;

  struct stat st;
  if (fstat(fd, &st) != 0) {
    DFX_ParseHeader(raw, 0, header);
    return kResultCannotRead;
  }
  return DFX_ParseHeader(raw, st.st_size < 0 ? 0 : (uint64_t)st.st_size, header);
}

int DFX_ApplyPatch(const DFXPatchHeader *header, int patchFd, const unsigned char *source,
                   int outFd) {
  // The header normally comes from DFX_ReadHeader; a record is still never decoded from bytes
  // outside the control block, whoever filled it.
  if (!control_block_valid(header))
    return kResultBadData;

  const uint64_t total = body_length(header);
  if (total > SIZE_MAX)
    return kResultNoMemory;
  unsigned char *buf = (unsigned char *)malloc((size_t)total);
  if (!buf)
    return kResultNoMemory;

  int rv = kResultOk;
  ssize_t got = read_all(patchFd, buf, (size_t)total);
  if (got < 0)
    rv = kResultCannotRead;
  else if ((uint64_t)got < total)
    rv = kResultBadData;

  GatheredOutput out(outFd);
  if (rv == kResultOk)
    rv = DFX_ApplyBlocks(header, buf, source, &out);
  free(buf);
  return rv;
}

int DFX_ApplyBlocks(const DFXPatchHeader *header, unsigned char *blocks,
                    const unsigned char *source, DFXOutput *output) {
  if (!control_block_valid(header))
    return kResultBadData;
  DFXOutput &out = *output;
  int rv = kResultOk;
  {
    const unsigned char *control = blocks;
    unsigned char *diff = blocks + header->controlLength;
    const unsigned char *extra = diff + header->diffLength;
    const uint32_t sourceLength = header->sourceLength;
    // Invariants: sourcePos <= sourceLength, diffPos <= diffLength, extraPos <= extraLength,
    // controlPos + 12 <= controlLength.
    uint64_t sourcePos = 0;
    uint64_t diffPos = 0;
    uint64_t extraPos = 0;
    uint64_t controlPos = 0;

    for (;;) {
      const unsigned char *record = control + controlPos;
      const uint32_t addLength = get_be32(record + kDFXAddLengthOffset);
      const uint32_t copyLength = get_be32(record + kDFXCopyLengthOffset);
      const int32_t seekOffset = (int32_t)get_be32(record + kDFXSeekOffsetOffset);

      if (addLength > sourceLength - sourcePos || addLength > header->diffLength - diffPos) {
        rv = kResultBadData;
        break;
      }

      // The sum is formed in place in the diff block; nothing else reads those bytes again.
      unsigned char *add = diff + diffPos;
      const unsigned char *from = source + sourcePos;
      for (uint32_t i = 0; i < addLength; i++)
        add[i] = (unsigned char)(add[i] + from[i]);
      rv = out.Add(add, addLength);
      if (rv != kResultOk)
        break;

      if (copyLength > header->extraLength - extraPos) {
        rv = kResultBadData;
        break;
      }
      rv = out.Add(extra + extraPos, copyLength);
      if (rv != kResultOk)
        break;

      // The new position may not leave the source at either end.
      const int64_t newPos = (int64_t)sourcePos + addLength + seekOffset;
      if (newPos < 0 || newPos > (int64_t)sourceLength) {
        rv = kResultBadData;
        break;
      }
      sourcePos = (uint64_t)newPos;

      controlPos += kDFXControlRecordSize;
      if (controlPos >= header->controlLength)
        break;
      diffPos += addLength;
      extraPos += copyLength;
    }
  }

  // What the records made before a failure is written too, as when every piece was written at
  // once; a failed write of it is reported unless an earlier failure already is.
  int flushed = out.Flush();
  if (rv == kResultOk)
    rv = flushed;
  return rv;
}
