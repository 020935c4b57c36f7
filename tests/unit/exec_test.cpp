/*
 * Pins down how the client reads numbers that arrive as text and how it words exit codes and
 * remote errors. The two parsers treat bad input differently: ParseChannel falls back to 0 without
 * a word, while ParseExitCode returns an error that shows what it got. The tests are tables or
 * single calls and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "client/exec.h"
#include "os/path_defaults.h"
#include "os/process.h"

namespace {

// Only plain decimal digits count, and a bad value cannot be told from "0" or from an unset one.
// The largest 64-bit value is accepted; one more gives 0 and neither wraps nor sticks at the
// maximum.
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
    EXPECT_EQ(client::ParseChannel(c.value), c.channel) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

TEST(Exec, ExitStatusText) {
  EXPECT_EQ(client::ExitStatusText(1), "exit status 1");
  EXPECT_EQ(client::ExitStatusText(65535), "exit status 65535");
  // Decimal ends at 65535; from 65536 on the text is lower-case hex without padding.
  EXPECT_EQ(client::ExitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(client::ExitStatusText(0xC0000005u), "exit status 0xc0000005");
}

// The exit-code header's value as run reads it: decimal digits of a 32-bit
// value, nothing else.
TEST(Exec, ExitCodeHeader) {
  // A row fills either the code or the error, and the loop picks its branch by the code. In the
  // errors a plain word stands bare, while an empty value, a space or a line break brings quotes
  // and escapes.
  const struct {
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> code;
    std::string error;
  } cases[] = {
      {"0", 0u, ""},
      {"3", 3u, ""},
      {"255", 255u, ""},
      {"00137", 137u, ""},
      {"3221225477", 0xC0000005u, ""},
      {"4294967295", 0xFFFFFFFFu, ""},
      {std::nullopt, std::nullopt, "service sent no exit code: it may be older than this runner"},
      {"", std::nullopt, "service sent an invalid exit code: \"\""},
      {"4294967296", std::nullopt, "service sent an invalid exit code: 4294967296"},
      {"-1", std::nullopt, "service sent an invalid exit code: -1"},
      {"+3", std::nullopt, "service sent an invalid exit code: +3"},
      {" 3", std::nullopt, "service sent an invalid exit code: \" 3\""},
      {"0x10", std::nullopt, "service sent an invalid exit code: 0x10"},
      {"3\n", std::nullopt, "service sent an invalid exit code: \"3\\n\""},
  };
  for (const auto& c : cases) {
    const auto r = client::ParseExitCode(c.value);
    if (c.code) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, *c.code);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// What run ends with for a program's exit code: Windows hands on all 32
// bits; a Linux status has 8, and a larger code must not read as success.
TEST(Exec, ProcessStatusOfAnExitCode) {
  // The native path style tells which platform the test runs on, so one table serves both.
  const bool windows32 = os::NativePathDefaults().style == os::PathStyle::Windows;
  const struct {
    std::uint32_t code;
    std::uint32_t onLinux;
  } cases[] = {{0, 0}, {3, 3}, {137, 137}, {255, 255}, {256, 255}, {70000, 255}, {0xC0000005u, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(os::ProcessStatusOf(c.code), windows32 ? c.code : c.onLinux) << c.code;
  }
}

TEST(Exec, RemoteErrorTrimsTheBody) {
  EXPECT_EQ(client::RemoteError(502, "").Message(), "remote respond 502: ");
  EXPECT_EQ(client::RemoteError(403, "  verify executable sign: bad\r\n").Message(),
            "remote respond 403: verify executable sign: bad");
  EXPECT_EQ(client::RemoteError(400, "\t\n ").Message(), "remote respond 400: ");
  EXPECT_EQ(client::RemoteError(404, "404 page not found\n").Message(), "remote respond 404: 404 page not found");
  // White space in the Unicode sense, at both ends only.
  EXPECT_EQ(client::RemoteError(502, "\u3000\u00a0\u2028a\u3000b\u0085\u2029\u205f\u1680\u200a").Message(),
            "remote respond 502: a\u3000b");
  EXPECT_EQ(client::RemoteError(502, "\u3000\u2028\u00a0").Message(), "remote respond 502: ");
  // Not white space: U+200B, U+FEFF, invalid bytes.
  EXPECT_EQ(client::RemoteError(502, "\u200bx\ufeff").Message(), "remote respond 502: \u200bx\ufeff");
  // The lone byte A0 is not U+00A0, and E3 80 is a U+3000 cut short, so only the plain spaces at
  // the ends go.
  EXPECT_EQ(client::RemoteError(502, " \xa0x\xe3\x80 ").Message(), "remote respond 502: \xa0x\xe3\x80");
}

}  // namespace
