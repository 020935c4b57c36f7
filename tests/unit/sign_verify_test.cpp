// VerifyOnCopy: the signature file beside the program, the copy through the
// digest into the destination, and the counts and errors of every outcome.
// Programs and signatures are made by openssl (tests/fixtures); most cases
// check against the fixtures' own certificate through verifyOnCopy, a few
// against the built-in one through VerifyOnCopy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "os/system_error.h"
#include "sign/verify.h"
#include "support/sign_fixtures.h"
#include "support/start_line.h"
#include "support/tempdir.h"
#include "util/fault.h"
#include "util/scope.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::FixtureBytes;

// A wrong length, a wrong key and changed bytes all give this one text, so a caller cannot tell
// from the message what did not match.
constexpr const char* kVerificationError = "crypto/rsa: verification error";

// Keeps every byte it is given and how it was given.
class RecordingSink : public util::Sink {
 public:
  // Besides the bytes it records the number of writes and the largest one, from which a test can
  // tell whether the file was copied in pieces.
  util::Result<void> Write(std::span<const std::byte> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    ++writes;
    largest = std::max(largest, bytes.size());
    return util::Ok();
  }
  Bytes data;
  int writes = 0;
  std::size_t largest = 0;
};

// Fails its n-th write (counting from 1).
class FailingSink : public util::Sink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  util::Result<void> Write(std::span<const std::byte>) override {
    // Only the n-th write fails and later ones would succeed again. A copy that ignored the error
    // would thus end without one, and the test would notice.
    if (++writes_ == failAt_) return util::Fail(util::Error::Wrap("write pipe", util::Error::New("disk full")));
    return util::Ok();
  }

 private:
  int failAt_;
  int writes_ = 0;
};

