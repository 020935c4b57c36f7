// The crypto facility of the os/ layer: SHA-256 against the NIST byte
// vectors, public keys from certificates made by openssl, and
// RSASSA-PKCS1-v1_5 SHA-256 verification against the Wycheproof vectors and
// openssl's own signatures. The same tests run on both builds (Windows: CNG
// under Wine).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "os/crypto.h"
#include "support/bytes.h"
#include "support/corpora.h"
#include "support/sign_fixtures.h"

namespace {

using testing_support::Bytes;
using testing_support::FixtureBytes;
using testing_support::FromHex;

// Copies the fixed-size digest into a Bytes, the type the vector files are decoded to, so that
// both sides of a comparison match.
Bytes DigestBytes(const os::Sha256Digest& d) { return Bytes(d.begin(), d.end()); }

// --- SHA-256 ---

struct ShaVector {
  // The message length in bits, as the file states it. The reader divides it by 8, so a record of
  // 24 bits holds 3 bytes; only whole-byte messages fit this form.
  std::size_t bits;
  Bytes msg;
  Bytes md;
};

// Records of a CAVP .rsp file: "Len = ", "Msg = ", "MD = " lines (LF or CRLF).
std::vector<ShaVector> ReadShaVectors(const std::string& name) {
  std::istringstream in(testing_support::ReadFileBytes(testing_support::CorpusPath("sha256/" + name)));
  std::vector<ShaVector> out;
  ShaVector cur{};
  std::string line;
  while (std::getline(in, line)) {
    // getline removes the LF alone. A CR left at the end would go into the length and hex text
    // taken from the line below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("Len = ")) {
      // A Len line starts a fresh record and drops the earlier message and digest, so it must come
      // before its Msg line, which needs the length. Lines with none of the three prefixes are
      // passed over.
      cur = ShaVector{std::stoul(line.substr(6)), {}, {}};
    } else if (line.starts_with("Msg = ")) {
      cur.msg = FromHex(line.substr(6));
      cur.msg.resize(cur.bits / 8);  // "Msg = 00" stands for the empty message
    } else if (line.starts_with("MD = ")) {
      // The MD line completes the record: only here is it added to the result. Its prefix has five
      // characters, one fewer than the other two.
      cur.md = FromHex(line.substr(5));
      out.push_back(cur);
    }
  }
  return out;
}

TEST(Sha256, NistByteVectorsInOneStepAndInPieces) {
  const std::pair<const char*, std::size_t> files[] = {{"SHA256ShortMsg.rsp", 65}, {"SHA256LongMsg.rsp", 64}};
  for (const auto& [file, records] : files) {
    const auto vectors = ReadShaVectors(file);
    // The exact count matters because a reader that recognised no line would give an empty list,
    // and the loop below would then pass without checking anything.
    ASSERT_EQ(vectors.size(), records) << file;
    for (const auto& v : vectors) {
      auto whole = os::Sha256::Of(v.msg);
      ASSERT_TRUE(whole) << whole.error().Message();
      EXPECT_EQ(DigestBytes(*whole), v.md) << file << " Len=" << v.bits;

      // The same message in uneven pieces, with empty updates between.
      auto h = os::Sha256::New();
      ASSERT_TRUE(h);
      std::span<const std::byte> rest(v.msg);
      // The pieces grow as 1, 4, 13, 40, 121 and so on, so they end off SHA-256's 64-byte blocks.
      // A message of 100 bytes is cut into 1, 4, 13, 40 and the last 42. An empty message skips
      // the loop, which tests Finish without an Update.
      for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, rest.size());
        ASSERT_TRUE(h->Update(rest.first(n)));
        ASSERT_TRUE(h->Update({}));
        rest = rest.subspan(n);
      }
      auto pieces = h->Finish();
      ASSERT_TRUE(pieces);
      EXPECT_EQ(DigestBytes(*pieces), v.md) << file << " in pieces, Len=" << v.bits;
    }
  }
}

// A finished hash must refuse both further input and a second Finish with an error, instead of
// giving a digest of leftover state.
TEST(Sha256, IsSpentAfterFinish) {
  auto h = os::Sha256::New();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Update(testing_support::AsBytes("abc")));
  ASSERT_TRUE(h->Finish());
  EXPECT_FALSE(h->Update(testing_support::AsBytes("abc")));
  EXPECT_FALSE(h->Finish());
}

