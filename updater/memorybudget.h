// The memory that the threads of Prepare draw from together, so that everything they hold at
// once (the stored bytes, the decompressed patches, the sources and the results) stays within a
// bound.
#ifndef PARVEK_UPDATER_MEMORYBUDGET_H
#define PARVEK_UPDATER_MEMORYBUDGET_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Memory that threads draw from together: asked before a buffer grows, so that what they hold
// at once stays within a bound.
class MemoryGrant {
public:
  virtual ~MemoryGrant() {}
  // Takes size bytes. Gives false, taking nothing, when they are not to be had.
  virtual bool Reserve(size_t size) = 0;
  virtual void Release(size_t size) = 0;
};

// The memory that Prepare may hold at once; beyond it, actions leave their work to Execute and
// stream it as they go. Shared by the threads of Prepare.
//
// A thread that runs a piece of work (between BeginWork and EndWork) and is refused waits while
// another piece of work is running and not waiting itself: that one gives memory back when it
// ends. When every other piece of work waits too, or none runs, the refusal stands, so that the
// threads can never all wait on each other; the refused work then gives back what it holds.
class MemoryBudget : public MemoryGrant {
public:
  explicit MemoryBudget(size_t limit)
      : mLimit(limit), mUsed(0), mHigh(0), mWorking(0), mWaiting(0) {}
  // Takes size bytes of the budget, waiting as told above. Gives false, taking nothing, when
  // they do not fit.
  bool Reserve(size_t size) override;
  void Release(size_t size) override;
  size_t Limit() const { return mLimit; }
  // The most that was taken at once.
  size_t HighWater();

  // The pieces of work waiting in Reserve.
  int Waiting();

  // Brackets one piece of work of the calling thread.
  void BeginWork();
  void EndWork();

private:
  const size_t mLimit;
  std::mutex mLock;
  std::condition_variable mChanged; // memory given back or work ended
  size_t mUsed;
  size_t mHigh;
  int mWorking; // pieces of work running
  int mWaiting; // of them, those waiting in Reserve
};

// Bytes in memory whose room is taken from a grant before it is allocated, and given back when
// it is freed or trimmed. The bytes are not zeroed: pages not written take no memory.
class HeldBuffer {
public:
  HeldBuffer() : mData(nullptr), mSize(0), mCapacity(0), mGrant(nullptr) {}
  ~HeldBuffer() { Clear(); }
  HeldBuffer(const HeldBuffer &) = delete;
  HeldBuffer &operator=(const HeldBuffer &) = delete;

  // Room for capacity bytes, the first Size() kept, what more it needs taken from grant first
  // (null: from none; the first call decides for the buffer's life until Clear). Gives false,
  // the buffer unchanged, when the grant refuses or there is no memory.
  bool Grow(size_t capacity, MemoryGrant *grant);
  // The bytes written so far; at most Capacity().
  void SetSize(size_t size) { mSize = size; }
  // Frees the room beyond Size() and gives it back.
  void Trim();
  // Frees everything and gives it back.
  void Clear();

  unsigned char *Data() const { return mData; }
  size_t Size() const { return mSize; }
  size_t Capacity() const { return mCapacity; }

private:
  unsigned char *mData;
  size_t mSize;
  size_t mCapacity; // all of it taken from mGrant, when there is one
  MemoryGrant *mGrant;
};

// Makes the C library give every block of 4 MiB or more back to the system when it is freed and
// move it without copying when it grows: a fixed mapping threshold instead of one that rises
// with the blocks freed, beyond which freed blocks would stay with the process, outside the
// budget. Smaller blocks (a decompressor's tables among them) are reused, not mapped anew.
void return_large_blocks();

// The memory budget of one update's Prepare: 256 MiB, or a quarter of the memory the process
// may use if less (physical memory, or the memory limit of its control group).
size_t prepare_budget();

// The memory limit of the process's control group (memory.max of its cgroup v2 group, else the
// v1 memory controller's memory.limit_in_bytes), read from the files under root (normally
// "/proc/self/cgroup" and "/sys/fs/cgroup"), also of the groups above it. Gives 0 when there is
// none.
uint64_t cgroup_memory_limit(const char *selfCgroup, const char *root);

#endif
