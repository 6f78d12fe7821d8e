#include "memorybudget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {
// Whether the calling thread is inside a piece of work of a budget.
thread_local bool tWorking = false;
} // namespace

bool MemoryBudget::Reserve(size_t size) {
  const size_t share = mLimit - mSpare;
  if (size > share)
    return false;
  std::unique_lock<std::mutex> hold(mLock);
  for (;;) {
    if (mUsed <= share - size) {
      mUsed += size;
      if (mUsed + mSpareUsed > mHigh)
        mHigh = mUsed + mSpareUsed;
      return true;
    }
    int others = mWorking - mWaiting - (tWorking ? 1 : 0);
    if (others <= 0)
      return false;
    mWaiting++;
    mChanged.wait(hold);
    mWaiting--;
  }
}

void MemoryBudget::Release(size_t size) {
  if (size == 0)
    return;
  std::lock_guard<std::mutex> hold(mLock);
  mUsed -= size;
  mChanged.notify_all();
}

bool MemoryBudget::TakeSpare(size_t size) {
  if (size > mSpare)
    return false;
  mSpareHolder.lock();
  std::lock_guard<std::mutex> hold(mLock);
  mSpareUsed = size;
  if (mUsed + mSpareUsed > mHigh)
    mHigh = mUsed + mSpareUsed;
  return true;
}

void MemoryBudget::GiveSpare() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mSpareUsed = 0;
  }
  mSpareHolder.unlock();
}

BudgetRoom::BudgetRoom(MemoryBudget *budget, size_t size)
    : mBudget(budget), mReserved(0), mSpare(false), mHeld(true) {
  if (!budget)
    return;
  if (budget->Reserve(size)) {
    mReserved = size;
    return;
  }
  // The spare room takes any size up to all of it.
  mSpare = budget->TakeSpare(size < budget->Spare() ? size : budget->Spare());
  mHeld = size <= budget->Spare();
}

BudgetRoom::~BudgetRoom() {
  if (mReserved)
    mBudget->Release(mReserved);
  if (mSpare)
    mBudget->GiveSpare();
}

size_t MemoryBudget::HighWater() {
  std::lock_guard<std::mutex> hold(mLock);
  return mHigh;
}

int MemoryBudget::Waiting() {
  std::lock_guard<std::mutex> hold(mLock);
  return mWaiting;
}

void MemoryBudget::BeginWork() {
  std::lock_guard<std::mutex> hold(mLock);
  mWorking++;
  tWorking = true;
}

void MemoryBudget::EndWork() {
  std::lock_guard<std::mutex> hold(mLock);
  mWorking--;
  tWorking = false;
  mChanged.notify_all();
}

bool HeldBuffer::Grow(size_t capacity, MemoryGrant *grant) {
  if (capacity <= mCapacity)
    return true;
  if (!mData)
    mGrant = grant;
  size_t more = capacity - mCapacity;
  if (mGrant && !mGrant->Reserve(more))
    return false;
  // Large blocks are moved by remapping their pages, not copied.
  unsigned char *grown = static_cast<unsigned char *>(realloc(mData, capacity));
  if (!grown) {
    if (mGrant)
      mGrant->Release(more);
    return false;
  }
  mData = grown;
  mCapacity = capacity;
  return true;
}

void HeldBuffer::Trim() {
  if (!mData || mSize == mCapacity)
    return;
  // One byte at least, so that an empty buffer stays a buffer and not realloc's null.
  size_t keep = mSize ? mSize : 1;
  unsigned char *trimmed = static_cast<unsigned char *>(realloc(mData, keep));
  if (!trimmed)
    return; // still held, still counted
  mData = trimmed;
  if (mGrant)
    mGrant->Release(mCapacity - keep);
  mCapacity = keep;
}

void HeldBuffer::Clear() {
  free(mData);
  if (mGrant)
    mGrant->Release(mCapacity);
  mData = nullptr;
  mSize = 0;
  mCapacity = 0;
  mGrant = nullptr;
}

namespace {

// The first line of path, without its line end, into *out. Gives false when it cannot be read.
bool read_line(const std::string &path, std::string *out) {
  FILE *fp = fopen(path.c_str(), "re");
  if (!fp)
    return false;
  char line[4096];
  bool got = fgets(line, sizeof(line), fp) != nullptr;
  fclose(fp);
  if (!got)
    return false;
  line[strcspn(line, "\n")] = '\0';
  *out = line;
  return true;
}

// A limit file's number; 0 for "max", a value that is no number, or none.
uint64_t read_limit(const std::string &path) {
  std::string text;
  if (!read_line(path, &text) || text.empty() || text[0] < '0' || text[0] > '9')
    return 0;
  char *end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  return *end == '\0' ? static_cast<uint64_t>(value) : 0;
}

// The smallest limit of the group dir (under base) and the groups above it; 0 for none.
uint64_t lowest_limit(const std::string &base, std::string dir, const char *file) {
  uint64_t lowest = 0;
  for (;;) {
    uint64_t limit = read_limit(base + dir + "/" + file);
    if (limit != 0 && (lowest == 0 || limit < lowest))
      lowest = limit;
    size_t slash = dir.rfind('/');
    if (dir.empty() || slash == std::string::npos)
      return lowest;
    dir.erase(slash);
  }
}

} // namespace

uint64_t cgroup_memory_limit(const char *selfCgroup, const char *root) {
  FILE *fp = fopen(selfCgroup, "re");
  if (!fp)
    return 0;
  // Lines are "id:controllers:path"; v2's is "0::path", v1's memory line names "memory".
  std::string v2, v1;
  bool haveV2 = false, haveV1 = false;
  char line[4096];
  while (fgets(line, sizeof(line), fp)) {
    line[strcspn(line, "\n")] = '\0';
    char *first = strchr(line, ':');
    char *second = first ? strchr(first + 1, ':') : nullptr;
    if (!second || second[1] != '/')
      continue;
    std::string controllers(first + 1, second);
    std::string path(second + 1);
    if (path == "/")
      path.clear();
    if (controllers.empty() && strncmp(line, "0:", 2) == 0) {
      v2 = path;
      haveV2 = true;
    }
    for (size_t at = 0; at <= controllers.size();) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string::npos)
        comma = controllers.size();
      if (controllers.compare(at, comma - at, "memory") == 0) {
        v1 = path;
        haveV1 = true;
      }
      at = comma + 1;
    }
  }
  fclose(fp);
  std::string base(root);
  if (haveV2) {
    uint64_t limit = lowest_limit(base, v2, "memory.max");
    if (limit != 0)
      return limit;
  }
  if (haveV1) {
    uint64_t limit = lowest_limit(base + "/memory", v1, "memory.limit_in_bytes");
    // v1 tells "no limit" as a huge number near the largest page-aligned 64-bit value.
    if (limit != 0 && limit < (uint64_t(1) << 62))
      return limit;
  }
  return 0;
}

void return_large_blocks() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

size_t prepare_budget() {
  const size_t kBudget = size_t(256) << 20;
  uint64_t memory = 0;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  uint64_t group = cgroup_memory_limit("/proc/self/cgroup", "/sys/fs/cgroup");
  if (group != 0 && (memory == 0 || group < memory))
    memory = group;
  if (memory == 0)
    return kBudget;
  uint64_t quarter = memory / 4;
  return quarter < kBudget ? static_cast<size_t>(quarter) : kBudget;
}
