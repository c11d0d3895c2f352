// Work spread over a few threads, the caller's among them: the archive
// writer checks, compresses and writes its entries so.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace m2lk {

// Runs work(i) for i in [0, count), on up to `threads` threads (the caller's
// among them), until work returns false; work(i, worker) is also told which
// thread runs it, from 0 (the caller's) to threads - 1, for the state each
// thread keeps. Memory exhausted on a helper thread stops the others and is
// thrown again on the caller's.
template <class F> void forEach(std::size_t count, unsigned threads, F work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false}, noMemory{false};
  auto loop = [&](unsigned worker) {
    try {
      for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
        bool goOn;
        if constexpr (std::is_invocable_v<F&, std::size_t, unsigned>)
          goOn = work(i, worker);
        else
          goOn = work(i);
        if (!goOn) stop.store(true);
      }
    } catch (const std::bad_alloc&) {
      noMemory.store(true);
      stop.store(true);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads && t < count; ++t) {
    try {
      helpers.emplace_back(loop, t);
    } catch (...) {
      break; // fewer threads: the work is the same
    }
  }
  loop(0);
  for (std::thread& t : helpers) t.join();
  if (noMemory.load()) throw std::bad_alloc();
}

} // namespace m2lk
