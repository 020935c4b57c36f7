/*
 * Runs a function on a detached thread with a chosen stack size; nobody can join it, so its body
 * must see to its own end.
 */
#include <pthread.h>

#include <memory>

#include "os/thread.h"

namespace os {
namespace {

void* Trampoline(void* arg) {
  // The new thread owns the function from here and frees it when the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

util::Result<void> StartNewDetachedThread(std::function<void()> body, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return util::Fail(util::Error::FromSystem(e));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackSize);
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t tid;
  const int e = pthread_create(&tid, &attr, Trampoline, arg.get());
  pthread_attr_destroy(&attr);
  if (e != 0) return util::Fail(util::Error::FromSystem(e));
  // Given up only after a successful start; on failure `arg` still frees the function.
  arg.release();
  return {};
}

}  // namespace os