// A start at or past the end gives no bytes, which the cases with a read position beyond the end
// rely on. Without the check the iterator range would be invalid.
Bytes Slice(const Bytes& b, std::size_t from) {
  return from >= b.size() ? Bytes{} : Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

class VerifyOnCopyTest : public ::testing::Test {
 protected:
  VerifyOnCopyTest()
      : certDer_(FixtureBytes("test-cert.der")),
        certificate_([this] { return std::span<const std::byte>(certDer_); }),
        program_(FixtureBytes("program.bin")),
        signature_(FixtureBytes("program.bin.sign")) {}

  // Writes a program and, unless nullopt, its signature file into the
  // temporary directory; gives the program's path.
  std::string Place(const std::string& name, const Bytes& program, const std::optional<Bytes>& signature) {
    // The name may contain directories, as in "case0/tool.exe", so the parents are created first.
    const fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    testing_support::WriteBytes(p, program);
    // Empty bytes still create an empty signature file; only nullopt leaves the file out. The
    // suffix is appended to the whole name, giving tool.exe.sign and not tool.sign.
    if (signature) testing_support::WriteBytes(p.string() + ".sign", *signature);
    return p.string();
  }

  // Has to stay in place as long as certificate_, whose source returns a span over these bytes.
  // Members are built in the order of declaration and destroyed in reverse, so this one comes
  // first.
  Bytes certDer_;
  sign::CertificateOnce certificate_;
  Bytes program_;
  Bytes signature_;
  testing_support::TempDir dir_;
};

// Flipping one bit makes sure that the byte really differs, whatever it was. The position must lie
// inside the bytes; the caller's own copy stays unchanged.
Bytes Changed(Bytes b, std::size_t at) {
  b[at] ^= std::byte{0x01};
  return b;
}

// Runs each pair through the check and looks at everything a caller can observe: the count, the
// copied bytes, the digest, the verdict and the state of the file. All but the verdict have to be
// the same for valid and invalid signatures.
TEST_F(VerifyOnCopyTest, OutcomesOfProgramAndSignature) {
  const std::size_t size = program_.size();
  // Filled with whole signatures up to 100 KiB: at 256 bytes each, 400 of them make exactly 102400
  // bytes. It therefore begins with the valid signature and must still be refused.
  Bytes huge;
  while (huge.size() < 100 * 1024) huge.insert(huge.end(), signature_.begin(), signature_.end());
  Bytes validThenMore = signature_;
  // The valid signature with 71680 zero bytes behind it. A check that read just the first 256
  // bytes of the file would accept this.
  validThenMore.resize(signature_.size() + 70 * 1024, std::byte{0});
  Bytes longer = program_;
  longer.push_back(std::byte{0});

  struct Case {
    const char* name;
    Bytes program;
    Bytes signature;
    // Only the bytes from here on are copied and checked. At 1000 the signature of the whole
    // program fails and the one made for the rest passes.
    std::int64_t startAt;  // read position when the check begins
    bool valid;
  };
  const Case cases[] = {
      {"valid signature", program_, signature_, 0, true},
      {"255-byte signature", program_, Bytes(signature_.begin(), signature_.end() - 1), 0, false},
      {"257-byte signature, a byte after", program_, [&] { Bytes s = signature_; s.push_back(std::byte{0}); return s; }(),
       0, false},
      {"257-byte signature, a zero before", program_,
       [&] { Bytes s = signature_; s.insert(s.begin(), std::byte{0}); return s; }(), 0, false},
      {"empty signature file", program_, {}, 0, false},
      {"signature of another file", program_, FixtureBytes("other.bin.sign"), 0, false},
      {"first byte of the program changed", Changed(program_, 0), signature_, 0, false},
      {"a middle byte of the program changed", Changed(program_, size / 2), signature_, 0, false},
      {"last byte of the program changed", Changed(program_, size - 1), signature_, 0, false},
      {"a byte added to the program", longer, signature_, 0, false},
      {"program one byte short", Bytes(program_.begin(), program_.end() - 1), signature_, 0, false},
      {"signature with another key", program_, FixtureBytes("program.stranger.sign"), 0, false},
      {"signature with a 4096-bit key", program_, FixtureBytes("program.rsa4096.sign"), 0, false},
      {"empty program, valid signature", {}, FixtureBytes("empty.bin.sign"), 0, true},
      {"empty program, signature of another file", {}, signature_, 0, false},
      {"read position past the start, signature of the whole", program_, signature_, 1000, false},
      {"read position past the start, signature of the rest", program_, FixtureBytes("program.tail.sign"), 1000,
       true},
      {"read position at the end", program_, signature_, static_cast<std::int64_t>(size), false},
      {"read position beyond the end", program_, signature_, static_cast<std::int64_t>(size) + 10, false},
      {"signature file of 100 KiB", program_, huge, 0, false},
      {"valid signature followed by 70 KiB", program_, validThenMore, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, so no signature file of an earlier case can be found by
    // mistake.
    const std::string path = Place("case" + std::to_string(n++) + "/tool.exe", c.program, c.signature);
    auto file = os::File::Open(path);
    ASSERT_TRUE(file) << c.name;
    ASSERT_TRUE(file->Seek(c.startAt, os::File::Whence::Begin)) << c.name;
    RecordingSink sink;

    const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);

    // For a position ten bytes beyond the end this is empty, and the expected count is 0, not a
    // negative number.
    const Bytes rest = Slice(c.program, static_cast<std::size_t>(c.startAt));
    // The bytes reach the destination before the verdict is known, so an invalid signature comes
    // with the full count too. Only Ok() tells whether the copied data may be used.
    EXPECT_EQ(r.copied, static_cast<std::int64_t>(rest.size())) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print both binaries.
    EXPECT_TRUE(sink.data == rest) << c.name << ": the destination did not get the rest of the file";
    // The digest of exactly the bytes copied, verified or not.
    ASSERT_TRUE(r.digest.has_value()) << c.name;
    EXPECT_EQ(*r.digest, os::Sha256::Of(rest).value()) << c.name;
    if (c.valid) {
      EXPECT_TRUE(r.Ok()) << c.name << ": " << r.error->Message();
    } else {
      ASSERT_FALSE(r.Ok()) << c.name << ": verified";
      EXPECT_EQ(r.error->Message(), kVerificationError) << c.name;
    }
    // The file stays open, read to its end.
    auto pos = file->Position();
    ASSERT_TRUE(pos) << c.name;
    // Reading never moves the position back: from 1000 it ends at the program's size, while a
    // start beyond the end stays where it was.
    EXPECT_EQ(*pos, std::max<std::int64_t>(c.startAt, static_cast<std::int64_t>(c.program.size()))) << c.name;
    EXPECT_TRUE(file->IsOpen()) << c.name;
  }
}

TEST_F(VerifyOnCopyTest, CopiesInPiecesNotTheWholeFileAtOnce) {
  auto file = os::File::Open(Place("tool.exe", program_, signature_));
  ASSERT_TRUE(file);
  RecordingSink sink;
  const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);
  ASSERT_TRUE(r.Ok()) << r.error->Message();
  // Holds only while the fixture program is larger than one piece, so replacing it with a very
  // small one would break this test and not the copy.
  EXPECT_GE(sink.writes, 2);
  EXPECT_LT(sink.largest, program_.size());
  EXPECT_LE(sink.largest, std::size_t{1} << 20);
}

