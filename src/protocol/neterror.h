// Errors of the socket and HTTP layer as error values: system errors read as
// the system's text, the end of a stream as "EOF".
#pragma once

#include <boost/system/error_code.hpp>

#include "util/error.h"

namespace protocol {

util::Error NetError(const boost::system::error_code& ec);

}  // namespace protocol
