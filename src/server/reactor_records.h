// The records the reactor of an io_context keeps for descriptors.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace server {

// How many records the connection loop reserves as it starts: the
// connections and programs of a burst of 500 `exec`s from several users
// hold about 500 descriptors in the loop at once.
inline constexpr std::size_t kReservedReactorRecords = 512;

// Linux: asio's epoll reactor keeps a record for every descriptor it has
// registered, and keeps the records of closed descriptors for the next ones
// (a pool that never shrinks). Records first made in the middle of a burst
// lie between the burst's other blocks, and when those are freed each
// record keeps its page resident. Registering `count` descriptors at once
// here (duplicates of one eventfd, closed again at once) makes that many
// records while the heap is small, low in it, where every later descriptor
// takes one of them. Nothing on Windows: the I/O completion port keeps no
// records of its own.
void ReserveReactorRecords(boost::asio::io_context& ioc, std::size_t count);

}  // namespace server
