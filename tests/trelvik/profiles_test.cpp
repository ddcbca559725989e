// Connection profiles from TOML: every setting read, and every mistake named with its place.
#include "trelvik/profiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace trelvik {
namespace {

// Checks the way from TOML text to connection settings in three stages. parseProfiles turns the
// text into profiles keyed by server name, or into one error that starts with the file name passed
// in; loadProfiles does so from a path. applyProfile then lays one profile over a connection
// configuration, leaving alone the settings whose flags were given. defaultProfilesPath works out
// where the file is looked for from environment values passed as arguments, so the tests need not
// touch the real environment.
TEST(Profiles, ReadsEverySetting) {
  const char* text = R"(# two servers
[servers.plant-a]
host = "10.0.0.5"
port = 10102
local-ap = "1.1.999.2"
local-ae = 12
remote-ap = "1.1.999.1"
remote-ae = 33
password-file = "/home/op/plant-a.pw"
tpdu-size = 10
keep-alive = 30
tls = true
tls-ca = "/etc/trelvik/ca.pem"
tls-cert = "/home/op/op.pem"
tls-key = "/home/op/op.key"
audit = "/home/op/plant-a-audit.jsonl"

[servers."lab box"]
host = "::1"
)";
  auto set = parseProfiles(text, "servers.toml");
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->size(), 2u);
  serverProfile a;
  a.host = "10.0.0.5";
  a.port = 10102;
  a.localAP = "1.1.999.2";
  a.localAE = 12;
  a.remoteAP = "1.1.999.1";
  a.remoteAE = 33;
  a.passwordFile = "/home/op/plant-a.pw";
  a.passwordFileAt = "servers.toml:9:17";  // where messages about the file point
  a.tpduSize = 10;
  a.keepAliveSeconds = 30;
  a.tls = true;
  a.tlsCA = "/etc/trelvik/ca.pem";
  a.tlsCert = "/home/op/op.pem";
  a.tlsKey = "/home/op/op.key";
  a.audit = "/home/op/plant-a-audit.jsonl";
  EXPECT_EQ(set->at("plant-a"), a);
  // Only host is set, so the comparison also demands that each setting left out of the section
  // keeps its default. The quoted key lets the name contain a space.
  serverProfile lab;
  lab.host = "::1";
  EXPECT_EQ(set->at("lab box"), lab);

  // A text without any section is a valid, empty set and not an error.
  auto empty = parseProfiles("", "servers.toml");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Profiles, MistakesAreNamedWithFileAndLine) {
  // Columns count from 1 and point at the value when the value is wrong: in "port = 70000" the key
  // and " = " fill seven columns, hence 2:8. An unknown setting points at its key, hence 2:1, and
  // an unknown section at the name after the bracket, hence 1:2. The malformed row fixes only the
  // line.
  const struct {
    const char* name;
    const char* text;
    const char* want;  // the error's beginning
  } cases[] = {
      {"malformed", "[servers.a]\nhost = \"x\nport = 1\n", "cfg.toml:2:"},
      {"password in the profile", "[servers.a]\nhost = \"x\"\npassword = \"hunter2\"\n",
       "cfg.toml:3:12: a password does not belong in profile \"a\""},
      {"unknown setting", "[servers.a]\nhots = \"x\"\n", "cfg.toml:2:1: unknown setting \"hots\" in profile \"a\""},
      {"port as text", "[servers.a]\nport = \"102\"\n", "cfg.toml:2:8: port must be a whole number"},
      {"port out of range", "[servers.a]\nport = 70000\n", "cfg.toml:2:8: port must be between 1 and 65535"},
      {"tpdu size out of range", "[servers.a]\ntpdu-size = 17\n", "cfg.toml:2:13: tpdu-size must be between 7 and 16"},
      {"host as number", "[servers.a]\nhost = 5\n", "cfg.toml:2:8: host must be a text"},
      {"tls as text", "[servers.a]\ntls = \"yes\"\n", "cfg.toml:2:7: tls must be true or false"},
      {"other section", "[server.a]\nhost = \"x\"\n", "cfg.toml:1:2: unknown section \"server\""},
      // The agreement's names, by the rule the endpoint uses (tase2/agreement.h).
      {"AP title no object identifier", "[servers.a]\nhost = \"x\"\nlocal-ap = \"banana\"\n",
       "cfg.toml:3:12: local-ap: \"banana\" is not an object identifier: arc 1 (\"banana\") is not a decimal number"},
      {"AP title of one arc", "[servers.a]\nremote-ap = \"5\"\n",
       "cfg.toml:2:13: remote-ap: \"5\" is not an object identifier: it has one arc"},
      {"AP title second arc", "[servers.a]\nremote-ap = \"1.40.2\"\n",
       "cfg.toml:2:13: remote-ap: \"1.40.2\" is not an object identifier: under 0 and 1"},
      {"AP title as number", "[servers.a]\nlocal-ap = 1.1\n", "cfg.toml:2:12: local-ap must be a text"},
      {"AE qualifier too large", "[servers.a]\nremote-ae = 99999999999\n",
       "cfg.toml:2:13: remote-ae: 99999999999 is not an AE qualifier this client can send"},
      {"AE qualifier too small", "[servers.a]\nlocal-ae = -2147483649\n",
       "cfg.toml:2:12: local-ae: -2147483649 is not an AE qualifier"},
      {"AE qualifier as text", "[servers.a]\nlocal-ae = \"12\"\n", "cfg.toml:2:12: local-ae must be a whole number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = parseProfiles(tc.text, "cfg.toml");
    ASSERT_FALSE(r);
    // A prefix check, so a row may leave out the tail of a long message.
    EXPECT_EQ(r.error().text().rfind(tc.want, 0), 0u) << r.error().text();
    // The password itself is never repeated in a message.
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos);
  }
  // The edges of what is taken.
  auto edges = parseProfiles("[servers.a]\nlocal-ap = \"0.39\"\nremote-ap = \"2.999.4294967295\"\n"
                             "local-ae = -2147483648\nremote-ae = 2147483647\n",
                             "cfg.toml");
  // 39 is the highest second arc allowed under 0 and 1, while under 2 it may be larger, as 999
  // shows. The qualifiers sit on the limits of a signed 32-bit number; -2147483649, one lower, is
  // refused in the table above.
  ASSERT_TRUE(edges) << edges.error().text();
  EXPECT_EQ(edges->at("a").localAE, INT32_MIN);
  EXPECT_EQ(edges->at("a").remoteAE, INT32_MAX);
  EXPECT_EQ(edges->at("a").remoteAP, "2.999.4294967295");

  auto missing = loadProfiles("/nonexistent/trelvik/servers.toml");
  ASSERT_FALSE(missing);
  // With no text read there is no line or column, so the message carries the path alone.
  EXPECT_EQ(missing.error().text(), "/nonexistent/trelvik/servers.toml: cannot be read");
}

