#include "memorybudget.h"

#include <cstdint>
#include <unistd.h>

size_t prepare_budget() {
  const size_t kBudget = size_t(256) << 20;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0)
    return kBudget;
  uint64_t quarter = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4;
  return quarter < kBudget ? static_cast<size_t>(quarter) : kBudget;
}
