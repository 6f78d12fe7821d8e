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
//
// A spare room, part of the limit, is kept aside from what Reserve gives: work that must go on
// when memory is refused (a patch streamed, which still reads its header and checks its file in
// Prepare) takes it with TakeSpare, one thread at a time, so that what is held at once stays
// within the limit. In Execute, after Prepare, the results that Prepare holds stay within the
// rest (the steps that only write them may run at once: they only give memory back), and a
// patch streamed there runs alone, within the spare room.
class MemoryBudget : public MemoryGrant {
public:
  // spare (at most half of limit; more is cut to that) is kept aside as told above.
  explicit MemoryBudget(size_t limit, size_t spare = 0)
      : mLimit(limit), mSpare(spare < limit / 2 ? spare : limit / 2), mUsed(0), mHigh(0),
        mSpareUsed(0), mWorking(0), mWaiting(0) {}
  // Takes size bytes of the budget less its spare room, waiting as told above. Gives false,
  // taking nothing, when they do not fit.
  bool Reserve(size_t size) override;
  void Release(size_t size) override;
  // Takes size bytes of the spare room (at most all of it), waiting while another thread holds
  // it. Give it back with GiveSpare. Gives false, taking nothing, when size is more than the
  // spare room.
  bool TakeSpare(size_t size);
  void GiveSpare();
  // All of it, the spare room included.
  size_t Limit() const { return mLimit; }
  size_t Spare() const { return mSpare; }
  // The most that was taken at once, of the spare room too.
  size_t HighWater();

  // The pieces of work waiting in Reserve.
  int Waiting();

  // Brackets one piece of work of the calling thread.
  void BeginWork();
  void EndWork();

private:
  const size_t mLimit;
  const size_t mSpare;
  std::mutex mLock;
  std::condition_variable mChanged; // memory given back or work ended
  std::mutex mSpareHolder;          // held by the thread that has the spare room
  size_t mUsed;
  size_t mHigh;
  size_t mSpareUsed; // of the spare room, by its holder
  int mWorking;      // pieces of work running
  int mWaiting;      // of them, those waiting in Reserve
};

// The spare room of Prepare's budget: what one patch streamed beyond the budget works in at once
// (a bzip2 decompressor's 4 MiB, the streamed applier's 8 MiB of buffers, a 1 MiB piece of a
// file read out, and a control block of up to 3 MiB; a larger one runs beyond it by the rest).
constexpr size_t kStreamingRoom = size_t(16) << 20;

// What a streamed piece of work in Prepare holds while it runs, taken from a budget (null: from
// none) when it fits, else from the budget's spare room, and given back when this ends. Work
// larger than the spare room that the budget refuses holds the spare room and runs beyond it by
// the rest: Held() then says false.
class BudgetRoom {
public:
  BudgetRoom(MemoryBudget *budget, size_t size);
  ~BudgetRoom();
  BudgetRoom(const BudgetRoom &) = delete;
  BudgetRoom &operator=(const BudgetRoom &) = delete;
  bool Held() const { return mHeld; }

private:
  MemoryBudget *mBudget;
  size_t mReserved; // from the budget's Reserve
  bool mSpare;      // the spare room is held
  bool mHeld;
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
