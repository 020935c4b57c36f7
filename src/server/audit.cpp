#include "server/audit.h"

namespace server {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string AuditText(std::string_view text) {
  if (text.size() <= kMaxAuditText) return std::string(text);
  std::size_t headEnd = kMaxAuditText / 2;
  while (headEnd > 0 && IsContinuationByte(text[headEnd])) --headEnd;
  std::size_t tailBegin = text.size() - kMaxAuditText / 2;
  while (tailBegin < text.size() && IsContinuationByte(text[tailBegin])) ++tailBegin;
  return std::string(text.substr(0, headEnd)) + "[... " + std::to_string(tailBegin - headEnd) + " bytes cut ...]" +
         std::string(text.substr(tailBegin));
}

AuditRecord RunAuditRecord(const RunCaller& caller, const RunAnswer& answer, util::log::Duration duration) {
  using util::log::Attr;
  AuditRecord record;
  const bool ran = answer.status == 200;
  record.level = ran ? util::log::LevelInfo : util::log::LevelWarn;
  record.message = ran ? "run" : "run refused";
  auto& a = record.attrs;
  if (caller.pid) a.push_back(Attr{"pid", std::uint64_t{*caller.pid}});
  if (caller.account) {
    a.push_back(Attr{"user_id", AuditText(caller.account->id)});
    a.push_back(Attr{"user", AuditText(caller.account->name)});
  }
  const RunFacts& f = answer.facts;
  if (f.program) a.push_back(Attr{"program", AuditText(*f.program)});
  if (f.sha256) a.push_back(Attr{"sha256", os::HexDigest(*f.sha256)});
  if (f.workingDir) a.push_back(Attr{"dir", AuditText(*f.workingDir)});
  if (f.argc) a.push_back(Attr{"argc", std::uint64_t{*f.argc}});
  a.push_back(Attr{"status", std::int64_t{answer.status}});
  if (answer.exitCode) a.push_back(Attr{"exit_code", std::uint64_t{*answer.exitCode}});
  if (answer.letGo) a.push_back(Attr{"ended", std::string("let go")});
  if (answer.overLetGo) a.push_back(Attr{"refused", std::string("let go")});
  a.push_back(Attr{"duration", duration});
  return record;
}

void LogRun(const RunCaller& caller, const RunAnswer& answer, util::log::Duration duration) {
  AuditRecord record = RunAuditRecord(caller, answer, duration);
  // Only the attributes are moved out, so level and message stay intact whichever argument is
  // evaluated first.
  util::log::Default().LogAttrs(record.level, record.message, std::move(record.attrs));
}

}  // namespace server
