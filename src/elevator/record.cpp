/*
 * Supplies the wording for the JSON errors that DecodeRecord reports.
 */
#include "elevator/record.h"

namespace elevator {

std::string_view JsonKind(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object: return "object";
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
    case boost::json::kind::null: return "null";
    // Boost.JSON has separate kinds for signed, unsigned and floating-point numbers; messages call
    // them all "number".
    default: return "number";
  }
}

util::Error JsonError(const boost::system::error_code& ec) { return util::Error::New("json: " + ec.message()); }

}  // namespace elevator
