#pragma once
// A listening socket on a free payload-server port of 127.0.0.1,
// for tests that stand in for the payload server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "context/payload_origin.h"

namespace tov::voice::testing {

// The listening descriptor, or -1 when every port is taken; `port` is set on success.
inline int listen_on_payload_port(int backlog, uint16_t& port) {
  for (int p = kPayloadPortBase; p < kPayloadPortBase + kPayloadPortCount; ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Earlier connections left in TIME_WAIT must not keep the port taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0) {
      port = static_cast<uint16_t>(p);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace tov::voice::testing