TEST_F(VerifyOnCopyTest, MissingSignatureFileIsReportedBeforeTheProgramIsRead) {
  const std::string path = Place("tool.exe", program_, std::nullopt);
  auto file = os::File::Open(path);
  ASSERT_TRUE(file);
  // An arbitrary place inside the file. Finding the position unchanged afterwards shows that
  // nothing was read.
  ASSERT_TRUE(file->Seek(1234, os::File::Whence::Begin));
  RecordingSink sink;

  const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);

  EXPECT_EQ(r.copied, 0);
  // No digest at all, in contrast to a failed verification, where the digest of the copied bytes
  // is present.
  EXPECT_FALSE(r.digest.has_value());
  ASSERT_FALSE(r.Ok());
  ASSERT_TRUE(r.error->Code().has_value());
  // The system's text is looked up from the error's own code, so the expectation fits whatever
  // language the machine reports in.
  EXPECT_EQ(r.error->Message(), "open " + path + ".sign: " + os::SystemErrorText(*r.error->Code()));
  EXPECT_EQ(sink.writes, 0);
  auto pos = file->Position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 1234);
}

TEST_F(VerifyOnCopyTest, UnreadableSignatureFileNamesTheOperationAndThePath) {
  // A directory where the signature file should be: refused when it is
  // opened, as anything but a regular file is.
  const std::string path = Place("tool.exe", program_, std::nullopt);
  // The program's path is free for this because Place was given no signature and wrote no such
  // file.
  fs::create_directory(path + ".sign");
  auto file = os::File::Open(path);
  ASSERT_TRUE(file);
  RecordingSink sink;
  const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);
  EXPECT_EQ(r.copied, 0);
  ASSERT_FALSE(r.Ok());
  ASSERT_TRUE(r.error->Code().has_value());
  const std::string tail = " " + path + ".sign: " + os::SystemErrorText(*r.error->Code());
  // The operation named is the same as for a missing file: the directory is turned away at the
  // open, not at a later read.
  EXPECT_EQ(r.error->Message(), "open" + tail);
  EXPECT_EQ(sink.writes, 0);
}

TEST_F(VerifyOnCopyTest, WriteErrorGivesCountZeroAndTheErrorUnchanged) {
  // The fixture must be copied in at least four pieces, or the last of these failures would never
  // happen.
  for (int failAt : {1, 2, 4}) {
    auto file = os::File::Open(Place("tool.exe", program_, signature_));
    ASSERT_TRUE(file);
    FailingSink sink(failAt);
    const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);
    // Zero even when the fourth write fails and three have already gone through, so after an error
    // the count does not tell how much the destination holds.
    EXPECT_EQ(r.copied, 0) << "write " << failAt;
    ASSERT_FALSE(r.Ok());
    // The text has no prefix and the cause below is still reachable, so the sink's error is passed
    // on as it was.
    EXPECT_EQ(r.error->Message(), "write pipe: disk full");
    ASSERT_NE(r.error->Cause(), nullptr);
    EXPECT_EQ(r.error->Cause()->Message(), "disk full");
  }
}

// A copy that is told to stop (the service's caller went away) ends at its
// next piece, with nothing more written and the reason as the error.
TEST_F(VerifyOnCopyTest, AStoppedCopyEndsAtItsNextPiece) {
  auto file = os::File::Open(Place("tool.exe", program_, signature_));
  ASSERT_TRUE(file);
  RecordingSink sink;
  int asked = 0;
  // The condition is false at the first question (1 > 1) and true at the second (2 > 1). One piece
  // gets through and the next one ends the copy.
  util::StoppableSink stoppable(sink, [&] { return ++asked > 1; }, "the client went away");
  const sign::CopyResult r = sign::verifyOnCopy(certificate_, stoppable, *file);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->Message(), "the client went away");
  // The count is zero although one piece was written, just as after a write error.
  EXPECT_EQ(r.copied, 0);
  EXPECT_EQ(sink.writes, 1);
  EXPECT_LT(sink.data.size(), program_.size());
}

