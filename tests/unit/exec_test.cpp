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
  // White space in the Unicode sense, at both ends only.
  EXPECT_EQ(windows::RemoteError(502, "\u3000\u00a0\u2028a\u3000b\u0085\u2029\u205f\u1680\u200a").Message(),
            "remote respond 502: a\u3000b");
  EXPECT_EQ(windows::RemoteError(502, "\u3000\u2028\u00a0").Message(), "remote respond 502: ");
  // Not white space: U+200B, U+FEFF, invalid bytes.
  EXPECT_EQ(windows::RemoteError(502, "\u200bx\ufeff").Message(), "remote respond 502: \u200bx\ufeff");
  EXPECT_EQ(windows::RemoteError(502, " \xa0x\xe3\x80 ").Message(), "remote respond 502: \xa0x\xe3\x80");
}

}  // namespace
