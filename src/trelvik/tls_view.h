// How a secured link shows: its mark in the header and the server certificate's lines in the
// root detail.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "iso/tls.h"

namespace trelvik {

// "TLS TLSv1.3 TLS_AES_256_GCM_SHA384", styled for the header.
std::string tlsHeaderMark(const iso::TlsSessionInfo& info);

// The detail lines: a heading, a warning when the certificate expires within 30 days (or has),
// then protocol, cipher and each certificate of the chain. `now` is the wall-clock time.
std::vector<std::string> tlsDetailLines(const iso::TlsSessionInfo& info, std::time_t now);

}  // namespace trelvik
