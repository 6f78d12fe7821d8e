#include "parallel.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

bool run_ordered(size_t count, unsigned threads, size_t window,
                 const std::function<void(size_t)> &produce,
                 const std::function<bool(size_t)> &consume) {
  if (threads == 0)
    threads = 1;
  if (window < threads)
    window = threads;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<char> done(count, 0);
  size_t next = 0;     // the next item to start
  size_t consumed = 0; // items before this one have been consumed
  bool stop = false;

  auto worker = [&]() {
    for (;;) {
      size_t item;
      {
        std::unique_lock<std::mutex> hold(lock);
        // Start an item only while the results waiting for the consumer stay within the window.
        changed.wait(hold, [&] { return stop || next >= count || next < consumed + window; });
        if (stop || next >= count)
          return;
        item = next++;
      }
      produce(item);
      {
        std::lock_guard<std::mutex> hold(lock);
        done[item] = 1;
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back(worker);

  bool ok = true;
  for (size_t item = 0; item < count; ++item) {
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return done[item] != 0; });
    }
    ok = consume(item);
    {
      std::lock_guard<std::mutex> hold(lock);
      consumed = item + 1;
      if (!ok)
        stop = true;
    }
    changed.notify_all();
    if (!ok)
      break;
  }
  for (std::thread &t : pool)
    t.join();
  return ok;
}

unsigned default_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
