/*
 * Reads, writes and checks the list of a release's files. read_release_hashes unpacks the archive
 * item and hands its text to ReleaseHashes::Parse, which cuts it into lines, has parse_line check
 * each strictly, and indexes the results by path for Find. One unsound line refuses the whole
 * list. release_hash_line writes the form that parse_line reads, and ReleaseHasher computes the
 * hashes that release_file_matches compares with a line's.
 */
#include "releasehashes.h"

#include <cstdio>
#include <cstring>

#include "archivereader.h"
#include "common.h"

const char kHashesItem[] = "update.hashes";

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Upper-case digits give -1 too, so a hash has just one accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// A path that stays inside the root it is read against: relative, without empty, "." or ".."
// components, and without the bytes a line cannot hold.
const char *path_problem(const std::string &path) {
  if (path.empty())
    return "no path";
  if (path.find('\r') != std::string::npos || path.find('\0') != std::string::npos)
    return "a carriage return or zero byte in the path";
  if (path[0] == '/')
    return "an absolute path";
  size_t start = 0;
  for (;;) {
    // Each round checks one component. For "a/" the second round starts at the end of the string
    // and finds length 0, so a trailing slash is refused just as "a//b" is.
    size_t end = path.find('/', start);
    size_t length = (end == std::string::npos ? path.size() : end) - start;
    if (length == 0 || (length == 1 && path[start] == '.') ||
        (length == 2 && path[start] == '.' && path[start + 1] == '.'))
      return "an empty, \".\" or \"..\" component in the path";
    if (end == std::string::npos)
      return nullptr;
    start = end + 1;
  }
}

// Reads one line (without its line break) into file. Gives null, or what is wrong with it.
const char *parse_line(const char *line, size_t length, ReleaseFile *file) {
  // The hash: 64 lower-case hex digits and a blank.
  if (length < kReleaseHashSize * 2 + 1 || line[kReleaseHashSize * 2] != ' ')
    return "no hash of 64 hex digits and a blank";
  for (size_t i = 0; i < kReleaseHashSize; ++i) {
    int high = hex_value(line[2 * i]);
    int low = hex_value(line[2 * i + 1]);
    if (high < 0 || low < 0)
      return "no hash of 64 hex digits and a blank";
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    file->hash[i] = static_cast<unsigned char>(high << 4 | low);
  }
  size_t at = kReleaseHashSize * 2 + 1;
  // The size: decimal, no leading zero, at most 19 digits (below 2^63), and a blank.
  size_t digits = 0;
  uint64_t size = 0;
  while (at + digits < length && line[at + digits] >= '0' && line[at + digits] <= '9') {
    if (++digits > 19)
      return "a size of more than 19 digits";
    size = size * 10 + uint64_t(line[at + digits - 1] - '0');
  }
  // The bound is tested before the byte is read, since a line may end right after its digits.
  if (digits == 0 || at + digits >= length || line[at + digits] != ' ')
    return "no decimal size and a blank after the hash";
  // A lone "0" is the size of an empty file and passes; "007" does not.
  if (digits > 1 && line[at] == '0')
    return "a size with a leading zero";
  file->size = size;
  at += digits + 1;
  // The mode: four octal digits and a blank.
  if (length < at + 5 || line[at + 4] != ' ')
    return "no mode of four octal digits and a blank after the size";
  unsigned int mode = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = line[at + i];
    if (c < '0' || c > '7')
      return "no mode of four octal digits and a blank after the size";
    // "0755" runs through 0, 7, 61 and 493.
    mode = mode << 3 | unsigned(c - '0');
  }
  file->mode = mode;
  at += 5;
  // The path is all that remains, so it may contain blanks.
  file->path.assign(line + at, length - at);
  return path_problem(file->path);
}

} // namespace

// Both containers are filled together and emptied together on failure, so a refused text leaves no
// files behind, not even those of its sound lines.
int ReleaseHashes::Parse(const char *text, size_t length, size_t *badLine, std::string *why) {
  mFiles.clear();
  mByPath.clear();
  size_t number = 0;
  for (size_t at = 0; at < length;) {
    // Comment lines are counted too, so that badLine is the number an editor shows.
    ++number;
    const char *end = static_cast<const char *>(memchr(text + at, '\n', length - at));
    size_t lineLength = end ? size_t(end - (text + at)) : length - at;
    const char *line = text + at;
    at += lineLength + 1;
    // A comment without a line break is not skipped: it falls through to the refusal below, as any
    // unfinished last line does.
    if (end && lineLength > 0 && line[0] == '#')
      continue;
    ReleaseFile file;
    // The order matters: parse_line sees only complete lines that are not empty. What it has
    // filled in before finding a problem is dropped with file.
    const char *problem = !end              ? "the last line has no line break"
                          : lineLength == 0 ? "an empty line"
                                            : parse_line(line, lineLength, &file);
    if (!problem && mByPath.count(file.path) != 0)
      problem = "a path named by an earlier line";
    if (problem) {
      *badLine = number;
      *why = problem;
      mFiles.clear();
      mByPath.clear();
      return kResultBadData;
    }
    // Must come before push_back: the current size is the index the file is about to get, and its
    // path is moved away by the next line.
    mByPath.emplace(file.path, mFiles.size());
    mFiles.push_back(std::move(file));
  }
  return kResultOk;
}

