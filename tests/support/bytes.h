// Byte strings for tests: files read and written whole, hex and text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::byte>;

// Reads byte by byte to the end; an empty file gives an empty vector.
inline Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened fails the test, yet the caller still goes on with an empty
  // result.
  EXPECT_TRUE(in.good()) << "cannot open " << path.string();
  Bytes data;
  char c;
  while (in.get(c)) data.push_back(static_cast<std::byte>(c));
  return data;
}

inline void WriteBytes(const std::filesystem::path& path, std::span<const std::byte> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // ASSERT_TRUE leaves by a plain return, so this function has to return void; the caller itself
  // runs on after a failure.
  ASSERT_TRUE(out.good()) << "cannot write " << path.string();
}

inline Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  };
  // An odd last digit is reported and dropped: "abc" fails the test and gives the one byte 0xab.
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // High digit first: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::byte>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline Bytes AsBytes(std::string_view text) {
  const auto b = std::as_bytes(std::span(text.data(), text.size()));
  return Bytes(b.begin(), b.end());
}

}  // namespace testing_support
