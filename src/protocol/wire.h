// What both ends of the local run protocol share: the stream socket they
// speak over and the header that carries a program's exit code.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string_view>

namespace protocol {

// The server and the client are written against a stream protocol that
// Asio chooses at run time (the family a socket is opened with): the
// product speaks it over AF_UNIX only (LocalProtocol, which converts to
// it), and nothing of the product opens any other family. A test may carry
// the same code over another stream (loopback TCP under Wine, which has no
// AF_UNIX).
using Stream = boost::asio::generic::stream_protocol;
using Socket = Stream::socket;
using LocalProtocol = boost::asio::local::stream_protocol;

// The response header of a 200 answer to /run: the program's exit code in
// decimal (Windows: GetExitCodeProcess's 32-bit value; Linux: the exit
// status, or 128 + the signal number).
inline constexpr std::string_view kExitCodeHeader = "Tolvane-Exit-Code";

// The response header of the /ping answer of a service that starts a
// program on a pseudoconsole when the run record gives the console's size
// (value "yes"). A client relays a pseudoconsole's stream only to a
// service that says so: an older one would give the program the pipes
// themselves.
inline constexpr std::string_view kPseudoConsoleHeader = "Tolvane-Pseudo-Console";

}  // namespace protocol
