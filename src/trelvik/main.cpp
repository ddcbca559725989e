// trelvik: a full-screen terminal client for TASE.2 / ICCP servers.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "buildinfo/version.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/strf.h"
#include "iso/tls.h"
#include "sim/simulator.h"
#include "tase2/agreement.h"
#include "tase2/supervisor.h"
#include "term/program.h"
#include "trelvik/cli.h"
#include "trelvik/evidence.h"
#include "trelvik/model.h"
#include "trelvik/password_file.h"
#include "trelvik/profiles.h"

int main(int argc, char** argv) {
  // Decoded reports are allocated and freed at a high rate on the receive thread; keep the heap
  // instead of handing its pages back to the system after every report.
  core::keepHeapForReuse();
  core::Flags flags(argc > 0 ? argv[0] : "trelvik");
  const auto& logLevel =
      flags.Choice("log-level", "silent", {"silent", "error", "info", "debug"}, "log level: silent, error, info, debug");
  const auto& host = flags.String("host", "127.0.0.1",
                                  "ICCP server host; redundant servers as a comma-separated list, each optionally "
                                  "host:port, tried in order (a,b:1102)");
  const auto& port = flags.Int("port", 102, 1, 65535, "ICCP server port");
  const auto& localAP = flags.String("local-ap", "1.1.999.2", "local AP title, an object identifier such as 1.1.999.2");
  const auto& localAE = flags.Int("local-ae", 12, "local AE qualifier, a 32-bit integer");
  const auto& remoteAP = flags.String("remote-ap", "1.1.999.1", "remote AP title, an object identifier such as 1.1.999.1");
  const auto& remoteAE = flags.Int("remote-ae", 12, "remote AE qualifier, a 32-bit integer");
  const auto& password = flags.String("password", "", "ACSE authentication password to send (empty = none)");
  const auto& logPath = flags.String(
      "log", "", "write the protocol log to this file, at level debug unless -log-level is given (empty = discard)");
  const auto& passwordFile =
      flags.String("password-file", "", "read the ACSE password from the first line of this file (only its owner may read it)");
  const auto& demo = flags.Bool("demo", false, "start the bundled simulator on a free local port and connect to it");
  const auto& keepAlive = flags.String("keepalive", "10s",
                                       "silence after which the link is checked with one request, and how long that "
                                       "request may take (0 = off)");
  const auto& pcapPath = flags.String(
      "pcap", "", "write every TPKT sent and received to this file as a pcap capture for Wireshark (the ACSE password is masked)");
  const auto& recordPath = flags.String(
      "record", "", "write every MMS request, answer, error and report, decoded, to this file as JSON lines");
  const auto& auditPath = flags.String(
      "audit", "", "append one JSON line per control action (write, data set, transfer set) to this journal");
  const auto& overwrite = flags.Bool("overwrite", false, "let -pcap, -record and export -o replace an existing file");
  const auto& reconnect = flags.Bool("reconnect", true, "reconnect automatically when the link is lost");
  const auto& tls = flags.Bool("tls", false, "secure the association with TLS (default port 3782 then)");
  const auto& tlsCA = flags.String("tls-ca", "", "trusted CAs for the server's certificate (PEM; empty = the system's)");
  const auto& tlsCert = flags.String("tls-cert", "", "client certificate to present (PEM)");
  const auto& tlsKey = flags.String("tls-key", "", "private key of -tls-cert (PEM; must not be readable by others)");
  const auto& version = flags.Bool("version", false, "print the version, source commit, build date, compiler and libraries");
  const auto& configPath = flags.String(
      "config", "", "connection profiles file (default: trelvik/servers.toml in the user's configuration folder)");
  const auto& profileName =
      flags.String("profile", "", "connect with the named profile of the -config file; flags given override it");
  const auto& tpduSize = flags.Int("tpdu-size", 16, 7, 16,
                                   "TPDU size the connection request proposes, as the parameter 7..16 (2^n octets)");
  const auto& timeout = flags.String("timeout", "30s",
                                     "how long a headless command waits for the connection's confirm and for each "
                                     "answer of the server");
  flags.SetEpilog(trelvik::cli::commandUsage());
  flags.ParseOrExit(argc, argv);
  if (!flags.Args().empty() && flags.Args().front() == "help") {
    std::fputs(flags.Usage().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (version) {
    std::fputs(buildinfo::VersionText("trelvik").c_str(), stdout);
    return 0;
  }
  // The agreement's names as the command line gives them: a title or qualifier the association
  // request would not carry as written ends the start here, before anything is dialled.
  for (const auto& [flag, text] : {std::pair{"local-ap", &localAP}, std::pair{"remote-ap", &remoteAP}}) {
    if (auto arcs = tase2::ParseAPTitle(*text); !arcs) {
      std::fprintf(stderr, "-%s: %s\n", flag, arcs.error().c_str());
      return 2;
    }
  }
  auto localAEQual = tase2::CheckAEQualifier(localAE);
  auto remoteAEQual = tase2::CheckAEQualifier(remoteAE);
  for (const auto& [flag, qual] : {std::pair{"local-ae", &localAEQual}, std::pair{"remote-ae", &remoteAEQual}}) {
    if (!*qual) {
      std::fprintf(stderr, "-%s: %s\n", flag, qual->error().c_str());
      return 2;
    }
  }

  // A profile gives every setting the command line leaves out.
  trelvik::serverProfile profile;
  if (!profileName.empty()) {
    const std::string path = !configPath.empty() ? configPath
                                                 : trelvik::defaultProfilesPath(std::getenv("XDG_CONFIG_HOME"),
                                                                                std::getenv("HOME"),
                                                                                std::getenv("APPDATA"));
    if (path.empty()) {
      std::fprintf(stderr, "config: no configuration folder known; name the file with -config\n");
      return 2;
    }
    auto set = trelvik::loadProfiles(path);
    if (!set) {
      std::fprintf(stderr, "config: %s\n", set.error().c_str());
      return 2;
    }
    auto it = set->find(profileName);
    if (it == set->end()) {
      std::fprintf(stderr, "config: %s has no profile %s\n", path.c_str(), core::quote(profileName).c_str());
      return 2;
    }
    profile = it->second;
  }
  trelvik::iccpConnConfig cfg;
  cfg.host = host;
  cfg.port = static_cast<int>(port);
  cfg.localAP = localAP;
  cfg.localAEQual = *localAEQual;
  cfg.remoteAP = remoteAP;
  cfg.remoteAEQual = *remoteAEQual;
  cfg.tls = iso::TlsConfig{tls, tlsCA, tlsCert, tlsKey};
  cfg.overwrite = overwrite;
  cfg.auditPath = auditPath;
  cfg.tpduSizeParam = static_cast<int>(tpduSize);
  std::string pwFile = passwordFile;
  trelvik::applyProfile(profile, [&](std::string_view flag) { return flags.IsSet(flag); }, cfg, pwFile);
  // A certificate or CA given without -tls would leave the user believing the link is secured
  // while it runs in the clear.
  if (!cfg.tls.enabled) {
    for (const char* f : {"tls-ca", "tls-cert", "tls-key"}) {
      if (flags.IsSet(f)) {
        std::fprintf(stderr, "-%s is given but TLS is off: add -tls\n", f);
        return 2;
      }
    }
  }
  if (cfg.tls.enabled) {
    if (!iso::tlsAvailable()) {
      std::fprintf(stderr, "-tls: TLS is not available in this build\n");
      return 2;
    }
    // The registered port of ICCP over TLS, unless a port was asked for.
    if (!flags.IsSet("port") && !profile.port) cfg.port = 3782;
    if (cfg.tls.certFile.empty() != cfg.tls.keyFile.empty()) {
      std::fprintf(stderr, "-tls-cert and -tls-key go together\n");
      return 2;
    }
    if (!cfg.tls.keyFile.empty()) {
      if (auto st = iso::checkKeyFile(cfg.tls.keyFile); !st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 2;
      }
    }
  }

  // The host (from the flag or the profile) may name several servers.
  auto hosts = tase2::ParseHostList(cfg.host, cfg.port);
  if (!hosts) {
    std::fprintf(stderr, "invalid value for -host: %s\n", hosts.error().c_str());
    return 2;
  }
  auto keepAliveMs = trelvik::parseDuration(keepAlive);
  if (!keepAliveMs || keepAliveMs->count() < 0) {
    std::fprintf(stderr, "invalid value for -keepalive: %s\n",
                 keepAliveMs ? "negative duration" : keepAliveMs.error().c_str());
    return 2;
  }
  if (!flags.IsSet("keepalive") && cfg.keepAliveSeconds > 0) keepAliveMs = std::chrono::seconds(cfg.keepAliveSeconds);
  auto timeoutMs = trelvik::parseDuration(timeout);
  if (!timeoutMs || timeoutMs->count() <= 0) {
    std::fprintf(stderr, "invalid value for -timeout: %s\n",
                 timeoutMs ? "must be more than 0" : timeoutMs.error().c_str());
    return 2;
  }
  cfg.commandTimeout = *timeoutMs;
  cfg.host = hosts->front().Host;
  cfg.port = hosts->front().Port;
  cfg.link.hosts = *hosts;
  cfg.link.keepAlive = *keepAliveMs;
  cfg.link.reconnect = reconnect;

  std::string pass = password;
  if (!pwFile.empty()) {
    auto p = trelvik::readPasswordFile(pwFile);
    if (!p) {
      // Named by where it was given: the flag, or the profile's line.
      const bool fromProfile = !flags.IsSet("password-file") && profile.passwordFileAt;
      std::fprintf(stderr, "%s: %s\n", fromProfile ? (*profile.passwordFileAt + ": password-file").c_str() : "-password-file",
                   p.error().c_str());
      return 2;
    }
    pass = std::move(*p);
  }

  // A log file asked for without a level holds what was exchanged, which only debug shows.
  const std::string level = !logPath.empty() && !flags.IsSet("log-level") ? std::string("debug") : std::string(logLevel);
  core::setLogLevelsByName(level);  // one of the names the option accepts

  std::FILE* logFile = nullptr;
  if (!logPath.empty()) {
    auto f = core::createLogFile(logPath);
    if (!f) {
      std::fprintf(stderr, "open log file: %s\n", f.error().c_str());
      return 1;
    }
    logFile = *f;
    core::logger().setOutput(logFile);
  } else {
    core::logger().discard();
  }

  cfg.password = pass;
  // Evidence files are opened now, so that a path that cannot be written stops the start.
  if (auto ev = trelvik::openEvidence(pcapPath, recordPath, overwrite, pass); !ev) {
    std::fprintf(stderr, "%s\n", ev.error().c_str());
    if (logFile != nullptr) std::fclose(logFile);
    return 1;
  } else {
    cfg.evidence = std::move(*ev);
  }

  std::unique_ptr<sim::Simulator> demoSim;
  if (demo) {
    sim::Options so;
    so.host = "127.0.0.1";
    so.port = 0;
    so.logLevel = 0;
    demoSim = std::make_unique<sim::Simulator>(so);
    auto p = demoSim->Start();
    if (!p) {
      std::fprintf(stderr, "trelvik error: demo simulator: %s\n", p.error().c_str());
      return 1;
    }
    cfg.host = "127.0.0.1";
    cfg.port = *p;
    cfg.link.hosts = {{cfg.host, cfg.port}};
  }
  // The journal of control actions is opened now too: one that cannot be written stops the start.
  if (!cfg.auditPath.empty()) {
    auto j = trelvik::auditJournal::Open(
        cfg.auditPath, {tase2::HostPortText({cfg.host, cfg.port}), cfg.remoteAP});
    if (!j) {
      std::fprintf(stderr, "audit journal: %s\n", j.error().c_str());
      if (logFile != nullptr) std::fclose(logFile);
      return 1;
    }
    cfg.audit = std::move(*j);
  }

  // A command word after the connection flags runs that command instead of the view.
  if (!flags.Args().empty()) {
    trelvik::cli::Streams io;
    io.errIsTerminal = core::stderrIsTerminal();
    const int rc = trelvik::cli::runCommand(cfg, flags.Args(), io);
    if (demoSim) demoSim->Stop();
    std::fflush(nullptr);
    if (logFile != nullptr) std::fclose(logFile);
    return rc;
  }

  auto m = trelvik::initialModel(cfg);
  int status = 0;
  {
    term::Options opts;
    opts.altScreen = true;
    opts.mouseCellMotion = true;
    term::Program program(*m, opts);
    auto res = program.Run();
    if (!res) {
      std::fprintf(stderr, "trelvik error: %s\n", res.error().c_str());
      status = 1;
    }
  }
  // A connection or discovery that failed is reported once the screen is back, and the exit
  // status says so, however the user left the error screen.
  if (status == 0 && m->quitFrom == trelvik::stateError) {
    const std::string reason = m->lastErr ? m->lastErr->text() : std::string("no detail");
    std::fprintf(stderr, "trelvik error: %s: %s\n", m->status.c_str(), trelvik::displayText(reason, 2000).c_str());
    status = 1;
  }
  // Quitting released the session already (close does nothing more then); a loop ended by a
  // signal has not: the session is ended in order here, within its bound.
  if (m->conn) m->conn->close();
  if (demoSim) demoSim->Stop();
  if (status == 0 && logFile != nullptr) std::fclose(logFile);
  return status;
}