// --- public keys ---

struct KeyCase {
  const char* certificate;
  const char* algorithm;
  // In bytes, so 256 stands for a 2048-bit key. Zero marks a key that is not RSA, and the expected
  // IsRsa is derived from it.
  std::size_t modulusSize;
};

TEST(PublicKey, FromCertificatesMadeByOpenssl) {
  const KeyCase cases[] = {
      {"test-cert.der", "1.2.840.113549.1.1.1", 256},
      {"stranger-cert.der", "1.2.840.113549.1.1.1", 256},
      {"rsa4096-cert.der", "1.2.840.113549.1.1.1", 512},
      {"ec-cert.der", "1.2.840.10045.2.1", 0},
      {"ed25519-cert.der", "1.3.101.112", 0},
  };
  for (const auto& c : cases) {
    auto key = os::CertificatePublicKey(FixtureBytes(c.certificate));
    ASSERT_TRUE(key) << c.certificate << ": " << key.error().Message();
    // Algorithms are compared as dotted object identifiers. The EC and Ed25519 keys must be read
    // successfully too, although they have no modulus: refusing them is left to the verification.
    EXPECT_EQ(key->Algorithm(), c.algorithm) << c.certificate;
    EXPECT_EQ(key->IsRsa(), c.modulusSize != 0) << c.certificate;
    EXPECT_EQ(key->ModulusSize(), c.modulusSize) << c.certificate;
  }
}

TEST(PublicKey, BytesThatAreNoCertificateFail) {
  const Bytes cert = FixtureBytes("test-cert.der");
  struct Case {
    const char* name;
    Bytes der;
  };
  // The inputs fail at different depths: no bytes, bytes that are no DER, DER whose outer length
  // promises more than follows, and 3000, a well-formed but empty SEQUENCE.
  const Case cases[] = {
      {"empty", {}},
      {"text", testing_support::AsBytes("not a certificate")},
      {"cut short", Bytes(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(cert.size() / 2))},
      {"only the header", Bytes(cert.begin(), cert.begin() + 4)},
      {"an empty sequence", FromHex("3000")},
  };
  for (const auto& c : cases) {
    auto key = os::CertificatePublicKey(c.der);
    // This must be fatal for the test, since the next line reads the error, which exists only when
    // the call failed.
    ASSERT_FALSE(key) << c.name;
    EXPECT_FALSE(key.error().Message().empty()) << c.name;
  }
}

// --- verification with openssl's signatures ---

class OpensslSignatures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = os::CertificatePublicKey(FixtureBytes("test-cert.der"));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference key_
    // without checking it.
    ASSERT_TRUE(k) << k.error().Message();
    key_.emplace(*k);
    auto d = os::Sha256::Of(FixtureBytes("program.bin"));
    ASSERT_TRUE(d);
    digest_ = *d;
  }
  // Empty until SetUp fills it. gtest builds a new fixture for each test, so no test sees
  // another's key or digest.
  std::optional<os::PublicKey> key_;
  os::Sha256Digest digest_{};
};

