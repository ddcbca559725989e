/*
 * Reads server profiles from TOML and lays a chosen one over the connection settings. loadProfiles
 * passes the file's text to parseProfiles, which gives each server's table to readProfile; that
 * one picks a setter by key, and the setter checks the value and fills one optional field. The
 * first fault ends the whole load, so one bad profile makes the others unavailable too.
 * applyProfile is a separate, later step that relies on an unset field meaning "not in the
 * profile".
 */
#include "trelvik/profiles.h"

#include <cstdint>
#include <fstream>
#include <sstream>

// The library is used header-only: nothing to link, and its errors are caught right here.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "core/strf.h"
#include "tase2/agreement.h"

namespace trelvik {

namespace {

std::string where(const std::string& file, const toml::source_region& r) {
  return core::strf("%s:%u:%u", file.c_str(), static_cast<unsigned>(r.begin.line),
                    static_cast<unsigned>(r.begin.column));
}

// The key is a view that need not end in a null byte, so it is printed by its length.
core::Error badValue(const std::string& file, const toml::node& n, std::string_view key, const char* want) {
  return core::Error(core::strf("%s: %.*s must be %s", where(file, n.source()).c_str(), static_cast<int>(key.size()),
                                key.data(), want));
}

// Takes strings only, so a bare 12 is refused where a text is wanted. An empty text is accepted
// and counts as set, so applyProfile will copy it.
core::Status setText(const std::string& file, const toml::node& n, std::string_view key,
                     std::optional<std::string>& out) {
  auto v = n.value<std::string>();
  if (!v || !n.is_string()) return core::fail(badValue(file, n, key, "a text"));
  out = std::move(*v);
  return {};
}

// An AP title, checked as the endpoint will check it.
core::Status setAPTitle(const std::string& file, const toml::node& n, std::string_view key,
                        std::optional<std::string>& out) {
  if (auto st = setText(file, n, key, out); !st) return st;
  // The parsed arcs serve only as a check; the profile keeps the text as written.
  if (auto arcs = tase2::ParseAPTitle(*out); !arcs) {
    return core::fail(core::strf("%s: %.*s: %s", where(file, n.source()).c_str(), static_cast<int>(key.size()),
                                 key.data(), arcs.error().c_str()));
  }
  return {};
}

// An AE qualifier the association request carries unchanged.
core::Status setAEQualifier(const std::string& file, const toml::node& n, std::string_view key,
                            std::optional<int>& out) {
  // The type test makes the dereference below sound and refuses 12.0 and a quoted "12".
  if (!n.is_integer()) return core::fail(badValue(file, n, key, "a whole number"));
  auto v = tase2::CheckAEQualifier(*n.value<std::int64_t>());
  if (!v) {
    return core::fail(core::strf("%s: %.*s: %s", where(file, n.source()).c_str(), static_cast<int>(key.size()),
                                 key.data(), v.error().c_str()));
  }
  out = *v;
  return {};
}

core::Status setBool(const std::string& file, const toml::node& n, std::string_view key, std::optional<bool>& out) {
  if (!n.is_boolean()) return core::fail(badValue(file, n, key, "true or false"));
  out = n.value<bool>();
  return {};
}

core::Status setInt(const std::string& file, const toml::node& n, std::string_view key, std::optional<int>& out,
                    std::int64_t lo, std::int64_t hi) {
  if (!n.is_integer()) return core::fail(badValue(file, n, key, "a whole number"));
  // The range is tested in 64 bits, before the cast to int: 4294967398 would otherwise narrow to
  // 102 on common platforms and pass as a port. Both ends are allowed.
  const std::int64_t v = *n.value<std::int64_t>();
  if (v < lo || v > hi) {
    return core::fail(badValue(file, n, key, core::strf("between %lld and %lld", static_cast<long long>(lo),
                                                         static_cast<long long>(hi)).c_str()));
  }
  out = static_cast<int>(v);
  return {};
}

// Keys must match exactly, in lower case, and may come in any order. An empty table gives a
// profile with nothing set.
core::Result<serverProfile> readProfile(const std::string& file, const std::string& name, const toml::table& t) {
  serverProfile p;
  for (const auto& [k, node] : t) {
    const std::string_view key = k.str();
    core::Status st;
    if (key == "host") {
      st = setText(file, node, key, p.host);
    } else if (key == "port") {
      st = setInt(file, node, key, p.port, 1, 65535);
    } else if (key == "local-ap") {
      st = setAPTitle(file, node, key, p.localAP);
    } else if (key == "local-ae") {
      st = setAEQualifier(file, node, key, p.localAE);
    } else if (key == "remote-ap") {
      st = setAPTitle(file, node, key, p.remoteAP);
    } else if (key == "remote-ae") {
      st = setAEQualifier(file, node, key, p.remoteAE);
    } else if (key == "password-file") {
      st = setText(file, node, key, p.passwordFile);
      // Keeps the position of the value, so that a later message about the password file can point
      // into the profile.
      p.passwordFileAt = where(file, node.source());
    } else if (key == "tpdu-size") {
      st = setInt(file, node, key, p.tpduSize, 7, 16);
    } else if (key == "keep-alive") {
      // 0 is allowed; the upper end is one day in seconds.
      st = setInt(file, node, key, p.keepAliveSeconds, 0, 86400);
    } else if (key == "tls") {
      st = setBool(file, node, key, p.tls);
    } else if (key == "tls-ca") {
      st = setText(file, node, key, p.tlsCA);
    } else if (key == "tls-cert") {
      st = setText(file, node, key, p.tlsCert);
    } else if (key == "tls-key") {
      st = setText(file, node, key, p.tlsKey);
    } else if (key == "audit") {
      st = setText(file, node, key, p.audit);
    } else if (key == "password") {
      // Has a branch of its own so that the user learns about password-file instead of reading
      // "unknown setting". The message gives the position and the profile's name but not the
      // value.
      return core::fail(core::strf("%s: a password does not belong in profile %s: put it in a file of its own and "
                                   "name that file with password-file",
                                   where(file, node.source()).c_str(), core::quote(name).c_str()));
    } else {
      // Refusing unknown keys makes a typing error such as "prot" visible. The position is that of
      // the key, not of its value.
      return core::fail(core::strf("%s: unknown setting %s in profile %s", where(file, k.source()).c_str(),
                                   core::quote(std::string(key)).c_str(), core::quote(name).c_str()));
    }
    // The one check for all the setters above: a new branch only has to assign st.
    if (!st) return core::fail(st.error());
  }
  return p;
}

}  // namespace

core::Result<profileSet> parseProfiles(std::string_view text, const std::string& fileName) {
  toml::table doc;
  // toml++ reports malformed text by throwing; it is turned into a Result here, so callers need no
  // handler for it.
  try {
    doc = toml::parse(text, fileName);
  } catch (const toml::parse_error& e) {
    return core::fail(core::strf("%s: %.*s", where(fileName, e.source()).c_str(),
                                 static_cast<int>(e.description().size()), e.description().data()));
  }
  profileSet out;
  for (const auto& [k, node] : doc) {
    // Only the servers table may stand at the top level, so a "host" written above the first
    // [servers.NAME] is refused rather than ignored. Text without any tables gives an empty set.
    if (k.str() != "servers" || !node.is_table()) {
      return core::fail(core::strf("%s: unknown section %s (servers are [servers.NAME] tables)",
                                   where(fileName, k.source()).c_str(), core::quote(std::string(k.str())).c_str()));
    }
    for (const auto& [name, server] : *node.as_table()) {
      if (!server.is_table()) {
        return core::fail(core::strf("%s: servers.%s must be a table", where(fileName, server.source()).c_str(),
                                     std::string(name.str()).c_str()));
      }
      auto p = readProfile(fileName, std::string(name.str()), *server.as_table());
      if (!p) return core::fail(p.error());
      // TOML forbids defining a key twice and the parser refuses it, so emplace meets no name
      // already present.
      out.emplace(std::string(name.str()), std::move(*p));
    }
  }
  return out;
}

core::Result<profileSet> loadProfiles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::strf("%s: cannot be read", path.c_str()));
  std::ostringstream text;
  // An empty file puts text into a failed state, but str() still returns "", which parses as no
  // profiles.
  text << in.rdbuf();
  return parseProfiles(text.str(), path);
}

