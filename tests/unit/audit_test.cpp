// The audit record of a /run request, as the text handler writes it, and
// the digest's hexadecimal forms.
#include <gtest/gtest.h>

#include <chrono>

#include "os/crypto.h"
#include "server/audit.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;

// Formats a record to text without writing it: the sink does nothing, since FormatBody returns the
// string. The record carries the current time, so exact comparison works only because the body
// leaves that time out.
std::string Body(const server::AuditRecord& record) {
  util::log::TextHandler handler([](std::string_view) {}, util::log::LevelDebug);
  return handler.FormatBody(util::log::Record{util::log::Clock::now(), record.level, record.message, record.attrs});
}

TEST(Audit, RecordsOfARunAndOfRefusals) {
  const os::Sha256Digest abc = os::Sha256::Of(std::as_bytes(std::span("abc", 3))).value();
  const std::string abcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const server::RunCaller caller{4321u, os::PeerAccount{"1000", "alice"}};

  server::RunAnswer ran(200, std::nullopt);
  ran.exitCode = 3;
  ran.facts = {"/opt/tools/tool", abc, "/home/alice", 4u};
  server::RunAnswer badSignature(403, util::Error::New("verify executable sign: crypto/rsa: verification error"));
  badSignature.facts = {"/opt/tools/tool", abc, "/home/alice", 2u};
  server::RunAnswer noSignature(403, util::Error::New("verify executable sign: open x.sign: no such file"));
  noSignature.facts = {"/opt/tools/my tool", std::nullopt, "/home/alice", 1u};
  const server::RunAnswer badRecord(400, util::Error::New("EOF"));
  server::RunAnswer letGo(200, std::nullopt);
  letGo.letGo = true;
  letGo.facts = {"/opt/tools/tool", abc, "/home/alice", 1u};
  server::RunAnswer overLetGo(429, util::Error::New("too many programs of this user that were let go"));
  overLetGo.overLetGo = true;
  overLetGo.facts = {"/opt/tools/tool", std::nullopt, "/home/alice", 1u};

  const struct {
    server::RunCaller caller;
    server::RunAnswer answer;
    std::string body;
  } cases[] = {
      {caller, ran,
       "INFO run pid=4321 user_id=1000 user=alice program=/opt/tools/tool sha256=" + abcHex +
           " dir=/home/alice argc=4 status=200 exit_code=3 duration=1.5ms"},
      {caller, badSignature,
       "WARN run refused pid=4321 user_id=1000 user=alice program=/opt/tools/tool sha256=" + abcHex +
           " dir=/home/alice argc=2 status=403 duration=1.5ms"},
      // What the handler did not reach is left out.
      {caller, noSignature,
       "WARN run refused pid=4321 user_id=1000 user=alice program=\"/opt/tools/my tool\" dir=/home/alice argc=1 "
       "status=403 duration=1.5ms"},
      {server::RunCaller{}, badRecord, "WARN run refused status=400 duration=1.5ms"},
      // A program that ran and was ended, whose process had not ended by
      // the time it was let go: no exit code.
      {caller, letGo,
       "INFO run pid=4321 user_id=1000 user=alice program=/opt/tools/tool sha256=" + abcHex +
           " dir=/home/alice argc=1 status=200 ended=\"let go\" duration=1.5ms"},
      // Refused at its user's bound of programs let go.
      {caller, overLetGo,
       "WARN run refused pid=4321 user_id=1000 user=alice program=/opt/tools/tool dir=/home/alice argc=1 "
       "status=429 refused=\"let go\" duration=1.5ms"},
      // A peer whose account has no name.
      {server::RunCaller{7u, os::PeerAccount{"S-1-5-21-1-2-3-1001", ""}}, badRecord,
       "WARN run refused pid=7 user_id=S-1-5-21-1-2-3-1001 user=\"\" status=400 duration=1.5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Body(server::RunAuditRecord(c.caller, c.answer, 1500us)), c.body);
  }
}

// Texts from outside are cut to kMaxAuditText bytes, both ends kept, at
// character boundaries, with the mark between them.
TEST(Audit, LongTextsAreCutWithAMark) {
  const std::string head(200, 'h'), tail(200, 't');
  const struct {
    std::string text;
    std::string cut;
  } cases[] = {
      {"/opt/tools/tool", "/opt/tools/tool"},
      {std::string(400, 'a'), std::string(400, 'a')},
      {head + "x" + tail, head + "[... 1 bytes cut ...]" + tail},
      {head + std::string(1 << 20, 'x') + tail, head + "[... 1048576 bytes cut ...]" + tail},
      // "é" (two bytes) across the head's end, "€" (three) across the tail's start.
      {std::string(199, 'h') + "\xC3\xA9" + std::string(100, 'x') + "\xE2\x82\xAC" + std::string(198, 't'),
       std::string(199, 'h') + "[... 105 bytes cut ...]" + std::string(198, 't')},
  };
  for (const auto& c : cases) EXPECT_EQ(server::AuditText(c.text), c.cut) << c.text.size();
}

// However long and however strange the caller's texts, one record fits a
// syslog message (8 KiB with the header syslog puts before it) and keeps
// its fixed fields.
TEST(Audit, ARecordAlwaysFitsOneMessage) {
  // Control bytes and invalid UTF-8 are written out as four characters.
  std::string strange;
  for (int i = 0; i < 40000; ++i) strange += i % 2 ? '\x01' : '\xFF';
  const server::RunCaller caller{4294967295u, os::PeerAccount{strange, strange}};
  server::RunAnswer ran(200, std::nullopt);
  ran.exitCode = 4294967295u;
  ran.facts = {strange, os::Sha256Digest{}, strange, 18446744073709551615u};
  const std::string body = Body(server::RunAuditRecord(caller, ran, 100h));
  EXPECT_LT(body.size(), std::size_t{7 * 1024}) << body.size();
  for (const char* field : {" status=200", " exit_code=4294967295", " argc=18446744073709551615", " duration="}) {
    EXPECT_NE(body.find(field), std::string::npos) << field;
  }
  EXPECT_NE(body.find("[... 39600 bytes cut ...]"), std::string::npos);
}

TEST(Audit, DigestInHexadecimal) {
  const os::Sha256Digest abc = os::Sha256::Of(std::as_bytes(std::span("abc", 3))).value();
  EXPECT_EQ(os::HexDigest(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The fingerprint form writes the same 32 bytes as upper-case pairs joined by colons.
  EXPECT_EQ(os::HexDigest(abc, os::HexStyle::Fingerprint),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

}  // namespace
