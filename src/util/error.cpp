#include "util/error.h"

namespace util {

Error Error::New(std::string message) { return Error(std::move(message)); }

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message_.size());
  message.append(context).append(": ").append(cause.message_);
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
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
