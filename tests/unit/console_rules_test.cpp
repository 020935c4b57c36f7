// The console modes of the pseudoconsole relay, over Windows' mode bits.
#include <gtest/gtest.h>

#include "os/stream.h"

namespace {

TEST(ConsoleRules, VirtualTerminalModes) {
  const struct {
    const char* name;
    std::uint32_t input, wantInput;    // console input modes
    std::uint32_t output, wantOutput;  // console output modes
  } cases[] = {
      // A console's defaults: processed, line and echo input with insert,
      // quick edit and extended flags; processed output wrapping at the end.
      {"the default modes", 0x01F7, 0x03E0, 0x0003, 0x000F},
      {"nothing set", 0x0000, 0x0200, 0x0000, 0x000D},
      // Window and mouse events would reach no program: ReadConsoleW drops them.
      {"window and mouse input cleared", 0x0018, 0x0200, 0x0002, 0x000F},
      {"VT already on", 0x0200, 0x0200, 0x0004, 0x000D},
      {"other bits kept", 0x8040, 0x8240, 0x8010, 0x801D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::VirtualTerminalInputMode(c.input), c.wantInput) << c.name;
    EXPECT_EQ(os::VirtualTerminalOutputMode(c.output), c.wantOutput) << c.name;
  }
}

}  // namespace
