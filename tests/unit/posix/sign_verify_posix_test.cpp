// VerifyOnCopy on Linux: a read error on the program file, and the
// signature path taken from the name as opened rather than from the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sign/verify.h"
#include "support/sign_fixtures.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FixtureBytes;

class VerifyOnCopyPosix : public ::testing::Test {
 protected:
  VerifyOnCopyPosix()
      : der_(FixtureBytes("test-cert.der")), certificate_([this] { return std::span<const std::byte>(der_); }) {}
  testing_support::Bytes der_;
  sign::CertificateOnce certificate_;
  testing_support::TempDir dir_;
};

TEST_F(VerifyOnCopyPosix, ReadErrorOnTheProgramGivesCountZeroAndTheReadError) {
  // A directory opens for reading but cannot be read.
  const std::string program = (dir_.path() / "tool").string();
  fs::create_directory(program);
  testing_support::WriteBytes(program + ".sign", FixtureBytes("program.bin.sign"));
  auto file = os::File::Open(program);
  ASSERT_TRUE(file) << file.error().Message();
  util::DiscardSink discard;
  const sign::CopyResult r = sign::verifyOnCopy(certificate_, discard, *file);
  EXPECT_EQ(r.copied, 0);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->Message(), "read " + program + ": " + std::strerror(EISDIR));
}

TEST_F(VerifyOnCopyPosix, SignaturePathFollowsTheNameNotTheFile) {
  // link -> program.bin: the signature of "link" is "link.sign", even though
  // program.bin.sign is beside the file the link leads to.
  const fs::path target = dir_.path() / "program.bin";
  testing_support::WriteBytes(target, FixtureBytes("program.bin"));
  testing_support::WriteBytes(target.string() + ".sign", FixtureBytes("program.bin.sign"));
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(target, link);

  auto viaLink = os::File::Open(link.string());
  ASSERT_TRUE(viaLink);
  util::DiscardSink discard;
  sign::CopyResult r = sign::verifyOnCopy(certificate_, discard, *viaLink);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.copied, 0);
  EXPECT_EQ(r.error->Message(), "open " + link.string() + ".sign: " + std::strerror(ENOENT));

  // With its own signature file beside the link, the same bytes verify.
  testing_support::WriteBytes(link.string() + ".sign", FixtureBytes("program.bin.sign"));
  auto again = os::File::Open(link.string());
  ASSERT_TRUE(again);
  r = sign::verifyOnCopy(certificate_, discard, *again);
  EXPECT_TRUE(r.Ok()) << r.error->Message();
}

}  // namespace
