#include "kob_read.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

bool read_exact(FILE *fp, void *buf, size_t len) { return fread(buf, 1, len, fp) == len; }

void free_items(KobFile *file) {
  for (unsigned b = 0; b < kKobBucketCount; b++) {
    KobItem *item = file->buckets[b];
    while (item) {
      KobItem *next = item->next;
      free(item);
      item = next;
    }
    file->buckets[b] = nullptr;
  }
}

// Decodes the entries of the index block into file's buckets. Gives false for an index that
// ends in stray bytes or in a name without its zero byte; no byte beyond the block is read.
bool decode_index(KobFile *file, const unsigned char *block, size_t size) {
  KobItem *tails[kKobBucketCount] = {};
  size_t pos = 0;
  while (pos != size) {
    size_t left = size - pos;
    if (left < kKobEntryMinDecode)
      return false;
    const unsigned char *entry = block + pos;
    const unsigned char *name = entry + kKobEntryFixedSize;
    const void *end = memchr(name, 0, left - kKobEntryFixedSize);
    // A final name that runs to the end of the block is refused: the index is damaged.
    if (!end)
      return false;
    size_t nameLen = static_cast<size_t>(static_cast<const unsigned char *>(end) - name);
    KobItem *item = static_cast<KobItem *>(malloc(sizeof(KobItem) + nameLen + 1));
    if (!item)
      return false;
    item->next = nullptr;
    item->dataOffset = get_be32(entry + kKobEntryDataOffsetField);
    item->dataLength = get_be32(entry + kKobEntryDataLengthField);
    item->mode = get_be32(entry + kKobEntryModeField);
    memcpy(item->name, name, nameLen + 1);
    unsigned b = kob_hash_name(item->name);
    if (tails[b])
      tails[b]->next = item;
    else
      file->buckets[b] = item;
    tails[b] = item;
    pos += kKobEntryFixedSize + nameLen + 1;
  }
  return true;
}

// Reads header and index of the open archive into file. Gives false on any failure.
bool read_index(KobFile *file) {
  unsigned char header[kKobHeaderSize];
  if (file->fileSize < kKobHeaderSize || !read_exact(file->stream, header, sizeof(header)))
    return false;
  if (memcmp(header + kKobMagicOffset, kKobMagic, kKobMagicSize) != 0)
    return false;
  uint32_t indexOffset = get_be32(header + kKobIndexOffsetField);
  if (indexOffset > kKobMaxPosition ||
      !region_fits(indexOffset, kKobIndexSizeField, file->fileSize))
    return false;
  if (fseek(file->stream, static_cast<long>(indexOffset), SEEK_SET) != 0)
    return false;
  unsigned char sizeField[kKobIndexSizeField];
  if (!read_exact(file->stream, sizeField, sizeof(sizeField)))
    return false;
  // Caveat: the index size comes from the file; it must fit what follows before any
  // allocation, so a hostile archive cannot ask for gigabytes.
  uint32_t unsafeIndexSize = get_be32(sizeField);
  if (!region_fits(uint64_t(indexOffset) + kKobIndexSizeField, unsafeIndexSize, file->fileSize))
    return false;
  size_t indexSize = unsafeIndexSize;
  if (indexSize == 0)
    return true;
  unsigned char *block = static_cast<unsigned char *>(malloc(indexSize));
  if (!block)
    return false;
  bool ok = read_exact(file->stream, block, indexSize) && decode_index(file, block, indexSize);
  free(block);
  return ok;
}

} // namespace

unsigned kob_hash_name(const char *name) {
  unsigned h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    h = (h * 37 + *p) & 0xffu;
  return h % kKobBucketCount;
}

KobFile *kob_open(const char *path) {
  FILE *fp = fopen(path, "rb");
  if (!fp)
    return nullptr;
  KobFile *file = static_cast<KobFile *>(calloc(1, sizeof(KobFile)));
  if (!file) {
    fclose(fp);
    return nullptr;
  }
  file->stream = fp;
  // Every position in the file is checked against this size before it is used.
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
    kob_close(file);
    return nullptr;
  }
  file->fileSize = static_cast<uint64_t>(st.st_size);
  if (!read_index(file)) {
    kob_close(file);
    return nullptr;
  }
  return file;
}

void kob_close(KobFile *file) {
  if (!file)
    return;
  if (file->stream)
    fclose(file->stream);
  free_items(file);
  free(file);
}

KobItem *kob_find_item(KobFile *file, const char *name) {
  for (KobItem *item = file->buckets[kob_hash_name(name)]; item; item = item->next) {
    if (strcmp(item->name, name) == 0)
      return item;
  }
  return nullptr;
}

int kob_enum_items(KobFile *file, KobItemCallback callback, void *closure) {
  for (unsigned b = 0; b < kKobBucketCount; b++) {
    for (KobItem *item = file->buckets[b]; item; item = item->next) {
      int rv = callback(file, item, closure);
      if (rv != 0)
        return rv;
    }
  }
  return 0;
}

int kob_read(KobFile *file, KobItem *item, uint32_t offset, char *buf, uint32_t size) {
  if (offset == item->dataLength)
    return 0;
  if (offset > item->dataLength)
    return -1;
  // Caveat: the item's position and length come from the index and are checked only here,
  // where they are used: they must lie within the archive and below 2^31.
  if (item->dataOffset > kKobMaxPosition || item->dataLength > kKobMaxPosition ||
      !region_fits(item->dataOffset, item->dataLength, file->fileSize))
    return -1;
  if (fseek(file->stream, static_cast<long>(item->dataOffset) + static_cast<long>(offset),
            SEEK_SET) != 0)
    return -1;
  uint32_t want = item->dataLength - offset;
  if (want > size)
    want = size;
  if (want > INT_MAX)
    want = INT_MAX;
  return static_cast<int>(fread(buf, 1, want, file->stream));
}
