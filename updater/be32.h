// The numbers of the update formats (the archive and the patch): unsigned 32-bit big-endian
// fields, read from and written to bytes in memory.
#ifndef PARVEK_UPDATER_BE32_H
#define PARVEK_UPDATER_BE32_H

#include <cstddef>
#include <cstdint>

// Bytes of one field.
constexpr size_t kBe32Size = 4;

// The field of four bytes at p, in host order.
inline uint32_t get_be32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Writes value to the four bytes at p, most significant byte first.
inline void put_be32(unsigned char *p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

#endif
