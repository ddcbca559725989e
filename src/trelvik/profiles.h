// Connection profiles: named servers with their connection settings, kept in a TOML file so a
// user types "-profile plant-a" instead of a line of addresses and titles. Flags given on the
// command line override what the profile says. A password never sits in a profile, only the
// path of the file that holds it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "trelvik/discover.h"

namespace trelvik {

// One server's settings; absent ones leave the flag's value.
struct serverProfile {
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> localAP;
  std::optional<int> localAE;
  std::optional<std::string> remoteAP;
  std::optional<int> remoteAE;
  std::optional<std::string> passwordFile;
  std::optional<std::string> passwordFileAt;  // "file:line:column" of password-file, for messages
  std::optional<int> tpduSize;  // TPDU size parameter the CR proposes, 7..16
  std::optional<int> keepAliveSeconds;
  std::optional<bool> tls;  // TLS under the transport, with the files below
  std::optional<std::string> tlsCA, tlsCert, tlsKey;
  std::optional<std::string> audit;  // the audit journal's file
  bool operator==(const serverProfile&) const = default;
};

using profileSet = std::map<std::string, serverProfile, std::less<>>;

// The profiles of a file's text, one table per server:
//
//   [servers.plant-a]
//   host = "10.0.0.5"
//   port = 102
//   local-ap = "1.1.999.2"
//   local-ae = 12
//   remote-ap = "1.1.999.1"
//   remote-ae = 12
//   password-file = "/home/op/.config/trelvik/plant-a.pw"
//   tpdu-size = 10
//   keep-alive = 30
//   audit = "/home/op/iccp-audit.jsonl"
//
// Errors name the file, the line and the column: a malformed file with the parser's message,
// an unknown setting, a value of the wrong type or range, an AP title that is no object
// identifier or an AE qualifier the association request cannot carry (tase2/agreement.h), and a
// password written in the profile.
core::Result<profileSet> parseProfiles(std::string_view text, const std::string& fileName);
// Reads and parses a file.
core::Result<profileSet> loadProfiles(const std::string& path);

// Takes from the profile every setting whose flag was not given (flagGiven answers for a flag
// name such as "host"). The password file is a setting like the others; the TPDU size and the
// keep-alive have no flags and come from the profile when it has them.
void applyProfile(const serverProfile& p, const std::function<bool(std::string_view)>& flagGiven,
                  iccpConnConfig& cfg, std::string& passwordFile);

// Where the profiles live when -config does not say: trelvik/servers.toml under
// $XDG_CONFIG_HOME, else under ~/.config (on Windows under %APPDATA%). Empty when none of the
// variables is set.
std::string defaultProfilesPath(const char* xdgConfigHome, const char* home, const char* appData);

}  // namespace trelvik
