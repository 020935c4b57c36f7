// Asio's accept on Windows goes through AcceptEx and GetAcceptExSockaddrs,
// which the os/ layer resolves from the socket's provider instead of
// importing mswsock.dll. Wine has no AF_UNIX, so they are shown on loopback
// TCP: accepts complete, the peer's address that GetAcceptExSockaddrs
// decodes is the client's own, and bytes cross.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(WinsockExtensions, AsioAcceptsThroughTheResolvedFunctions) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Two connections: the first resolves, the second uses what is kept.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tcp::socket client(io);
    tcp::socket accepted(io);
    tcp::endpoint peer;
    boost::system::error_code acceptError = asio::error::would_block;
    boost::system::error_code connectError = asio::error::would_block;
    acceptor.async_accept(accepted, peer, [&](const boost::system::error_code& e) { acceptError = e; });
    client.async_connect(acceptor.local_endpoint(), [&](const boost::system::error_code& e) { connectError = e; });
    io.restart();
    io.run();
    ASSERT_FALSE(acceptError) << acceptError.message();
    ASSERT_FALSE(connectError) << connectError.message();
    EXPECT_EQ(peer, client.local_endpoint());
    EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());

    const std::string sent = "across " + std::to_string(round);
    asio::write(client, asio::buffer(sent));
    std::string received(sent.size(), '\0');
    asio::read(accepted, asio::buffer(received));
    EXPECT_EQ(received, sent);
  }
}

}  // namespace
