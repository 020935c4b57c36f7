// Error values: every operation returns its result together with an error,
// never throws across module borders. An Error is a message with an optional
// cause; Wrap prepends context ("open executable: " + cause) and keeps the
// cause reachable. System errors carry their code and read as the system's text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// A system error code: a Win32 error (GetLastError) on Windows, an errno
// value on Linux.
using SystemCode = std::uint32_t;

class [[nodiscard]] Error {
 public:
  // A plain error with the given message.
  static Error New(std::string message);
  // "context: " + the cause's message; the cause stays reachable.
  static Error Wrap(std::string_view context, Error cause);
  // The system's text for a code (see os/system_error.h for the rules).
  static Error FromSystem(SystemCode code);
  // FromSystem with the calling thread's last system error.
  static Error FromLastSystemError();
  // A failed system call: "context: " + the system's text for `code`, an
  // errno value or a Win32 error in whatever integer type the call reports
  // it (in the manner of AK's Error::from_syscall).
  static Error FromSyscall(std::string_view context, std::int64_t code);
  // The same for a call on a named object: "op subject: " + the text
  // ("open /etc/x: No such file or directory").
  static Error FromSyscall(std::string_view op, std::string_view subject, std::int64_t code);

  const std::string& Message() const { return message_; }
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }
  // The code of this error or of the nearest cause that carries one.
  std::optional<SystemCode> Code() const;
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;

 private:
  explicit Error(std::string message) : message_(std::move(message)) {}

  std::string message_;
  std::optional<SystemCode> code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The empty success value of a Result<void>.
inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error::New(std::move(message))); }
inline std::unexpected<Error> WrapFail(std::string_view context, Error cause) {
  return Fail(Error::Wrap(context, std::move(cause)));
}

}  // namespace util

// Evaluates a Result-valued expression; on error returns the error from the
// enclosing function, otherwise yields the value (SerenityOS-style TRY).
#define TRY(expr)                                                           \
  ({                                                                        \
    auto _try_result = (expr);                                              \
    if (!_try_result) return ::util::Fail(std::move(_try_result).error()); \
    std::move(_try_result).value();                                         \
  })

// TRY that prepends "context: " to the error on its way up.
#define TRY_CTX(context, expr)                                                           \
  ({                                                                                     \
    auto _try_result = (expr);                                                           \
    if (!_try_result) return ::util::WrapFail((context), std::move(_try_result).error()); \
    std::move(_try_result).value();                                                      \
  })
