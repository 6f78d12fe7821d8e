// What one update may carry: the limits the updater applies, in one table that mkupdate keeps to
// as well, so that it never makes an update this updater cannot apply.
#ifndef PARVEK_UPDATER_UPDATELIMITS_H
#define PARVEK_UPDATER_UPDATELIMITS_H

#include "common.h"
#include "dfxformat.h"
#include "kob_format.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Every file an update changes or removes is first moved aside to its name with ".qor-backup"
// (statedir.h's kBackupSuffix) appended.
constexpr size_t kBackupSuffixLength = 11;

// The longest file name (last component) the file system takes.
constexpr size_t kMaxFileNameLength = NAME_MAX;

enum UpdateLimitId {
  kLimitStoredItem,  // the stored (compressed) bytes of one archive item
  kLimitPatchItem,   // a patch item decompressed: the patch code reads it from memory
  kLimitPatchedFile, // a file to be patched, and the file a patch makes
  kLimitPathLength,  // a target path with the backup suffix, in the 1024-byte path buffers
  kLimitNameLength,  // a changed or removed file's name with the backup suffix
  kLimitCount
};

struct UpdateLimit {
  UpdateLimitId id;
  uint64_t value; // the largest allowed, in bytes
  const char *what;
};

constexpr UpdateLimit kUpdateLimits[kLimitCount] = {
    {kLimitStoredItem, kKobMaxPosition, "the stored size of an archive item"},
    {kLimitPatchItem, uint64_t(1) << 30, "the size of a decompressed patch item"},
    {kLimitPatchedFile, kDfxMaxFileLength, "the size of a file patched"},
    {kLimitPathLength, kPathBufferSize - 1 - kBackupSuffixLength,
     "the length of a path (its backup name, with \".qor-backup\", must fit 1023 bytes)"},
    {kLimitNameLength, kMaxFileNameLength - kBackupSuffixLength,
     "the length of a file name that the update changes or removes (its backup name, with "
     "\".qor-backup\", must fit 255 bytes)"},
};

// The table is indexed by its ids.
static_assert(kUpdateLimits[kLimitNameLength].id == kLimitNameLength &&
                  kUpdateLimits[kLimitStoredItem].id == kLimitStoredItem,
              "the limits are in the order of their ids");

constexpr uint64_t update_limit(UpdateLimitId id) { return kUpdateLimits[id].value; }

// The largest patch item the updater decompresses (into memory, where the patch code reads
// it). A larger one fails with 1, as a patch whose blocks cannot be held.
constexpr uint64_t kMaxPatchItemSize = update_limit(kLimitPatchItem);

// The longest target path: its backup name must fit the path buffers.
constexpr size_t kMaxTargetPathLength = static_cast<size_t>(update_limit(kLimitPathLength));

// The longest name of a file that has to be backed up.
constexpr size_t kMaxBackedUpNameLength = static_cast<size_t>(update_limit(kLimitNameLength));

// The length of the last component of path.
inline size_t file_name_length(const char *path) {
  const char *slash = strrchr(path, '/');
  return strlen(slash ? slash + 1 : path);
}

#endif
