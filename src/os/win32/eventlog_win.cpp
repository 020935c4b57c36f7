/*
 * Registers a named source with the Windows event log and writes one text at a time through the
 * registration handle. OpenEventSource hands out a shared object whose single piece of state is
 * that handle, held atomically. Close and the destructor both take it by swapping in null, so it
 * is deregistered once, and a later Report or second Close fails with ERROR_INVALID_HANDLE.
 */
#include <windows.h>

#include <atomic>

#include "os/eventlog.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// Report casts an EventType straight to the WORD that ReportEventW takes, so the enumerators must
// keep these values; a mismatch stops the build here.
static_assert(static_cast<WORD>(EventType::Error) == EVENTLOG_ERROR_TYPE);
static_assert(static_cast<WORD>(EventType::Warning) == EVENTLOG_WARNING_TYPE);
static_assert(static_cast<WORD>(EventType::Information) == EVENTLOG_INFORMATION_TYPE);

util::Error ClosedSource() { return util::Error::FromSystem(ERROR_INVALID_HANDLE); }

class WindowsEventSource : public EventSource {
 public:
  explicit WindowsEventSource(HANDLE handle) : handle_(handle) {}
  ~WindowsEventSource() override {
    // Copies of the handler share this source; the last one gone releases
    // the registration.
    if (HANDLE h = handle_.exchange(nullptr)) DeregisterEventSource(h);
  }

  util::Result<void> Report(EventType type, std::uint16_t category, std::uint32_t eventId,
                            std::string_view text) override {
    std::wstring wide = TRY(win32::ToWide(text));
    HANDLE h = handle_.load();
    if (h == nullptr) return util::Fail(ClosedSource());
    LPCWSTR strings[1] = {wide.c_str()};
    if (!ReportEventW(h, static_cast<WORD>(type), category, eventId, nullptr, 1, 0, strings, nullptr)) {
      return util::Fail(util::Error::FromLastSystemError());
    }
    return {};
  }

  util::Result<void> Close() override {
    HANDLE h = handle_.exchange(nullptr);
    if (h == nullptr) return util::Fail(ClosedSource());
    if (!DeregisterEventSource(h)) return util::Fail(util::Error::FromLastSystemError());
    return {};
  }

 private:
  std::atomic<HANDLE> handle_;
};

}  // namespace

util::Result<std::shared_ptr<EventSource>> OpenEventSource(std::string_view name) {
  const std::wstring wname = TRY(win32::ToWide(name));
  HANDLE h = RegisterEventSourceW(nullptr, wname.c_str());
  if (h == nullptr) return util::Fail(util::Error::FromLastSystemError());
  return std::make_shared<WindowsEventSource>(h);
}

}  // namespace os
