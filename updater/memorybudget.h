// The memory that the threads of Prepare draw from together, so that what their results hold at
// once stays within a bound.
#ifndef PARVEK_UPDATER_MEMORYBUDGET_H
#define PARVEK_UPDATER_MEMORYBUDGET_H

#include <atomic>
#include <cstddef>

// Memory that threads draw from together: asked before a buffer grows, so that what they hold
// at once stays within a bound.
class MemoryGrant {
public:
  virtual ~MemoryGrant() {}
  // Takes size bytes. Gives false, taking nothing, when they are not to be had.
  virtual bool Reserve(size_t size) = 0;
  virtual void Release(size_t size) = 0;
};

// The memory that the results of Prepare may hold at once; beyond it, actions leave their work
// to Execute and stream it as they go. Shared by the threads of Prepare.
class MemoryBudget : public MemoryGrant {
public:
  explicit MemoryBudget(size_t limit) : mLimit(limit), mUsed(0) {}
  // Takes size bytes of the budget. Gives false, taking nothing, when they do not fit.
  bool Reserve(size_t size) override {
    size_t used = mUsed.load();
    do {
      if (size > mLimit || used > mLimit - size)
        return false;
    } while (!mUsed.compare_exchange_weak(used, used + size));
    return true;
  }
  void Release(size_t size) override { mUsed.fetch_sub(size); }
  size_t Limit() const { return mLimit; }

private:
  const size_t mLimit;
  std::atomic<size_t> mUsed;
};

// The memory budget of one update's Prepare: 256 MiB, or a quarter of physical memory if less.
size_t prepare_budget();

#endif