TEST_F(OpensslSignatures, ValidSignatureVerifies) {
  auto r = os::VerifyPkcs1Sha256(*key_, digest_, FixtureBytes("program.bin.sign"));
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(OpensslSignatures, AltersAreRejectedWithTheVerificationError) {
  const Bytes sig = FixtureBytes("program.bin.sign");
  // The cases below index byte 255 and cut off the last byte by position, so the size has to be
  // certain first.
  ASSERT_EQ(sig.size(), 256u);
  // Applies one change to a copy and returns it. The valid signature stays intact, so each altered
  // case differs from it in that change alone.
  auto with = [&](auto change) {
    Bytes s = sig;
    change(s);
    return s;
  };
  os::Sha256Digest otherDigest = digest_;
  // Flips the lowest bit of the last of the 32 digest bytes. The signature paired with it is the
  // valid one, so the mismatch comes from the digest alone.
  otherDigest[31] ^= std::byte{1};
  struct Case {
    const char* name;
    Bytes signature;
    // Points to one of the two digests above, which must outlive the table.
    const os::Sha256Digest* digest;
  };
  // A leading zero leaves the signature's numeric value unchanged, so only a check of its length
  // can reject that case. The cases of 256 bytes get past such a check and must fail in the RSA
  // step or in the comparison with the digest.
  const Case cases[] = {
      {"empty signature", {}, &digest_},
      {"255 bytes", Bytes(sig.begin(), sig.end() - 1), &digest_},
      {"257 bytes, zero after", with([](Bytes& s) { s.push_back(std::byte{0}); }), &digest_},
      {"257 bytes, zero before (the same number)", with([](Bytes& s) { s.insert(s.begin(), std::byte{0}); }),
       &digest_},
      {"first byte changed", with([](Bytes& s) { s[0] ^= std::byte{0x01}; }), &digest_},
      {"last byte changed", with([](Bytes& s) { s[255] ^= std::byte{0x80}; }), &digest_},
      {"all zero", Bytes(256, std::byte{0}), &digest_},
      {"all ones (larger than the modulus)", Bytes(256, std::byte{0xff}), &digest_},
      {"signature of another file", FixtureBytes("other.bin.sign"), &digest_},
      {"signature by another key", FixtureBytes("program.stranger.sign"), &digest_},
      {"digest changed", sig, &otherDigest},
  };
  for (const auto& c : cases) {
    auto r = os::VerifyPkcs1Sha256(*key_, *c.digest, c.signature);
    ASSERT_FALSE(r) << c.name;
    // Every cause gives the same text, so a caller cannot tell a wrong length from a wrong key or
    // digest.
    EXPECT_EQ(r.error().Message(), "crypto/rsa: verification error") << c.name;
  }
}

// One key verifies for several threads at once (the service's requests
// share the built-in certificate's key), each with its own verdict, a
// rejected signature beside an accepted one leaving nothing behind.
TEST_F(OpensslSignatures, OneKeyServesSeveralThreadsAtOnce) {
  const Bytes good = FixtureBytes("program.bin.sign"), stranger = FixtureBytes("program.stranger.sign");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool valid = (i + t) % 2 == 0;
        if (os::VerifyPkcs1Sha256(*key_, digest_, valid ? good : stranger).has_value() != valid) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Both calls use the same digest. The 4096-bit key needs a signature of 512 bytes, so the 256
// bytes that suit the other key must fail.
TEST(OpensslSignatures4096, SignatureLengthFollowsTheModulus) {
  auto key = os::CertificatePublicKey(FixtureBytes("rsa4096-cert.der"));
  ASSERT_TRUE(key);
  auto digest = os::Sha256::Of(FixtureBytes("program.bin"));
  ASSERT_TRUE(digest);
  EXPECT_TRUE(os::VerifyPkcs1Sha256(*key, *digest, FixtureBytes("program.rsa4096.sign")));
  // A valid 2048-bit signature is no signature for this key.
  EXPECT_FALSE(os::VerifyPkcs1Sha256(*key, *digest, FixtureBytes("program.bin.sign")));
}

TEST(VerifyPkcs1Sha256, KeyThatIsNotRsaNeverVerifies) {
  auto digest = os::Sha256::Of(FixtureBytes("program.bin"));
  ASSERT_TRUE(digest);
  for (const char* cert : {"ec-cert.der", "ed25519-cert.der"}) {
    auto key = os::CertificatePublicKey(FixtureBytes(cert));
    ASSERT_TRUE(key) << cert;
    // Reading the key succeeded above, so the refusal must come from here, with a message of its
    // own and not the general verification error.
    auto r = os::VerifyPkcs1Sha256(*key, *digest, FixtureBytes("program.bin.sign"));
    ASSERT_FALSE(r) << cert;
    EXPECT_NE(r.error().Message().find("not an RSA key"), std::string::npos) << r.error().Message();
  }
}

// --- Wycheproof ---

std::string Text(const boost::json::value& v) { return std::string(v.as_string().c_str(), v.as_string().size()); }

// The first three add up to the vectors that were run. acceptableVerified is a part of acceptable
// and is printed, not compared.
struct WycheproofCounts {
  int valid = 0, invalid = 0, acceptable = 0, acceptableVerified = 0;
};

// Runs every SHA-256, 2048-bit group of a Wycheproof file through the
// facility: "valid" must verify, "invalid" must fail with the verification
// error, "acceptable" may do either.
WycheproofCounts RunWycheproof(const std::string& file) {
  WycheproofCounts counts;
  const auto doc = boost::json::parse(testing_support::ReadFileBytes(testing_support::CorpusPath(file)));
  for (const auto& g : doc.at("testGroups").as_array()) {
    const auto& group = g.as_object();
    const auto* size = group.if_contains("keySize");
    // The files spell this field in two ways, and the key field further down has two names as
    // well, so each is looked up twice.
    if (size == nullptr) size = group.if_contains("keysize");
    // The null test must stand before the dereference. Groups left out here are not reported; the
    // expected totals in the test reveal a group skipped by mistake.
    if (Text(group.at("sha")) != "SHA-256" || size == nullptr || size->to_number<int>() != 2048) continue;
    const auto* der = group.if_contains("publicKeyDer");
    if (der == nullptr) der = group.if_contains("keyDer");
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // counts. Hence the EXPECT followed by a plain check that skips the group.
    EXPECT_NE(der, nullptr) << file;
    if (der == nullptr) continue;
    auto key = os::ParsePublicKeyInfo(FromHex(Text(*der)));
    EXPECT_TRUE(key) << file << ": " << key.error().Message();
    if (!key) continue;
    EXPECT_TRUE(key->IsRsa());
    EXPECT_EQ(key->ModulusSize(), 256u);
    for (const auto& t : group.at("tests").as_array()) {
      const auto& test = t.as_object();
      const std::string result = Text(test.at("result"));
      const std::string id = file + " tcId " + std::to_string(test.at("tcId").to_number<int>()) + " (" +
                             Text(test.at("comment")) + ")";
      auto digest = os::Sha256::Of(FromHex(Text(test.at("msg"))));
      EXPECT_TRUE(digest) << id;
      // Skipping leaves the vector out of the counts, so the totals fail as well.
      if (!digest) continue;
      auto r = os::VerifyPkcs1Sha256(*key, *digest, FromHex(Text(test.at("sig"))));
      if (result == "valid") {
        ++counts.valid;
        EXPECT_TRUE(r) << id << ": " << r.error().Message();
      } else if (result == "invalid") {
        ++counts.invalid;
        EXPECT_FALSE(r) << id << " verified";
        // error() may be read only if verification failed; a vector that wrongly verified has
        // already been reported above.
        if (!r) {
          EXPECT_EQ(r.error().Message(), "crypto/rsa: verification error") << id;
        }
      } else {
        // Any result word besides the three known ones fails here, though it is still counted as
        // acceptable.
        EXPECT_EQ(result, "acceptable") << id;
        ++counts.acceptable;
        counts.acceptableVerified += r.has_value();
      }
    }
  }
  return counts;
}

TEST(Wycheproof, RsaSignature2048Sha256) {
  // Counts from the files' own headers: a vector that is skipped fails here.
  struct Case {
    const char* file;
    int valid, invalid, acceptable;
  };
  // The last two files hold no invalid vectors, so they test acceptance only; rejection rests on
  // the first two.
  const Case cases[] = {
      {"wycheproof/testvectors_v1/rsa_signature_2048_sha256_test.json", 9, 249, 1},
      {"wycheproof/testvectors/rsa_signature_2048_sha256_test.json", 7, 230, 3},
      {"wycheproof/testvectors_v1/rsa_pkcs1_2048_sig_gen_test.json", 8, 0, 2},
      {"wycheproof/testvectors/rsa_sig_gen_misc_test.json", 8, 0, 2},
  };
  for (const auto& c : cases) {
    const WycheproofCounts n = RunWycheproof(c.file);
    EXPECT_EQ(n.valid, c.valid) << c.file;
    EXPECT_EQ(n.invalid, c.invalid) << c.file;
    EXPECT_EQ(n.acceptable, c.acceptable) << c.file;
    // The number of acceptable vectors that verified is shown for information, since either
    // outcome is allowed.
    std::cout << c.file << ": " << n.valid << " valid, " << n.invalid << " invalid, " << n.acceptable
              << " acceptable (" << n.acceptableVerified << " of them verified)\n";
  }
}

}  // namespace