// Paths as the caller gives them: the signature path is that text with
// ".sign" appended, resolved the same way.
TEST_F(VerifyOnCopyTest, RelativeAndForwardSlashPaths) {
  Place("rel/sub/tool.exe", program_, signature_);
  Place("rel/sub/nosig.exe", program_, std::nullopt);
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path() / "rel");
  // Runs when the test body ends, also after a failed ASSERT, and so before the fixture removes
  // its directory. Windows does not remove a directory that is a process's current one.
  auto restore = util::scope_exit([&] { fs::current_path(before); });

  std::string forwardAbsolute = (dir_.path() / "rel" / "sub" / "tool.exe").string();
  // On Windows string() gives backslashes. Replacing them yields an absolute path in the other
  // notation, which has to work as well.
  std::replace(forwardAbsolute.begin(), forwardAbsolute.end(), '\\', '/');
  for (const std::string& path : {std::string("sub/tool.exe"), std::string("./sub/tool.exe"),
                                  std::string("sub/../sub/tool.exe"), forwardAbsolute}) {
    auto file = os::File::Open(path);
    ASSERT_TRUE(file) << path << ": " << file.error().Message();
    // The name must be the caller's text, not a resolved path, because the signature's path is
    // formed from it.
    EXPECT_EQ(file->Name(), path);
    RecordingSink sink;
    const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);
    EXPECT_TRUE(r.Ok()) << path << ": " << (r.error ? r.error->Message() : "");
    EXPECT_EQ(r.copied, static_cast<std::int64_t>(program_.size())) << path;
  }
  // A missing one is named as the caller named the program.
  for (const std::string& path : {std::string("sub/nosig.exe"), std::string("./sub//nosig.exe")}) {
    auto file = os::File::Open(path);
    ASSERT_TRUE(file) << path;
    RecordingSink sink;
    const sign::CopyResult r = sign::verifyOnCopy(certificate_, sink, *file);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.copied, 0);
    // "./sub//nosig.exe" has to appear with its dot and its double slash, so tidying the path on
    // the way would fail here.
    EXPECT_TRUE(r.error->Message().starts_with("open " + path + ".sign: ")) << r.error->Message();
  }
}

TEST_F(VerifyOnCopyTest, ChecksOfDifferentFilesAtTheSameTime) {
  const std::string good = Place("good/tool.exe", program_, signature_);
  const std::string bad = Place("bad/tool.exe", Changed(program_, 77), signature_);
  for (int round = 0; round < 3; ++round) {
    // A new guard for each round, so that its first use falls into the simultaneous checks each
    // time.
    sign::CertificateOnce fresh([this] { return std::span<const std::byte>(certDer_); });
    constexpr int kThreads = 4;
    testing_support::StartLine start(kThreads);
    std::vector<sign::CopyResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto file = os::File::Open(i % 2 == 0 ? good : bad);
        util::DiscardSink discard;
        // Every thread arrives here even when its file could not be opened, because the line is
        // set for all four and the others would otherwise be left waiting. The result of the open
        // is looked at afterwards.
        start.ArriveAndWait();
        if (file) results[i] = sign::verifyOnCopy(fresh, discard, *file);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.Parses(), 1);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(results[i].copied, static_cast<std::int64_t>(program_.size())) << i;
      // Even threads check the good program and odd ones the changed one, so a verdict that leaked
      // from one check into another would show.
      EXPECT_EQ(results[i].Ok(), i % 2 == 0) << i;
    }
  }
}

// --- an unusable certificate ---

