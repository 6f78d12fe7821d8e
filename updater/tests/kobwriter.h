// Writes update archives for tests: well-formed ones, with items compressed through libbz2, and
// malformed ones, one fault at a time.
#ifndef PARVEK_UPDATER_TESTS_KOBWRITER_H
#define PARVEK_UPDATER_TESTS_KOBWRITER_H

#include <cstdint>
#include <string>
#include <vector>

// The bzip2 stream of data, made in one call of libbz2 (empty when that fails); blockSize 1 to 9
// counts 100000-byte blocks. The tools have their own compressor, bz2_compress.
std::string bz2_stream(const std::string &data, int blockSize = 9);

class KobWriter {
public:
  // Adds an item whose stored bytes are the bzip2 stream of content. Gives its position in the
  // index, for the Set... calls below.
  size_t AddItem(const std::string &name, uint32_t mode, const std::string &content);

  // Adds an item whose stored bytes are taken as they are (a damaged or cut stream, say).
  size_t AddRawItem(const std::string &name, uint32_t mode, const std::string &stored);

  // Faults, each changing one thing of the written file:
  void SetMagic(const std::string &magic) { mMagic = magic; }          // instead of "KOB1"
  void SetIndexOffset(uint32_t offset);                                // instead of the real one
  void SetIndexSize(uint32_t size);                                    // instead of the real one
  void SetIndexTrailer(const std::string &bytes) { mTrailer = bytes; } // stray bytes in the index
  void SetDataOffset(size_t item, uint32_t offset);                    // instead of the real one
  void SetDataLength(size_t item, uint32_t length);                    // instead of the real one
  void SetOmitLastNameTerminator(bool omit) { mOmitLastTerminator = omit; } // last name's zero

  // The whole archive: header, stored bytes of every item, then the index.
  std::string Bytes() const;

  // Writes Bytes() to path. Gives true on success.
  bool Write(const std::string &path) const;

private:
  struct Item {
    std::string name;
    uint32_t mode;
    std::string stored;
    bool overrideOffset = false;
    uint32_t offset = 0;
    bool overrideLength = false;
    uint32_t length = 0;
  };
  std::vector<Item> mItems;
  std::string mMagic = "KOB1";
  bool mOverrideIndexOffset = false;
  uint32_t mIndexOffset = 0;
  bool mOverrideIndexSize = false;
  uint32_t mIndexSize = 0;
  std::string mTrailer;
  bool mOmitLastTerminator = false;
};

#endif
