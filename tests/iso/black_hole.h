// A loopback port where TCP connects hang: a listener with the smallest backlog that never
// accepts, its queue filled by connections of its own. Further SYNs are dropped, so a connect
// there waits for the system's time-out, as towards a host that does not answer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testpeer {

class BlackHole {
 public:
  BlackHole() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 0) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("black hole: cannot listen");
    port_ = ntohs(a.sin_port);
    // Fill the queue: connects that complete stay queued; the first that does not complete
    // within a short wait shows the queue is full.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) return;  // hangs: the hole is ready
    }
    throw std::runtime_error("black hole: connects never start to hang");
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testpeer
