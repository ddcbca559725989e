// What the POSIX and the Winsock sockets share in telling a connection's two addresses: finding
// the socket under layered streams (TLS, the capture) and reading the addresses the system gives.
// Included by the platform socket files only, after their system headers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "iso/byte_stream.h"
#include "iso/capture.h"

namespace iso {

// The stream of type Socket that `stream` is or is layered over, if any.
template <class Socket>
const Socket* socketUnder(const ByteStream& stream) {
  const ByteStream* s = &stream;
  while (dynamic_cast<const Socket*>(s) == nullptr && s->lower() != nullptr) s = s->lower();
  return dynamic_cast<const Socket*>(s);
}

// The local and remote address of one connection, as getsockname and getpeername gave them;
// nothing when the two are of different families or of neither IPv4 nor IPv6.
inline std::optional<LinkAddresses> linkAddresses(const sockaddr_storage& local, const sockaddr_storage& remote) {
  if (local.ss_family != remote.ss_family) return std::nullopt;
  LinkAddresses a;
  if (local.ss_family == AF_INET) {
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* r = reinterpret_cast<const sockaddr_in*>(&remote);
    std::memcpy(a.local.data(), &l->sin_addr, 4);
    std::memcpy(a.remote.data(), &r->sin_addr, 4);
    a.localPort = ntohs(l->sin_port);
    a.remotePort = ntohs(r->sin_port);
    return a;
  }
  if (local.ss_family == AF_INET6) {
    const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* r = reinterpret_cast<const sockaddr_in6*>(&remote);
    a.v6 = true;
    std::memcpy(a.local.data(), &l->sin6_addr, 16);
    std::memcpy(a.remote.data(), &r->sin6_addr, 16);
    a.localPort = ntohs(l->sin6_port);
    a.remotePort = ntohs(r->sin6_port);
    return a;
  }
  return std::nullopt;
}

}  // namespace iso
