// What the run handler answers and what it learned on the way, and the
// audit record the service writes for every /run: who ran which program,
// and how it ended or why it was refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/crypto.h"
#include "os/socket.h"
#include "util/error.h"
#include "util/log.h"

namespace server {

// What a /run request was about, as far as the handler got with it.
struct RunFacts {
  // The program: the path as named once the record was read, the final
  // path of the opened file once it was opened.
  std::optional<std::string> program;
  // The SHA-256 of the program's bytes, once they were all read.
  std::optional<os::Sha256Digest> sha256;
  std::optional<std::string> workingDir;
  // The length of the argument list (the program's name included); never
  // the arguments themselves, which may hold secrets.
  std::optional<std::size_t> argc;
};

// The run handler's answer.
struct RunAnswer {
  int status = 200;
  // Empty exactly when the status is 200.
  std::optional<util::Error> error;
  // The program's exit code, once it has ended.
  std::optional<std::uint32_t> exitCode;
  // The program ran and was ended, but its process had not ended a while
  // after (it was closing a file of the caller's that does not answer): it
  // was let go, without an exit code.
  bool letGo = false;
  // Refused because its user's runs have let go as many processes as one
  // user may have that have not ended (os::kMaxLetGoPerUser).
  bool overLetGo = false;
  RunFacts facts;

  RunAnswer() = default;
  RunAnswer(int s, std::optional<util::Error> e) : status(s), error(std::move(e)) {}
  // A handler that only answers.
  RunAnswer(std::pair<int, std::optional<util::Error>> answer)  // NOLINT: implicit on purpose
      : RunAnswer(answer.first, std::move(answer.second)) {}
};

// Who sent a request: the connection's peer (never what the record claims).
struct RunCaller {
  std::optional<std::uint32_t> pid;
  std::optional<os::PeerAccount> account;
};

struct AuditRecord {
  util::log::Level level = util::log::LevelInfo;
  std::string message;
  std::vector<util::log::Attr> attrs;
};

// The most bytes of one outside text (a program's path, a working
// directory, a user's id and name) that an audit record carries. A longer
// text keeps its first and last kMaxAuditText / 2 bytes (cut at character
// boundaries) around the mark "[... N bytes cut ...]". Written out, a byte
// takes at most four characters ("\xff"), so the record's four such texts
// take under 6.5 KiB and the whole record always fits one syslog message
// (8 KiB) and one event, its fixed fields (status, exit_code, argc,
// duration) with it.
inline constexpr std::size_t kMaxAuditText = 400;
std::string AuditText(std::string_view text);

// The audit record of one /run: Info "run" when the program ran (200),
// Warn "run refused" otherwise. Attributes in this order, each only when
// known: pid, user_id (Linux uid, Windows SID), user (name), program,
// sha256 (lower-case hex), dir, argc; then always status; exit_code when
// there is one; ended="let go" for a program let go; refused="let go"
// for a run refused at its user's bound of those; always duration.
// Texts from outside go through AuditText.
AuditRecord RunAuditRecord(const RunCaller& caller, const RunAnswer& answer, util::log::Duration duration);

// Writes it through the process's default logger.
void LogRun(const RunCaller& caller, const RunAnswer& answer, util::log::Duration duration);

}  // namespace server
