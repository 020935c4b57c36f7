/*
 * Sends events to syslog under the name given to OpenEventSource. The type becomes the priority;
 * the two numbers of an event are not used. After Close, a source refuses reports with EBADF.
 */
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "os/system_error.h"
#include "os/eventlog.h"

namespace os {
namespace {

int Priority(EventType type) {
  switch (type) {
    case EventType::Error: return LOG_ERR;
    case EventType::Warning: return LOG_WARNING;
    case EventType::Information: return LOG_INFO;
  }
  return LOG_INFO;
}

// openlog keeps the identity's pointer: every name handed to it stays alive
// for the rest of the process.
const char* KeepIdentity(std::string_view name) {
  static std::mutex mutex;
  // Never freed, so the pointers stay valid even during exit. Nodes of a set do not move on
  // insertion, and a repeated name reuses its entry.
  static auto* names = new std::set<std::string, std::less<>>;
  std::lock_guard lock(mutex);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return it->c_str();
}

class Syslog : public EventSource {
 public:
  util::Result<void> Report(EventType type, std::uint16_t, std::uint32_t, std::string_view text) override {
    // The text goes to syslog as a C string, which would end at an embedded NUL.
    if (text.find('\0') != std::string_view::npos) return util::Fail(InvalidArgument());
    if (closed_) return util::Fail(util::Error::FromSystem(EBADF));
    const std::string message(text);
    ::syslog(LOG_DAEMON | Priority(type), "%s", message.c_str());
    return {};
  }

  util::Result<void> Close() override {
    // The exchange lets only the first of several concurrent calls reach closelog.
    if (closed_.exchange(true)) return util::Fail(util::Error::FromSystem(EBADF));
    ::closelog();
    return {};
  }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace

util::Result<std::shared_ptr<EventSource>> OpenEventSource(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return util::Fail(InvalidArgument());
  ::openlog(KeepIdentity(name), LOG_PID, LOG_DAEMON);
  return std::make_shared<Syslog>();
}

}  // namespace os
