// Detached threads with a chosen stack size: the server starts one per
// request, and many run at once, so their stacks are kept small.
#pragma once

#include <cstddef>
#include <functional>

#include "util/error.h"

namespace os {

inline constexpr std::size_t kSmallStack = 256 * 1024;

// Starts `body` on a new detached thread whose stack reserves `stackSize`
// bytes.
util::Result<void> StartDetachedThread(std::function<void()> body, std::size_t stackSize = kSmallStack);

}  // namespace os
