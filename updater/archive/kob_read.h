// Reader of update archives ("KOB1"): open, index lookup and reads of an item's stored bytes.
// The layout is in kob_format.h.
#ifndef PARVEK_UPDATER_KOB_READ_H
#define PARVEK_UPDATER_KOB_READ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kob_format.h"

constexpr unsigned kKobBucketCount = 256;

// One index entry, allocated as one block together with its name.
struct KobItem {
  KobItem *next; // next item of the same bucket, in index order; null at the end
  uint32_t dataOffset;
  uint32_t dataLength;
  uint32_t mode;
  char name[]; // zero-terminated copy of the entry's name
};

// One open archive; owns its stream and every item.
struct KobFile {
  FILE *stream;                      // the archive opened "rb"
  uint64_t fileSize;                 // size of the archive when it was opened
  KobItem *buckets[kKobBucketCount]; // chains by kob_hash_name, in index order
};

typedef int (*KobItemCallback)(KobFile *file, KobItem *item, void *closure);

// Opens the archive at path and reads its whole index. Gives null on any failure (missing
// file, wrong magic, an index outside the file, a damaged entry, no memory); nothing of a
// failed open is kept.
KobFile *kob_open(const char *path);

// Closes the stream and frees every item and the record. A null file is ignored.
void kob_close(KobFile *file);

// The first item of the index whose name equals name byte for byte, or null.
KobItem *kob_find_item(KobFile *file, const char *name);

// Calls callback for every item, buckets 0 to 255, each chain from its head. Stops at the first
// non-zero return and gives it; gives 0 after the last item.
int kob_enum_items(KobFile *file, KobItemCallback callback, void *closure);

// Reads up to size of the item's stored bytes from offset on. Gives the count read (0 at the
// end of the stored bytes; fewer than asked on an I/O error or an early end of file), or -1
// when offset lies beyond the data length, the item's bytes do not lie within the archive, or
// the seek fails.
int kob_read(KobFile *file, KobItem *item, uint32_t offset, char *buf, uint32_t size);

// h = h * 37 + byte over the name's bytes, modulo the bucket count.
unsigned kob_hash_name(const char *name);

#endif
