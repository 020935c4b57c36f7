// The platform rules of os/service.h that need no system call, compiled in
// both builds.
#include <charconv>

#include "os/service.h"
#include "util/ascii.h"

namespace os {

// Turns a service's outcome into what each service manager is told, and judges from gathered facts
// whether such a manager started the process. A body's result passes through ServiceExitCodes in
// StatusReports::Finish, goes to the report callback as a StatusRecord, and NotifyMessage can
// render that record as text for systemd. Finish belongs after the last Send, since it reports the
// stopped status that Send drops.
std::pair<std::uint32_t, std::uint32_t> ServiceExitCodes(ServiceExit exit) {
  if (exit.code == 0) return {0, 0};
  if (exit.serviceSpecific) return {kErrorServiceSpecific, exit.code};
  return {exit.code, 0};
}

void StatusReports::Send(const ServiceStatus& status) {
  if (status.state == kServiceStopped) return;  // reported by Finish, with the exit codes
  report_(StatusRecord{status, 0, 0});
}

void StatusReports::Finish(ServiceExit exit) {
  const auto [win32, specific] = ServiceExitCodes(exit);
  // Nothing remembers an earlier call, so a second Finish would report stopped again.
  report_(StatusRecord{ServiceStatus{kServiceStopped, 0, 0, 0}, win32, specific});
}

std::string NotifyMessage(const StatusRecord& record) {
  switch (record.status.state) {
    case kServiceStartPending: return "STATUS=start pending";
    case kServiceRunning: return "READY=1\nSTATUS=running";
    case kServiceStopPending: return "STOPPING=1\nSTATUS=stop pending";
    case kServiceStopped: {
      // A service-specific code 3 is recorded as (1066, 3), so `n` is 3 and the text ends in
      // "stopped with exit status 3" and EXIT_STATUS=3.
      const std::uint32_t n =
          record.win32ExitCode == kErrorServiceSpecific ? record.serviceSpecificExitCode : record.win32ExitCode;
      const std::string code = std::to_string(n);
      return "STOPPING=1\nSTATUS=stopped" + (n == 0 ? std::string() : " with exit status " + code) +
             "\nEXIT_STATUS=" + code;
    }
    default: return "STATUS=state " + std::to_string(record.status.state);
  }
}

namespace {

// An empty variable counts as unset.
bool Set(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

bool ParentIsServiceControlManager(std::uint32_t parentPid, std::span<const ProcessEntry> processes) {
  for (const ProcessEntry& p : processes) {
    // The first entry with the parent's id decides; later ones are not looked at.
    if (p.pid == parentPid) return p.sessionId == 0 && util::EqualFoldAscii(p.imageName, "services.exe");
  }
  return false;
}

bool StartedByServiceManager(const ServiceManagerFacts& facts) {
  if (!Set(facts.invocationId) || !Set(facts.notifySocket)) return false;
  long manager = 1;
  if (Set(facts.managerPid)) {
    const std::string& s = *facts.managerPid;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), manager);
    // The whole text must be one positive number: "12ab" stops early and is refused. A failed
    // parse leaves `manager` at 1, so without the `ec` test it could pass for process 1.
    if (ec != std::errc() || end != s.data() + s.size() || manager <= 0) return false;
  }
  return facts.parentPid == manager;
}

}  // namespace os
