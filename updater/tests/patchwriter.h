// Test support for binary patches: a writer of patch files from hand-made parts (so that any
// field can be made wrong on purpose) and a generator of correct patches between two byte
// strings. Bytes are held in std::string.
#ifndef PARVEK_UPDATER_TESTS_PATCHWRITER_H
#define PARVEK_UPDATER_TESTS_PATCHWRITER_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

// One control record as written to the control block.
struct PatchRecord {
  uint32_t addLength;
  uint32_t copyLength;
  int32_t seekOffset;
};

// The parts of a patch file. The header's three block lengths are the sizes of the blocks
// written unless an override is given.
struct PatchParts {
  std::string magic = "DFXPAT10";
  uint32_t sourceLength = 0;
  uint32_t sourceCrc = 0;
  uint32_t resultLength = 0;
  std::vector<PatchRecord> records;
  std::string controlTail; // raw bytes written after the records, inside the control block
  std::string diff;
  std::string extra;
  std::optional<uint32_t> controlLength;
  std::optional<uint32_t> diffLength;
  std::optional<uint32_t> extraLength;
};

// CRC-32/BZIP2 computed bit by bit, independently of the updater's table-driven one.
uint32_t patch_crc32(const std::string &data);

// The bytes of a patch file made of `parts`: the header, then the records and the control tail,
// the diff block and the extra block, each exactly as given.
std::string write_patch(const PatchParts &parts);

// Parts of a correct patch that turns `source` into `result`: approximate matches of the source
// become add records (with the differences in the diff block), the rest is extra bytes, and the
// seeks move back and forth in the source. Both strings must be shorter than 2 GiB.
PatchParts make_patch_parts(const std::string &source, const std::string &result);

// write_patch(make_patch_parts(source, result)).
std::string make_patch(const std::string &source, const std::string &result);

#endif
