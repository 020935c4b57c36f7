#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "os/process.h"
#include "os/thread.h"

namespace os {
namespace {

// A thread's own stack: mapped for it, unmapped once it has been joined.
// glibc keeps the stacks of ended threads it mapped itself (up to 40 MiB of
// them, each with the pages its thread touched at its top), so a burst of
// threads would stay resident for good.
struct Stack {
  void* base = nullptr;
  std::size_t size = 0;
};

// Joins the threads that have ended and unmaps their stacks, on a thread of
// its own (with a stack of glibc's): a thread cannot unmap the stack it runs
// on, and its stack is free only once the kernel has let go of the thread,
// which the join waits for. Once threads have ended and none has for
// kQuiet, the heap gives its free pages back: an ended thread has returned
// the freed blocks it cached for itself (glibc's per-thread cache) to the
// heap, between blocks that stay, where the heap does not give them back
// by itself; a burst's threads end together, so this is once per burst.
class Joiner {
 public:
  static Joiner& Get() {
    static auto* const joiner = new Joiner();  // never destroyed: threads end while the process ends
    return *joiner;
  }

  // Started once; false when no thread could be made for it.
  bool Running() {
    std::lock_guard lock(mutex_);
    if (!started_) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_attr_setstacksize(&attr, kSmallStack);
      pthread_t tid;
      started_ = pthread_create(&tid, &attr, &Joiner::Run, this) == 0;
      pthread_attr_destroy(&attr);
    }
    return started_;
  }

  // Called by a thread as the last thing it does.
  void Ended(pthread_t tid, Stack stack) {
    {
      std::lock_guard lock(mutex_);
      ended_.push_back({tid, stack});
    }
    cv_.notify_one();
  }

 private:
  struct Ending {
    pthread_t tid;
    Stack stack;
  };

  static void* Run(void* self) {
    auto& joiner = *static_cast<Joiner*>(self);
    std::vector<Ending> batch;
    bool joined = false;  // since the heap last gave its pages back
    while (true) {
      {
        std::unique_lock lock(joiner.mutex_);
        const auto ended = [&] { return !joiner.ended_.empty(); };
        if (joined && !joiner.cv_.wait_for(lock, kQuiet, ended)) {
          joined = false;
          lock.unlock();
          TrimFreedMemory();
          continue;
        }
        joiner.cv_.wait(lock, ended);
        batch.swap(joiner.ended_);
      }
      joined = true;
      for (const Ending& e : batch) {
        pthread_join(e.tid, nullptr);
        ::munmap(e.stack.base, e.stack.size);
      }
      batch.clear();
    }
  }

  static constexpr std::chrono::milliseconds kQuiet{100};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Ending> ended_;
  bool started_ = false;
};

struct Start {
  std::function<void()> body;
  Stack stack;  // none: glibc's, and the thread is detached
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  start->body();
  const Stack stack = start->stack;
  start.reset();
  if (stack.base != nullptr) Joiner::Get().Ended(pthread_self(), stack);
  return nullptr;
}

// A stack of `size` bytes with a guard page below it; none when it cannot
// be mapped.
Stack MapStack(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  void* base = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return {};
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(base, size + page);
    return {};
  }
  return {base, size + page};
}

const pid_t owner = ::getpid();

}  // namespace

util::Result<void> StartNewDetachedThread(std::function<void()> body, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return util::Fail(util::Error::FromSystem(e));
  auto start = std::make_unique<Start>(Start{std::move(body), {}});
  // A child made by fork has no joiner: its threads have glibc's stacks.
  if (::getpid() == owner && Joiner::Get().Running()) start->stack = MapStack(stackSize);
  if (start->stack.base != nullptr) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    pthread_attr_setstack(&attr, static_cast<char*>(start->stack.base) + page, start->stack.size - page);
  } else {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize);
  }
  pthread_t tid;
  const int e = pthread_create(&tid, &attr, Trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (e != 0) {
    if (start->stack.base != nullptr) ::munmap(start->stack.base, start->stack.size);
    return util::Fail(util::Error::FromSystem(e));
  }
  start.release();
  return {};
}

}  // namespace os
