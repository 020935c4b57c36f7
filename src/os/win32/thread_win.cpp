/*
 * Runs a function on a new thread that nobody joins, passing it through the heap because the
 * caller may return first.
 */
#include <windows.h>
#include <process.h>

#include <memory>

#include "os/thread.h"

namespace os {
namespace {

unsigned __stdcall Trampoline(void* arg) {
  // Takes ownership, so the function object is destroyed when the thread ends.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

util::Result<void> StartNewDetachedThread(std::function<void()> body, std::size_t stackSize) {
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), Trampoline, arg.get(),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) return util::Fail(util::Error::FromLastSystemError());
  // Only a started thread owns the object; on the failure path above, arg still frees it.
  arg.release();
  CloseHandle(reinterpret_cast<HANDLE>(h));
  return {};
}

}  // namespace os