TEST(Profiles, FlagsGivenOverrideTheProfile) {
  auto set = parseProfiles("[servers.a]\nhost = \"10.0.0.5\"\nport = 10102\nremote-ae = 33\n"
                           "password-file = \"/p/a.pw\"\ntpdu-size = 10\ntls = true\ntls-ca = \"/p/ca.pem\"\n"
                           "tls-key = \"/p/k.pem\"\naudit = \"/p/audit.jsonl\"\n",
                           "s.toml");
  ASSERT_TRUE(set) << set.error().text();
  // Starts as the flags would have left it; applyProfile then writes the profile's settings into
  // it.
  iccpConnConfig cfg;
  cfg.host = "192.0.2.1";  // given with -host
  // Holding a value does not protect a setting. The callback answers false for "port", so the
  // profile's 10102 replaces 102 below.
  cfg.port = 102;          // the flag's default
  std::string pwFile;
  cfg.tls.keyFile = "/given/k.pem";  // given with -tls-key
  // The callback takes the flag's name without its dash and says whether it was given. The
  // password file path comes back through pwFile, not through the configuration.
  applyProfile(set->at("a"), [](std::string_view flag) { return flag == "host" || flag == "tls-key"; }, cfg, pwFile);
  EXPECT_TRUE(cfg.tls.enabled);
  EXPECT_EQ(cfg.tls.caFile, "/p/ca.pem");
  // The choice is made per setting, not per group: the key file stays from the flag while the CA
  // file beside it comes from the profile.
  EXPECT_EQ(cfg.tls.keyFile, "/given/k.pem");
  EXPECT_EQ(cfg.host, "192.0.2.1");
  EXPECT_EQ(cfg.port, 10102);
  EXPECT_EQ(cfg.remoteAEQual, 33);
  // The test never sets this one, so 12 is the value a new iccpConnConfig starts with.
  EXPECT_EQ(cfg.localAEQual, 12);  // not in the profile: the flag's value stays
  EXPECT_EQ(cfg.tpduSizeParam, 10);
  EXPECT_EQ(pwFile, "/p/a.pw");
  EXPECT_EQ(cfg.auditPath, "/p/audit.jsonl");
  // -audit given: the flag's file stays.
  iccpConnConfig given;
  // A separate configuration, so that the audit path from the first call cannot affect this check.
  given.auditPath = "/flag/audit.jsonl";
  applyProfile(set->at("a"), [](std::string_view flag) { return flag == "audit"; }, given, pwFile);
  EXPECT_EQ(given.auditPath, "/flag/audit.jsonl");
}

TEST(Profiles, DefaultPath) {
  struct Case {
    // In these three fields nullptr stands for a variable that is not set and "" for one that is
    // set but empty; the rows expect both to count as absent.
    const char* xdgConfigHome;
    const char* home;
    const char* appData;
    std::string want;
  };
  // Outside Windows, XDG_CONFIG_HOME wins, then HOME with .config added, and the application data
  // folder is ignored: an empty first value with "/home/op" gives
  // "/home/op/.config/trelvik/servers.toml". On Windows only that folder counts. The last row,
  // with nothing set, holds on both.
  const Case cases[] = {
#ifdef _WIN32
      // The roaming application data folder, whatever the POSIX variables say.
      {"/x/cfg", "/home/op", R"(C:\Users\op\AppData\Roaming)", R"(C:\Users\op\AppData\Roaming\trelvik\servers.toml)"},
      {nullptr, nullptr, R"(D:\profiles\op)", R"(D:\profiles\op\trelvik\servers.toml)"},
      {"/x/cfg", "/home/op", "", ""},
      {"/x/cfg", "/home/op", nullptr, ""},
#else
      {"/x/cfg", "/home/op", "/appdata", "/x/cfg/trelvik/servers.toml"},
      {"", "/home/op", nullptr, "/home/op/.config/trelvik/servers.toml"},
      {nullptr, "/home/op", "/appdata", "/home/op/.config/trelvik/servers.toml"},
      {nullptr, "", "/appdata", ""},
#endif
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // An empty result means there is no default place, as opposed to a path relative to the
    // current directory.
    EXPECT_EQ(defaultProfilesPath(c.xdgConfigHome, c.home, c.appData), c.want);
  }
}

}  // namespace
}  // namespace trelvik
