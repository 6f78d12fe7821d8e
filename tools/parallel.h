// Work spread over threads whose results are taken up in order, so that what is written from
// them does not depend on which thread finished first.
#ifndef PARVEK_TOOLS_PARALLEL_H
#define PARVEK_TOOLS_PARALLEL_H

#include <cstddef>
#include <functional>

// Calls produce(i) for every i in [0, count) on `threads` worker threads, and consume(i) on the
// calling thread in the order of i, each once its produce(i) has returned. At most `window`
// produced items wait to be consumed, which bounds the memory their results hold. When consume
// gives false, no further items are started or consumed, and the function gives false after the
// workers have stopped; otherwise it gives true.
bool run_ordered(size_t count, unsigned threads, size_t window,
                 const std::function<void(size_t)> &produce,
                 const std::function<bool(size_t)> &consume);

// The number of threads to use by default: one per core.
unsigned default_thread_count();

#endif
