// The query-component escaper and unescaper over any bytes: what is escaped
// unescapes to itself, what unescapes escapes and unescapes to the same,
// and a failure names the escape at fault.
#include <cstdint>
#include <string>

#include "check.h"
#include "elevator/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = elevator::QueryEscape(text);
  fuzz::Check(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+%") ==
                  std::string::npos,
              "the escaped form holds a byte it must not", escaped);
  const auto back = elevator::QueryUnescape(escaped);
  fuzz::Check(back.has_value() && *back == text, "the escaped text does not unescape to itself", escaped);

  const auto unescaped = elevator::QueryUnescape(text);
  if (!unescaped) {
    const std::string message = unescaped.error().Message();
    fuzz::Check(message.rfind("invalid URL escape \"%", 0) == 0, "an unexpected error", message);
    fuzz::Check(text.find('%') != text.npos, "an escape error without a %", message);
    return 0;
  }
  const auto again = elevator::QueryUnescape(elevator::QueryEscape(*unescaped));
  fuzz::Check(again.has_value() && *again == *unescaped, "the unescaped text does not round-trip", *unescaped);
  fuzz::Check(unescaped->size() <= text.size(), "unescaping made the text longer");
  return 0;
}
