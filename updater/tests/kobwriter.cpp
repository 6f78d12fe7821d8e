/*
 * Collects items in memory and lays them out as an archive only when Bytes() runs, so faults can
 * be set in any order once the item they name has been added. A fault replaces just the number
 * written; the data keeps its real place and the other numbers stay correct. Write() puts the same
 * bytes in a file.
 */
#include "kobwriter.h"

#include <bzlib.h>
#include <cstdio>

namespace {

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void put_be32(std::string *out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

} // namespace

std::string bz2_stream(const std::string &data, int blockSize) {
  // bzip2 output is at most 1% + 600 bytes larger than its input.
  std::vector<char> out(data.size() + data.size() / 100 + 601);
  // Holds the buffer's capacity going in and the stream's length coming out.
  unsigned outLen = static_cast<unsigned>(out.size());
  int rv = BZ2_bzBuffToBuffCompress(out.data(), &outLen, const_cast<char *>(data.data()),
                                    static_cast<unsigned>(data.size()), blockSize, 0, 0);
  if (rv != BZ_OK)
    return std::string();
  return std::string(out.data(), outLen);
}

size_t KobWriter::AddItem(const std::string &name, uint32_t mode, const std::string &content) {
  return AddRawItem(name, mode, bz2_stream(content));
}

size_t KobWriter::AddRawItem(const std::string &name, uint32_t mode, const std::string &stored) {
  Item item;
  item.name = name;
  item.mode = mode;
  item.stored = stored;
  mItems.push_back(item);
  return mItems.size() - 1;
}

void KobWriter::SetIndexOffset(uint32_t offset) {
  mOverrideIndexOffset = true;
  mIndexOffset = offset;
}

void KobWriter::SetIndexSize(uint32_t size) {
  mOverrideIndexSize = true;
  mIndexSize = size;
}

void KobWriter::SetDataOffset(size_t item, uint32_t offset) {
  // at() throws for a position that no add call returned.
  mItems.at(item).overrideOffset = true;
  mItems.at(item).offset = offset;
}

void KobWriter::SetDataLength(size_t item, uint32_t length) {
  mItems.at(item).overrideLength = true;
  mItems.at(item).length = length;
}

std::string KobWriter::Bytes() const {
  std::string data;
  std::string index;
  const uint32_t headerSize = static_cast<uint32_t>(mMagic.size()) + 4;
  for (size_t i = 0; i < mItems.size(); i++) {
    const Item &item = mItems[i];
    // Counted from the start of the file: with a four-byte magic, stored sizes 10 and 5 give
    // offsets 8 and 18, and the index starts at 23.
    uint32_t offset = headerSize + static_cast<uint32_t>(data.size());
    data += item.stored;
    put_be32(&index, item.overrideOffset ? item.offset : offset);
    put_be32(&index, item.overrideLength ? item.length : static_cast<uint32_t>(item.stored.size()));
    put_be32(&index, item.mode);
    index += item.name;
    if (!(mOmitLastTerminator && i + 1 == mItems.size()))
      index.push_back('\0');
  }
  index += mTrailer;

  std::string out = mMagic;
  uint32_t indexOffset = headerSize + static_cast<uint32_t>(data.size());
  put_be32(&out, mOverrideIndexOffset ? mIndexOffset : indexOffset);
  out += data;
  // Counts the trailer too, but not these four bytes, which the index offset points at.
  put_be32(&out, mOverrideIndexSize ? mIndexSize : static_cast<uint32_t>(index.size()));
  out += index;
  return out;
}

bool KobWriter::Write(const std::string &path) const {
  std::string bytes = Bytes();
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp)
    return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  if (fclose(fp) != 0)
    ok = false;
  return ok;
}