TEST_F(VerifyOnCopyTest, CertificateWithAKeyThatIsNotRsaFaultsEveryCheck) {
  const std::string path = Place("tool.exe", program_, signature_);
  for (const char* name : {"ec-cert.der", "ed25519-cert.der"}) {
    const Bytes der = FixtureBytes(name);
    int sourceCalls = 0;
    sign::CertificateOnce once([&] {
      ++sourceCalls;
      return std::span<const std::byte>(der);
    });
    for (int call = 0; call < 3; ++call) {
      auto file = os::File::Open(path);
      ASSERT_TRUE(file);
      // Declared outside the try block so that the copied bytes can still be examined after the
      // fault.
      RecordingSink sink;
      try {
        (void)sign::verifyOnCopy(once, sink, *file);
        ADD_FAILURE() << name << ": check " << call << " ended without a fault";
      } catch (const util::Fault& f) {
        EXPECT_NE(std::string(f.what()).find("not an RSA key"), std::string::npos) << f.what();
      }
      // The key is taken after the copy (step 3), as for a good certificate.
      EXPECT_EQ(sink.data.size(), program_.size()) << name;
    }
    EXPECT_EQ(sourceCalls, 1) << name;
    EXPECT_EQ(once.Parses(), 1) << name;
  }
}

TEST_F(VerifyOnCopyTest, UnparsableCertificateFaultsEveryCheck) {
  const std::string path = Place("tool.exe", program_, signature_);
  const Bytes garbage = testing_support::AsBytes("no certificate at all");
  int sourceCalls = 0;
  sign::CertificateOnce once([&] {
    ++sourceCalls;
    return std::span<const std::byte>(garbage);
  });
  for (int call = 0; call < 3; ++call) {
    // Opened anew for each check, since a check may have read the previous file to its end.
    auto file = os::File::Open(path);
    ASSERT_TRUE(file);
    util::DiscardSink discard;
    EXPECT_THROW((void)sign::verifyOnCopy(once, discard, *file), util::Fault) << "check " << call;
  }
  EXPECT_EQ(sourceCalls, 1);
  EXPECT_EQ(once.Parses(), 1);

  // A missing signature file is reported before the certificate is used.
  auto file = os::File::Open(Place("nosig/tool.exe", program_, std::nullopt));
  ASSERT_TRUE(file);
  util::DiscardSink discard;
  // The guard has already failed three times, yet this gives an ordinary error and no fault. The
  // signature file is opened before the guard is asked for the certificate.
  const sign::CopyResult r = sign::verifyOnCopy(once, discard, *file);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.error->Message().starts_with("open ")) << r.error->Message();
}

// --- the built-in certificate ---

class BuiltInVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_support::BuiltInSigningUnavailable();
    // A skip in SetUp keeps the test body from running, so a build without usable signing reports
    // the reason and not a failure.
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(BuiltInVerifyTest, ProgramsSignedWithTheBuildKey) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    const char* program;
    const char* signature;
    bool valid;
  };
  const Case cases[] = {
      {"own signature", "first.bin", "first.bin.sign", true},
      {"another program's signature", "first.bin", "second.bin.sign", false},
      {"the other program", "second.bin", "second.bin.sign", true},
  };
  for (const auto& c : cases) {
    const Bytes program = FixtureBytes(std::string("builtin/") + c.program);
    // The case's name serves as its directory, so the names have to be valid in a path and differ
    // from each other.
    const fs::path p = dir.path() / c.name / "program.exe";
    fs::create_directories(p.parent_path());
    testing_support::WriteBytes(p, program);
    testing_support::WriteBytes(p.string() + ".sign", FixtureBytes(std::string("builtin/") + c.signature));
    auto file = os::File::Open(p.string());
    ASSERT_TRUE(file);
    util::DiscardSink discard;
    // Takes no guard as argument: this variant checks against the built-in certificate.
    const sign::CopyResult r = sign::VerifyOnCopy(discard, *file);
    EXPECT_EQ(r.copied, static_cast<std::int64_t>(program.size())) << c.name;
    EXPECT_EQ(r.Ok(), c.valid) << c.name << ": " << (r.error ? r.error->Message() : "no error");
    // If a bad signature were accepted there would be no error to read. The check above has then
    // already recorded the failure, and this condition avoids using the empty value.
    if (!c.valid && r.error) {
      EXPECT_EQ(r.error->Message(), kVerificationError) << c.name;
    }
  }
  // Three checks, including the refused one, share a single parse of the built-in certificate.
  EXPECT_EQ(testing_support::CertificateParses(), 1);
}

}  // namespace
