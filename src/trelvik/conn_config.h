// The connection settings the command line, a profile and the headless commands fill in: where
// the server is, who we are, the link's hosts and keep-alive, evidence files and TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "iso/tls.h"
#include "trelvik/audit.h"
#include "trelvik/evidence.h"
#include "trelvik/link.h"

namespace trelvik {

class protocolTimeline;

// Connection settings from the command line.
struct iccpConnConfig {
  std::string host = "127.0.0.1";
  int port = 102;
  std::string localAP = "1.1.999.2";
  int localAEQual = 12;
  std::string remoteAP = "1.1.999.1";
  int remoteAEQual = 12;
  std::string password;  // empty: none is sent
  // Redundant servers (host, port) tried in order, keep-alive and reconnection. Empty hosts:
  // host and port above.
  linkSettings link;
  int tpduSizeParam = 16;     // TPDU size parameter the CR proposes (7..16)
  int keepAliveSeconds = 0;   // from a profile; 0: none asked for
  // -timeout: a headless command's wait for the CC, the association's answer and each answer.
  std::chrono::milliseconds commandTimeout{30000};
  evidenceSinks evidence;     // -pcap and -record, opened at start-up
  bool overwrite = false;     // -overwrite: files a command writes (export -o) may replace one
  std::string auditPath;      // -audit, or the profile's audit
  std::shared_ptr<auditJournal> audit;  // opened at start-up when auditPath is set
  // The view's protocol timeline (the view makes it; headless commands have none).
  std::shared_ptr<protocolTimeline> timeline;
  iso::TlsConfig tls;         // TLS under the transport (enabled false: plain TCP)
};

}  // namespace trelvik
