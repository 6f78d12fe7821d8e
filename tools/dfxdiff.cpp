#include "dfxdiff.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bz2compress.h"
#include "common.h"
#include "dfxpatch.h"

namespace {

bool append_record(ByteBuffer *control, int64_t addLength, int64_t copyLength, int64_t seekOffset) {
  return control->AppendBigEndian32(static_cast<uint32_t>(addLength)) &&
         control->AppendBigEndian32(static_cast<uint32_t>(copyLength)) &&
         control->AppendBigEndian32(static_cast<uint32_t>(static_cast<int32_t>(seekOffset)));
}

// The source position a record's add reads from: a record without add bytes reads no source and
// needs no seek to its own position.
int64_t add_from(const DfxRecord &r, int64_t sourcePos) {
  return r.addLength > 0 ? r.sourceFrom : sourcePos;
}

// Turns records in absolute positions into the control block, whose records move the source
// position by relative seeks, and gives the lengths of the diff and extra blocks they make.
// Gives 0, kResultNoMemory, or kResultBadData when the records do not cover the result in order
// or reach outside the source.
int encode_control(int64_t sourceLength, int64_t resultLength,
                   const std::vector<DfxRecord> &records, ByteBuffer *control, uint64_t *diffLength,
                   uint64_t *extraLength) {
  *diffLength = 0;
  *extraLength = 0;
  int64_t resultPos = 0;
  int64_t sourcePos = 0; // where the applier's source position is before the record's add
  for (size_t i = 0; i < records.size(); ++i) {
    const DfxRecord &r = records[i];
    if (r.resultFrom != resultPos || r.addLength < 0 || r.copyLength < 0 ||
        r.addLength + r.copyLength > resultLength - resultPos)
      return kResultBadData;
    int64_t from = add_from(r, sourcePos);
    if (from < 0 || from > sourceLength || r.addLength > sourceLength - from)
      return kResultBadData;
    if (from != sourcePos) {
      // The previous record's seek brings the source position here; before the first record
      // an empty record does.
      int64_t seek = from - sourcePos;
      if (control->Size() == 0) {
        if (!append_record(control, 0, 0, seek))
          return kResultNoMemory;
      } else {
        uint8_t *field = control->Data() + control->Size() - 4;
        int64_t total =
            static_cast<int32_t>((uint32_t(field[0]) << 24) | (uint32_t(field[1]) << 16) |
                                 (uint32_t(field[2]) << 8) | field[3]) +
            seek;
        uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(total));
        for (int b = 0; b < 4; ++b)
          field[b] = static_cast<uint8_t>(value >> (24 - 8 * b));
      }
    }
    if (!append_record(control, r.addLength, r.copyLength, 0))
      return kResultNoMemory;
    *diffLength += static_cast<uint64_t>(r.addLength);
    *extraLength += static_cast<uint64_t>(r.copyLength);
    resultPos += r.addLength + r.copyLength;
    sourcePos = from + r.addLength;
  }
  if (resultPos != resultLength)
    return kResultBadData;
  // The control block must hold at least one record, also for an empty result.
  if (control->Size() == 0 && !append_record(control, 0, 0, 0))
    return kResultNoMemory;
  return kResultOk;
}

// Writes the diff and extra blocks of records that encode_control accepted, in place.
void encode_bytes(const uint8_t *source, const uint8_t *result,
                  const std::vector<DfxRecord> &records, uint8_t *diff, uint8_t *extra) {
  int64_t resultPos = 0;
  int64_t sourcePos = 0;
  for (const DfxRecord &r : records) {
    int64_t from = add_from(r, sourcePos);
    for (int64_t k = 0; k < r.addLength; ++k)
      diff[k] = static_cast<uint8_t>(result[resultPos + k] - source[from + k]);
    diff += r.addLength;
    if (r.copyLength > 0)
      memcpy(extra, result + resultPos + r.addLength, static_cast<size_t>(r.copyLength));
    extra += r.copyLength;
    resultPos += r.addLength + r.copyLength;
    sourcePos = from + r.addLength;
  }
}

} // namespace

