// The console modes of the pseudoconsole relay: pure rules over Windows'
// mode bits, tested on both builds.
#include "os/stream.h"

namespace os {

namespace {

// wincon.h's values.
constexpr std::uint32_t kProcessedInput = 0x0001;
constexpr std::uint32_t kLineInput = 0x0002;
constexpr std::uint32_t kEchoInput = 0x0004;
constexpr std::uint32_t kWindowInput = 0x0008;
constexpr std::uint32_t kMouseInput = 0x0010;
constexpr std::uint32_t kVirtualTerminalInput = 0x0200;
constexpr std::uint32_t kProcessedOutput = 0x0001;
constexpr std::uint32_t kVirtualTerminalProcessing = 0x0004;
constexpr std::uint32_t kDisableNewlineAutoReturn = 0x0008;

}  // namespace

std::uint32_t VirtualTerminalInputMode(std::uint32_t mode) {
  return (mode & ~(kProcessedInput | kLineInput | kEchoInput | kWindowInput | kMouseInput)) | kVirtualTerminalInput;
}

std::uint32_t VirtualTerminalOutputMode(std::uint32_t mode) {
  return mode | kProcessedOutput | kVirtualTerminalProcessing | kDisableNewlineAutoReturn;
}

}  // namespace os