// The pointer leads into mFiles, so it holds only until the next Parse or the end of this object.
const ReleaseFile *ReleaseHashes::Find(const char *path) const {
  auto found = mByPath.find(path);
  return found == mByPath.end() ? nullptr : &mFiles[found->second];
}

int read_release_hashes(ArchiveReader *reader, ReleaseHashes *hashes, bool *present,
                        std::string *why) {
  *present = false;
  KobFile *file = reader->File();
  KobItem *item = file ? kob_find_item(file, kHashesItem) : nullptr;
  // An archive without the item, or a reader without a file, is no error: the result is 0, present
  // stays false and hashes is left as it was.
  if (!item)
    return kResultOk;
  *present = true;
  HeldBuffer text;
  int rc = reader->ExtractItemToMemory(item, &text, kMaxHashesItemSize);
  if (rc != kResultOk) {
    *why = std::string(kHashesItem) + ": " +
           (rc == kResultCannotRead ? "cannot be read"
            : rc == kResultNoMemory ? "too large, or out of memory"
                                    : "does not decompress") +
           " (result " + std::to_string(rc) + ")";
    return rc;
  }
  size_t badLine = 0;
  std::string problem;
  // Parse copies what it keeps, so the buffer can be freed on return.
  rc = hashes->Parse(reinterpret_cast<const char *>(text.Data()), text.Size(), &badLine, &problem);
  if (rc != kResultOk)
    *why = std::string(kHashesItem) + ": line " + std::to_string(badLine) + ": " + problem;
  return rc;
}

std::string release_hash_line(const ReleaseFile &file) {
  std::string line;
  line.reserve(kReleaseHashSize * 2 + 32 + file.path.size());
  for (unsigned char byte : file.hash) {
    line += kHexDigits[byte >> 4];
    line += kHexDigits[byte & 15];
  }
  // Room enough: three blanks, at most 20 digits of size, four of mode and the ending zero make
  // 28.
  char fields[40];
  // The mask keeps the mode to the four digits that parse_line demands; 0644 is written with its
  // leading zero.
  snprintf(fields, sizeof(fields), " %llu %04o ", static_cast<unsigned long long>(file.size),
           file.mode & 07777);
  line += fields;
  line += file.path;
  line += '\n';
  return line;
}

ReleaseHasher::ReleaseHasher() {
  // The library picks its fastest code for this machine once it is initialised, here once per
  // process; without that the hash is the same, only slower, so a failure changes nothing.
  static const bool sInitialised = sodium_init() >= 0;
  (void)sInitialised;
  // A null key of length 0 selects the plain, unkeyed hash. The length given here must be the one
  // given to Final, as BLAKE2b mixes it into the result.
  crypto_generichash_init(&mState, nullptr, 0, kReleaseHashSize);
}

// How the bytes are split into pieces does not change the hash.
void ReleaseHasher::Update(const unsigned char *data, size_t length) {
  crypto_generichash_update(&mState, data, length);
  mLength += length;
}

// Ends the hash: call it once, after the last Update.
void ReleaseHasher::Final(unsigned char hash[kReleaseHashSize]) {
  crypto_generichash_final(&mState, hash, kReleaseHashSize);
}

void release_hash(const unsigned char *data, size_t length, unsigned char hash[kReleaseHashSize]) {
  ReleaseHasher hasher;
  hasher.Update(data, length);
  hasher.Final(hash);
}

// The size is compared first, which spares hashing data that cannot match. The mode is not looked
// at, so a caller that cares about it must compare it separately.
bool release_file_matches(const ReleaseFile &file, const unsigned char *data, size_t length) {
  if (file.size != length)
    return false;
  unsigned char hash[kReleaseHashSize];
  release_hash(data, length, hash);
  return memcmp(hash, file.hash, kReleaseHashSize) == 0;
}
