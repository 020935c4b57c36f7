// VerifyOnCopy on Windows: the signature path is the program's name as the
// caller wrote it, in its own letter case and separators.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "sign/verify.h"
#include "support/sign_fixtures.h"
#include "support/tempdir.h"

namespace {

using testing_support::FixtureBytes;

TEST(VerifyOnCopyWin, SignaturePathIsTheNameAsWritten) {
  const testing_support::Bytes der = FixtureBytes("test-cert.der");
  sign::CertificateOnce certificate([&] { return std::span<const std::byte>(der); });
  testing_support::TempDir dir;
  const std::string base = dir.path().string();
  testing_support::WriteBytes(dir.path() / "tool.exe", FixtureBytes("program.bin"));
  testing_support::WriteBytes(dir.path() / "tool.exe.sign", FixtureBytes("program.bin.sign"));
  testing_support::WriteBytes(dir.path() / "nosig.exe", FixtureBytes("program.bin"));

  std::string mixed = base + "/tool.exe";  // forward slash after a backslashed part
  std::string upper = base + "\\TOOL.EXE";
  for (const std::string& path : {mixed, upper}) {
    auto file = os::File::Open(path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->Name(), path);
    util::DiscardSink discard;
    const sign::CopyResult r = sign::verifyOnCopy(certificate, discard, *file);
    EXPECT_TRUE(r.Ok()) << path << ": " << r.error->Message();
  }
  const std::string missing = base + "/NoSig.EXE";
  auto file = os::File::Open(missing);
  ASSERT_TRUE(file);
  util::DiscardSink discard;
  const sign::CopyResult r = sign::verifyOnCopy(certificate, discard, *file);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->Code(), static_cast<util::SystemCode>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r.error->Message(),
            "open " + missing + ".sign: " + util::Error::FromSystem(ERROR_FILE_NOT_FOUND).Message());
}

}  // namespace
