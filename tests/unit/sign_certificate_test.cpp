// The built-in certificate and its once-guard: one parse per guard, callers
// that arrive during the parse wait for it, a certificate that cannot be
// parsed faults every time without a new parse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sign/certificate.h"
#include "support/sign_fixtures.h"
#include "support/start_line.h"
#include "util/fault.h"

namespace {

using testing_support::Bytes;
using testing_support::FixtureBytes;

// A certificate source that counts its calls.
struct CountingSource {
  Bytes der;
  // Atomic because the source may be called from whichever thread gets to the guard first.
  std::atomic<int> calls{0};
  std::chrono::milliseconds delay{0};
  std::atomic<bool> done{false};

  // The returned function holds this object's address and its span points into der, so the object
  // has to outlive the guard built from it. The atomic members rule out copying and moving, which
  // keeps that address valid.
  sign::CertificateOnce::Source Get() {
    return [this] {
      ++calls;
      std::this_thread::sleep_for(delay);
      // Set after the delay and before the bytes are handed out, so a caller that comes back while
      // this is still false cannot have waited for the parse.
      done = true;
      return std::span<const std::byte>(der);
    };
  }
};

TEST(CertificateOnce, ParsesOnceAndGivesTheSameObject) {
  CountingSource source{FixtureBytes("test-cert.der")};
  sign::CertificateOnce once(source.Get());
  EXPECT_EQ(once.Parses(), 0);
  EXPECT_EQ(source.calls, 0);  // nothing happens before the first use
  const sign::ParsedCertificate& first = once.Get();
  const sign::ParsedCertificate& second = once.Get();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(once.Parses(), 1);
  EXPECT_TRUE(first.publicKey.IsRsa());
  // The size is in bytes: 256 bytes are a 2048-bit modulus.
  EXPECT_EQ(first.publicKey.ModulusSize(), 256u);
}

// The overlap depends on thread timing, so it is tried in five rounds. Each round needs a new
// guard, because a used one no longer parses.
TEST(CertificateOnce, CallersDuringTheParseWaitForIt) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 5; ++round) {
    CountingSource source{FixtureBytes("test-cert.der")};
    // Keeps the first call inside the source long enough for the other threads to reach the guard
    // while the parse is still running.
    source.delay = std::chrono::milliseconds(30);
    sign::CertificateOnce once(source.Get());
    testing_support::StartLine start(kThreads);
    std::vector<const sign::ParsedCertificate*> got(kThreads, nullptr);
    std::vector<char> parsedBeforeReturn(kThreads, 0);  // not vector<bool>: one element per thread
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.ArriveAndWait();
        got[i] = &once.Get();
        parsedBeforeReturn[i] = source.done.load();
      });
    }
    // The results are read only after all threads have ended, so the two vectors need no lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(source.calls, 1) << "round " << round;
    EXPECT_EQ(once.Parses(), 1) << "round " << round;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(got[i], got[0]) << "round " << round << " thread " << i;
      EXPECT_TRUE(parsedBeforeReturn[i]) << "round " << round << " thread " << i << " did not wait";
    }
  }
}

// Each kind of bad input is asked for three times. All three calls have to fault with the same
// text, while the source and the parse are counted once, so the guard must remember a failure as
// it remembers a success.
TEST(CertificateOnce, UnparsableCertificateFaultsEveryTimeWithoutANewParse) {
  const Bytes cert = FixtureBytes("test-cert.der");
  Bytes trailing = cert;
  trailing.push_back(std::byte{0});
  struct Case {
    const char* name;
    Bytes der;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", testing_support::AsBytes("-----BEGIN CERTIFICATE-----")},
      {"cut short", Bytes(cert.begin(), cert.end() - 1)},
      {"a byte after the certificate", trailing},
      {"an empty sequence", testing_support::FromHex("3000")},
  };
  for (const auto& c : cases) {
    CountingSource source{c.der};
    sign::CertificateOnce once(source.Get());
    std::string firstMessage;
    for (int call = 0; call < 3; ++call) {
      try {
        (void)once.Get();
        ADD_FAILURE() << c.name << ": call " << call << " did not fault";
      } catch (const util::Fault& f) {
        const std::string message = f.what();
        EXPECT_TRUE(message.starts_with("parse certificate: ")) << c.name << ": " << message;
        // Something has to follow the prefix, so that the fault also tells the reason.
        EXPECT_GT(message.size(), std::string("parse certificate: ").size()) << c.name;
        if (call == 0) firstMessage = message;
        EXPECT_EQ(message, firstMessage) << c.name;
      }
    }
    EXPECT_EQ(source.calls, 1) << c.name;
    EXPECT_EQ(once.Parses(), 1) << c.name;
  }
}

// Here the source itself throws, before there is anything to parse. With std::call_once alone, an
// exception leaves the flag unset and the next caller would run the source again, so the guard has
// to keep the failure and raise it anew as a Fault.
TEST(CertificateOnce, ExceptionDuringTheParseIsNotRetried) {
  int calls = 0;
  sign::CertificateOnce once([&]() -> std::span<const std::byte> {
    ++calls;
    throw std::runtime_error("source failed");
  });
  for (int call = 0; call < 3; ++call) {
    try {
      (void)once.Get();
      ADD_FAILURE() << "call " << call << " did not fault";
    } catch (const util::Fault& f) {
      EXPECT_STREQ(f.what(), "parse certificate: source failed");
    }
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(once.Parses(), 1);
}

TEST(ParseCertificate, NothingMayFollowTheCertificate) {
  Bytes cert = FixtureBytes("test-cert.der");
  ASSERT_TRUE(sign::ParseCertificate(cert));
  // 0x30 is the DER tag that opens a sequence, so the extra byte looks like the start of a second
  // certificate. It must be refused all the same.
  cert.push_back(std::byte{0x30});
  auto r = sign::ParseCertificate(cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "x509: trailing data after the certificate");
}

// Parsing succeeds for these keys, and the guard gives back the same object as for an RSA
// certificate. The fault about the key type comes later, from verifyOnCopy.
TEST(CertificateOnce, KeyOfAnotherAlgorithmIsParsedAndKept) {
  // The key type is a matter of the check that uses it (see verify tests).
  for (const char* name : {"ec-cert.der", "ed25519-cert.der"}) {
    CountingSource source{FixtureBytes(name)};
    sign::CertificateOnce once(source.Get());
    const auto& parsed = once.Get();
    EXPECT_FALSE(parsed.publicKey.IsRsa()) << name;
    EXPECT_EQ(&once.Get(), &parsed) << name;
    EXPECT_EQ(once.Parses(), 1) << name;
  }
}

TEST(BuiltInCertificate, IsTheCertificateOfTheBuild) {
  // The path is a macro supplied by the build, so the embedded bytes are compared with the file
  // that this build was given.
  const Bytes expected = testing_support::ReadBytes(testing_support::HostPath(TOLVANE_CERTIFICATE_DER));
  const auto embedded = sign::BuiltInCertificate();
  EXPECT_EQ(Bytes(embedded.begin(), embedded.end()), expected);

  const sign::ParsedCertificate& parsed = sign::Certificate();
  EXPECT_EQ(&sign::Certificate(), &parsed);
  // Still one after the two uses above: the built-in certificate sits behind a single guard.
  EXPECT_EQ(testing_support::CertificateParses(), 1);
  EXPECT_TRUE(parsed.publicKey.IsRsa()) << parsed.publicKey.Algorithm();
  EXPECT_EQ(parsed.publicKey.ModulusSize(), 256u) << "the built-in certificate must hold a 2048-bit RSA key";
}

}  // namespace
