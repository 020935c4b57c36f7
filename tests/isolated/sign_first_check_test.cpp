// The very first checks of a process, on two threads at once: the built-in
// certificate is parsed once and both verdicts are right. This executable
// holds only this test, so nothing has touched the certificate before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "sign/verify.h"
#include "support/sign_fixtures.h"
#include "support/start_line.h"
#include "support/tempdir.h"

namespace {

using testing_support::FixtureBytes;

TEST(FirstChecks, TwoThreadsShareOneParse) {
  const std::string why = testing_support::BuiltInSigningUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(testing_support::CertificateParses(), 0) << "a check ran before this one";

  // One program with its own signature, one with the other's.
  testing_support::TempDir dir;
  const auto good = dir.path() / "good.exe";
  const auto bad = dir.path() / "bad.exe";
  testing_support::WriteBytes(good, FixtureBytes("builtin/first.bin"));
  testing_support::WriteBytes(good.string() + ".sign", FixtureBytes("builtin/first.bin.sign"));
  testing_support::WriteBytes(bad, FixtureBytes("builtin/second.bin"));
  testing_support::WriteBytes(bad.string() + ".sign", FixtureBytes("builtin/first.bin.sign"));

  testing_support::StartLine start(2);
  sign::CopyResult results[2];
  const sign::ParsedCertificate* seen[2] = {nullptr, nullptr};
  auto check = [&](int i, const std::filesystem::path& p) {
    auto file = os::File::Open(p.string());
    util::DiscardSink discard;
    start.ArriveAndWait();
    if (!file) return;
    results[i] = sign::VerifyOnCopy(discard, *file);
    seen[i] = &sign::Certificate();
  };
  std::thread a(check, 0, good);
  std::thread b(check, 1, bad);
  a.join();
  b.join();

  EXPECT_EQ(testing_support::CertificateParses(), 1);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(results[0].Ok()) << results[0].error->Message();
  EXPECT_EQ(results[0].copied, 300000);
  ASSERT_FALSE(results[1].Ok());
  EXPECT_EQ(results[1].error->Message(), "crypto/rsa: verification error");
  EXPECT_EQ(results[1].copied, 200000);
}

}  // namespace
