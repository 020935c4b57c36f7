/*
 * Maps a Boost error code to an error value, testing for stream ends first and falling back to the
 * code's own message.
 */
#include "protocol/neterror.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace protocol {

util::Error NetError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) return util::Error::New("EOF");
  if (ec == boost::beast::http::error::partial_message) return util::Error::New("unexpected EOF");
  // The number is a system code only in this category.
  if (ec.category() == boost::system::system_category()) {
    return util::Error::FromSystem(static_cast<util::SystemCode>(ec.value()));
  }
  return util::Error::New(ec.message());
}

}  // namespace protocol