int dfx_encode_patch(const DfxSourceIndex &index, const uint8_t *result, size_t resultLength,
                     const std::vector<DfxRecord> &records, ByteBuffer *patch) {
  patch->Clear();
  const uint8_t *source = index.Source();
  size_t sourceLength = static_cast<size_t>(index.Length());
  if (resultLength > kDfxMaxFileLength)
    return kResultBadData;
  ByteBuffer control;
  uint64_t diffLength, extraLength;
  int rc = encode_control(index.Length(), static_cast<int64_t>(resultLength), records, &control,
                          &diffLength, &extraLength);
  if (rc != kResultOk)
    return rc;

  // The whole patch must stay below 2 GiB to be stored in an update archive.
  uint64_t body = control.Size() + diffLength + extraLength;
  if (body > kDfxMaxFileLength - kDFXHeaderSize)
    return kResultBadData;

  // The blocks are written in place, so that the patch is never held twice.
  if (!patch->Reserve(kDFXHeaderSize + static_cast<size_t>(body)) ||
      !patch->Append(kDFXMagic, kDFXMagicSize) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(sourceLength)) ||
      !patch->AppendBigEndian32(index.SourceCrc()) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(resultLength)) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(control.Size())) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(diffLength)) ||
      !patch->AppendBigEndian32(static_cast<uint32_t>(extraLength)) ||
      !patch->Append(control.Data(), control.Size()) ||
      !patch->Resize(kDFXHeaderSize + static_cast<size_t>(body))) {
    patch->Clear();
    return kResultNoMemory;
  }
  uint8_t *diff = patch->Data() + kDFXHeaderSize + control.Size();
  encode_bytes(source, result, records, diff, diff + diffLength);
  return kResultOk;
}

int dfx_make_patch_with(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                        size_t resultLength, const DfxSettings &settings, ByteBuffer *patch) {
  patch->Clear();
  if (sourceLength > kDfxMaxFileLength || resultLength > kDfxMaxFileLength)
    return kResultBadData;
  DfxSourceIndex index;
  int rc = index.Build(source, sourceLength);
  if (rc != kResultOk)
    return rc;
  std::vector<DfxRecord> records;
  dfx_match(index, result, 0, static_cast<int64_t>(resultLength), settings, &records);
  dfx_merge_records(index, result, settings, &records);
  return dfx_encode_patch(index, result, resultLength, records, patch);
}

int dfx_make_patch(const uint8_t *source, size_t sourceLength, const uint8_t *result,
                   size_t resultLength, ByteBuffer *patch) {
  return dfx_make_patch_with(source, sourceLength, result, resultLength, kDfxSettings[0], patch);
}

bool dfx_patch_segments(const ByteBuffer &patch, std::vector<size_t> *segments) {
  segments->clear();
  if (patch.Size() < kDFXHeaderSize)
    return false;
  auto field = [&](size_t offset) { return size_t(get_be32(patch.Data() + offset)); };
  size_t control = kDFXHeaderSize + field(kDFXControlLengthOffset);
  size_t diff = field(kDFXDiffLengthOffset);
  size_t extra = field(kDFXExtraLengthOffset);
  if (control + diff + extra != patch.Size())
    return false;
  segments->push_back(control);
  for (size_t at = 0; at < diff; at += kDfxDiffPiece)
    segments->push_back(diff - at < kDfxDiffPiece ? diff - at : kDfxDiffPiece);
  segments->push_back(extra);
  return true;
}

int dfx_compress_patch(const ByteBuffer &patch, ByteBuffer *stored) {
  stored->Clear();
  std::vector<size_t> segments;
  if (!dfx_patch_segments(patch, &segments))
    return kResultBadData;
  return bz2_compress_segments_fitted(patch.Data(), segments.data(), segments.size(), nullptr,
                                      stored);
}