// The order of precedence is a given flag, then the profile, then what cfg already holds. The
// flags' values and defaults must therefore be in cfg before this runs.
void applyProfile(const serverProfile& p, const std::function<bool(std::string_view)>& flagGiven,
                  iccpConnConfig& cfg, std::string& passwordFile) {
  // Tests whether the optional is set, not its value, so tls = false in a profile does replace a
  // true. With port = 102 in the profile and a given port flag of 103, cfg.port stays 103; without
  // that flag it becomes 102.
  auto take = [&](const char* flag, auto& into, const auto& from) {
    if (from && !flagGiven(flag)) into = *from;
  };
  take("host", cfg.host, p.host);
  take("port", cfg.port, p.port);
  take("local-ap", cfg.localAP, p.localAP);
  take("local-ae", cfg.localAEQual, p.localAE);
  take("remote-ap", cfg.remoteAP, p.remoteAP);
  take("remote-ae", cfg.remoteAEQual, p.remoteAE);
  take("password-file", passwordFile, p.passwordFile);
  take("tls", cfg.tls.enabled, p.tls);
  take("tls-ca", cfg.tls.caFile, p.tlsCA);
  take("tls-cert", cfg.tls.certFile, p.tlsCert);
  take("tls-key", cfg.tls.keyFile, p.tlsKey);
  take("audit", cfg.auditPath, p.audit);
  take("tpdu-size", cfg.tpduSizeParam, p.tpduSize);
  // Taken without asking flagGiven. A 0 in the profile is copied too.
  if (p.keepAliveSeconds) cfg.keepAliveSeconds = *p.keepAliveSeconds;
}

// The arguments are the variables' values, null when unset; an empty one is treated the same as an
// unset one. The path is only built, not looked up, so the file may not exist.
std::string defaultProfilesPath(const char* xdgConfigHome, const char* home, const char* appData) {
#ifdef _WIN32
  (void)xdgConfigHome;
  (void)home;
  if (appData != nullptr && *appData != '\0') return std::string(appData) + "\\trelvik\\servers.toml";
  return "";
#else
  (void)appData;
  // Goes before home: "/cfg" gives "/cfg/trelvik/servers.toml", whatever home holds.
  if (xdgConfigHome != nullptr && *xdgConfigHome != '\0') return std::string(xdgConfigHome) + "/trelvik/servers.toml";
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/trelvik/servers.toml";
  return "";
#endif
}

}  // namespace trelvik
