// The elevated records' JSON reader over any bytes, for a record with
// fields of every kind the records use: a decoded record is written and
// read back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "elevator/record.h"

namespace {

// A record nested in `Sample`, so the round trip also covers an object inside an object and a list
// of numbers.
struct Inner {
  std::string name;
  std::vector<std::int64_t> values;
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, values))

struct Sample {
  std::string text;
  std::int64_t number = 0;
  std::uint32_t status = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::string> maybe;
  Inner inner;
  bool operator==(const Sample&) const = default;
};
// The defaulted `==` compares all the fields, but Boost.Describe shows only those listed here: a
// field added to the struct must be added to this list too.
BOOST_DESCRIBE_STRUCT(Sample, (), (text, number, status, flag, list, maybe, inner))

template <typename T>
void RoundTrip(std::string_view text) {
  const auto decoded = elevator::DecodeRecord<T>(text);
  if (!decoded) {
    // A refused input is a normal end, provided that the error text starts with "json: ".
    fuzz::Check(decoded.error().Message().rfind("json: ", 0) == 0, "an error not of the reader",
                decoded.error().Message());
    return;
  }
  const auto written = elevator::EncodeRecord(*decoded);
  fuzz::Check(written.has_value(), "a decoded record cannot be written");
  // The records are compared, not the texts: the input may differ from the written form in
  // spacing, say, and still be right.
  const auto back = elevator::DecodeRecord<T>(*written);
  fuzz::Check(back.has_value() && *back == *decoded, "the written record does not read back", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<Sample>(text);
  // `Empty` is only decoded, not written back, and its error may have any wording but an empty
  // one.
  const auto empty = elevator::DecodeRecord<elevator::Empty>(text);
  fuzz::Check(empty.has_value() || !empty.error().Message().empty(), "an error without text");
  return 0;
}
