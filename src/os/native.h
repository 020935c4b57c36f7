// Native handle types, the one place where they differ by platform.
#pragma once

#include <cstdint>

namespace os {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
using NativeHandle = void*;           // HANDLE
#else
using NativeSocket = int;  // file descriptor
using NativeHandle = int;  // file descriptor
#endif

}  // namespace os
