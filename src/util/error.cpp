/*
 * Builds error chains and searches them. Each wrap renders the full message at once and keeps the
 * cause behind a shared pointer to const, so copies of an error share one chain. A wrapper gets no
 * code of its own; the lookup finds it by walking inwards.
 */
#include "util/error.h"

namespace util {

Error Error::New(std::string message) { return Error(std::move(message)); }

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message_.size());
  message.append(context).append(": ").append(cause.message_);
  Error e(std::move(message));
  // Moves the cause last, since its message is read above.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromSyscall(std::string_view context, std::int64_t code) {
  return Wrap(context, FromSystem(static_cast<SystemCode>(code)));
}

Error Error::FromSyscall(std::string_view op, std::string_view subject, std::int64_t code) {
  std::string context;
  context.reserve(op.size() + 1 + subject.size());
  context.append(op).append(" ").append(subject);
  return FromSyscall(context, code);
}

std::optional<SystemCode> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

}  // namespace util
