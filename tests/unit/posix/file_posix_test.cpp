// os::File on Linux: the system codes behind the errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "os/file.h"
#include "support/tempdir.h"

namespace {

// Opens paths that must fail, and reads a directory that opens well, then compares each error's
// code and its whole message: the operation, the path and the system's text. The expected texts
// come from std::strerror at run time, so they hold whatever wording the C library uses.
TEST(FilePosix, ErrorsCarryTheSystemCode) {
  testing_support::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* name;
    std::string path;
    util::SystemCode code;
    std::string message;
  };
  // The length 4 keeps the NUL inside the path: slash, a, NUL, b. Without it the string would end
  // after "/a" and the case would test a missing file.
  const Case cases[] = {
      {"missing", d + "/missing", ENOENT, "open " + d + "/missing: " + std::strerror(ENOENT)},
      {"missing directory", d + "/no/x", ENOENT, "open " + d + "/no/x: " + std::strerror(ENOENT)},
      {"NUL inside", d + std::string("/a\0b", 4), EINVAL, "open " + d + std::string("/a\0b", 4) + ": " + std::strerror(EINVAL)},
  };
  for (const auto& c : cases) {
    auto f = os::File::Open(c.path);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Code(), c.code) << c.name;
    EXPECT_EQ(f.error().Message(), c.message) << c.name;
  }
}

TEST(FilePosix, ReadingADirectoryFailsWithTheReadError) {
  testing_support::TempDir dir;
  const std::string d = dir.path().string();
  auto f = os::File::Open(d);  // open(2) takes a directory for reading
  ASSERT_TRUE(f) << f.error().Message();
  std::byte buf[16];
  auto n = f->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Code(), static_cast<util::SystemCode>(EISDIR));
  EXPECT_EQ(n.error().Message(), "read " + d + ": " + std::strerror(EISDIR));
  // The directory opens here too, so the message starts with "read", not "open".
  auto whole = os::ReadWholeFile(d);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Message(), "read " + d + ": " + std::strerror(EISDIR));
}

}  // namespace
