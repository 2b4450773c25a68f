#pragma once
// A port on 127.0.0.1 that nothing listens on, for tests of a refused connection: the
// system picks a free port for a socket bound and then closed again, so a connection
// to it is refused (until something else happens to take the port). When no socket
// can be bound it throws with the reason, so the test fails saying why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

namespace detail {
[[noreturn]] inline void noLoopbackPort(const char* step, int reason) {
  throw std::runtime_error(std::string("test set-up: no free loopback port (") + step +
                           "): " + std::generic_category().message(reason));
}
}  // namespace detail

inline std::uint16_t closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) detail::noLoopbackPort("socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int reason = errno;
    ::close(fd);
    detail::noLoopbackPort("bind", reason);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace testsupport
