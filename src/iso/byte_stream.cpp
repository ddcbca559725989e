/*
 * Turns a host and port into dial text and takes IPv6 brackets off again: "::1" with port 102
 * becomes "[::1]:102", while a plain name stays bare.
 */
#include "iso/byte_stream.h"

#include "core/strf.h"

namespace iso {

std::string dialAddress(const std::string& host, int port) {
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) return core::strf("[%s]:%d", host.c_str(), port);
  return core::strf("%s:%d", host.c_str(), port);
}

std::string unbracketHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace iso
