// The release's own hashes: the archive item "update.hashes", a line per regular file of the
// release tree with its BLAKE2b-256, size, mode and path (docs/hashes.md). mkupdate writes it,
// the updater checks every file it writes against it, and kobtool checks an installation.
#ifndef PARVEK_UPDATER_RELEASEHASHES_H
#define PARVEK_UPDATER_RELEASEHASHES_H

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The item's name; no manifest line names it.
extern const char kHashesItem[];

constexpr size_t kReleaseHashSize = 32; // BLAKE2b-256
// The largest item the readers take: a line is at most about 1100 bytes, so this holds far
// more files than a release has.
constexpr size_t kMaxHashesItemSize = size_t(256) << 20;

struct ReleaseFile {
  unsigned char hash[kReleaseHashSize];
  uint64_t size;
  unsigned int mode; // the permission word of the release's file, st_mode & 07777
  std::string path;  // relative to the release's root, as a manifest line names it
};

// The lines of one "update.hashes".
class ReleaseHashes {
public:
  // Reads the item's text, replacing what was read before. Gives 0, or 8 with *badLine the
  // number (from 1) of the first line that is not sound and *why saying what is wrong with it.
  int Parse(const char *text, size_t length, size_t *badLine, std::string *why);
  // The line of path, or null when the release has no file there.
  const ReleaseFile *Find(const char *path) const;
  // Every line, in the item's order.
  const std::vector<ReleaseFile> &Files() const { return mFiles; }

private:
  std::vector<ReleaseFile> mFiles;
  std::unordered_map<std::string, size_t> mByPath; // index into mFiles
};

class ArchiveReader;

// Reads the item of the archive open in reader (from any thread, as the reader allows). Gives
// 0, with *present telling whether the archive has the item; else 6 when its stored bytes
// cannot be read, 1 without memory or for an item over kMaxHashesItemSize, 8 when it does not
// decompress or a line is not sound; *why then says what went wrong ("update.hashes: line 3:
// ...").
int read_release_hashes(ArchiveReader *reader, ReleaseHashes *hashes, bool *present,
                        std::string *why);

// One line of the item, with its line break.
std::string release_hash_line(const ReleaseFile &file);

// BLAKE2b-256 over bytes that come in pieces.
class ReleaseHasher {
public:
  ReleaseHasher();
  void Update(const unsigned char *data, size_t length);
  void Final(unsigned char hash[kReleaseHashSize]);
  uint64_t Length() const { return mLength; }

private:
  crypto_generichash_state mState;
  uint64_t mLength = 0;
};

// BLAKE2b-256 of length bytes.
void release_hash(const unsigned char *data, size_t length, unsigned char hash[kReleaseHashSize]);

// Whether the bytes are those of file's line: its size and its hash.
bool release_file_matches(const ReleaseFile &file, const unsigned char *data, size_t length);

#endif
