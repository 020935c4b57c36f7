#include "server/reactor_records.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace server {

#ifdef _WIN32

void ReserveReactorRecords(boost::asio::io_context&, std::size_t) {}

#else

void ReserveReactorRecords(boost::asio::io_context& ioc, std::size_t count) {
  const int first = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (first < 0) return;
  std::vector<boost::asio::posix::stream_descriptor> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    boost::system::error_code ec;
    auto& d = held.emplace_back(ioc);
    if (d.assign(fd, ec)) {
      ::close(fd);
      break;
    }
  }
  // Nothing runs the context yet, so no event of these is taken; and once
  // every descriptor of the eventfd is closed, epoll drops them all (it
  // keeps a registration while any duplicate of its file is open).
  held.clear();  // the records go back to the reactor's pool
  ::close(first);
}

#endif

}  // namespace server
