// Detached threads with a chosen stack size. The server runs every request
// and every program's watcher on one, and many run at once, so their stacks
// are kept small; and a thread that has finished its body waits a while for
// the next one, because starting a thread costs far more than handing one a
// body (on a virtual machine, about 100 us against 10 us).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "util/error.h"

namespace os {

inline constexpr std::size_t kSmallStack = 256 * 1024;

// Starts `body` on a new detached thread whose stack reserves `stackSize`
// bytes.
util::Result<void> StartNewDetachedThread(std::function<void()> body, std::size_t stackSize);

// Detached threads that are kept once their body has returned: a body runs
// on a thread that waits for one when there is such a thread, otherwise on
// a new one. A thread that has waited `idleTime` for a body ends, and no
// more than `maxIdle` wait at once; beyond the first `keptLong` that wait,
// a thread waits `spareTime` only, so that after a burst most of them end
// soon and what each holds goes with it (its stack, and the C library's
// cache of freed blocks of its own, which the heap cannot give back while
// the thread lives). Nothing of a body is left for the next: the threads
// carry no state of their own between bodies.
class ReusedThreads {
 public:
  ReusedThreads(std::size_t stackSize, std::chrono::milliseconds idleTime, std::size_t maxIdle)
      : ReusedThreads(stackSize, idleTime, maxIdle, maxIdle, idleTime) {}
  ReusedThreads(std::size_t stackSize, std::chrono::milliseconds idleTime, std::size_t maxIdle, std::size_t keptLong,
                std::chrono::milliseconds spareTime);
  // Waiting threads end at once; running bodies run to their end.
  ~ReusedThreads();
  ReusedThreads(const ReusedThreads&) = delete;
  ReusedThreads& operator=(const ReusedThreads&) = delete;

  // Who makes a thread for a body when none waits: the caller, before
  // Start returns (which then fails when it cannot), or the pool's maker
  // thread, so that the caller never waits for a thread to be made (which
  // maps a stack under the process's address space lock and takes the C
  // library's lock of thread stacks, both shared with every thread that
  // ends). A thread the maker cannot make is tried again a moment later;
  // the body waits meanwhile, and a thread that finishes its body takes it.
  enum class Making { kHere, kByMaker };
  util::Result<void> Start(std::function<void()> body, Making making = Making::kHere);
  // How many threads wait for a body.
  std::size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `body` on a detached thread whose stack reserves `stackSize` bytes:
// with the small stack, one of the process's reused threads (16 at most
// wait for a body: 2 of them for 10 s, the others for 250 ms), otherwise a
// new one. A child made by fork starts new ones.
util::Result<void> StartDetachedThread(std::function<void()> body, std::size_t stackSize = kSmallStack);

// The same with the small stack, for a caller that must not wait for a
// thread to be made (the server's connection loop): the body goes to a
// reused thread that waits, or to one the pool's maker makes for it.
util::Result<void> HandToThread(std::function<void()> body);

}  // namespace os
