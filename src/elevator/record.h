// Records: the argument and result types of the functions that may run
// elevated, and their JSON form. A record is an aggregate struct whose
// fields are listed with BOOST_DESCRIBE_STRUCT; that list gives the JSON
// object's keys.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/mp11/algorithm.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace elevator {

template <typename T>
concept Record = std::is_class_v<T> && !std::is_union_v<T> && std::is_aggregate_v<T> &&
                 boost::describe::has_describe_members<T>::value;

// The empty record: what doInstall and doUninstall take and return.
struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

// The kind of a JSON value, for messages: "object", "array", "string",
// "number", "true", "false" or "null".
std::string_view JsonKind(const boost::json::value& value);

// A parse error of a JSON document as an error value ("json: " + text).
util::Error JsonError(const boost::system::error_code& ec);

// The JSON object of a record, compact ("{}" for the empty record).
template <Record T>
util::Result<std::string> EncodeRecord(const T& record) {
  return boost::json::serialize(boost::json::value_from(record));
}

// Decodes one JSON document into a fresh, zero-initialised record:
// - null leaves the record as it is; any other value but an object fails;
// - keys that name a field set it (null leaves it as it is), other keys are
//   skipped, missing keys leave their field as it is;
// - a syntax error, an empty document, or anything after the document but
//   white space fails.
template <Record T>
util::Result<T> DecodeRecord(std::string_view document) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(boost::json::string_view(document.data(), document.size()), ec);
  if (ec) return util::Fail(JsonError(ec));
  T record{};
  if (value.is_null()) return record;
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return util::Fail("json: cannot decode " + std::string(JsonKind(value)) + " into a record");
  std::optional<util::Error> error;
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Fields>([&](auto field) {
    if (error) return;
    const auto found = object->find(field.name);
    if (found == object->end() || found->value().is_null()) return;
    using Field = std::remove_cvref_t<decltype(record.*field.pointer)>;
    auto decoded = boost::json::try_value_to<Field>(found->value());
    if (!decoded) {
      error = util::Error::New("json: field \"" + std::string(field.name) + "\": cannot decode " +
                               std::string(JsonKind(found->value())) + ": " + decoded.error().message());
      return;
    }
    record.*field.pointer = std::move(*decoded);
  });
  if (error) return util::Fail(std::move(*error));
  return record;
}

}  // namespace elevator
