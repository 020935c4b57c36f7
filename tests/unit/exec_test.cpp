#include <gtest/gtest.h>

#include "windows/exec.h"

namespace {

TEST(Exec, ChannelValues) {
  const struct {
    std::optional<std::string_view> value;
    std::uint64_t channel;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"0", 0},
      {"abc", 0},
      {"+5", 0},
      {"-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"1.0", 0},
      {"42", 42},
      {"00042", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::ParseChannel(c.value), c.channel) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

TEST(Exec, ExitStatusText) {
  EXPECT_EQ(windows::ExitStatusText(1), "exit status 1");
  EXPECT_EQ(windows::ExitStatusText(65535), "exit status 65535");
  EXPECT_EQ(windows::ExitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(windows::ExitStatusText(0xC0000005u), "exit status 0xc0000005");
}

TEST(Exec, RemoteErrorTrimsTheBody) {
  EXPECT_EQ(windows::RemoteError(502, "").Message(), "remote respond 502: ");
  EXPECT_EQ(windows::RemoteError(403, "  verify executable sign: bad\r\n").Message(),
            "remote respond 403: verify executable sign: bad");
  EXPECT_EQ(windows::RemoteError(400, "\t\n ").Message(), "remote respond 400: ");
  EXPECT_EQ(windows::RemoteError(404, "404 page not found\n").Message(), "remote respond 404: 404 page not found");
}

}  // namespace
