/*
 * Tests the command-line parser. Options are registered first, each registration returning a
 * reference to the stored value; Parse then fills those values and returns nullopt to go on or an
 * exit status to end with, 0 for help and 2 for an error. Its text output goes into the string
 * passed in, while ParseOrExit prints and ends the process itself. ClientFlags is the shared set
 * of options, built afresh for each parse so that no value carries over.
 */
#include "core/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core {
namespace {

// The client's nine options, in the order it registers them.
struct ClientFlags {
  // Must stay the first member: the references below are initialised in declaration order by
  // calling it. They refer to values that live in f, which is why they show the parsed values
  // after Parse without being read again.
  Flags f{"trelvik"};
  const std::string& logLevel = f.String("log-level", "silent", "log level: silent, error, info, debug");
  const std::string& host = f.String("host", "127.0.0.1", "ICCP server host");
  // Registered without a range, so any integer is accepted here; the form with limits is tested
  // further down.
  const std::int64_t& port = f.Int("port", 102, "ICCP server port");
  const std::string& localAP = f.String("local-ap", "1.1.999.2", "local AP title");
  const std::int64_t& localAE = f.Int("local-ae", 12, "local AE qualifier");
  const std::string& remoteAP = f.String("remote-ap", "1.1.999.1", "remote AP title");
  const std::int64_t& remoteAE = f.Int("remote-ae", 12, "remote AE qualifier");
  const std::string& password = f.String("password", "", "ACSE authentication password to send (empty = none)");
  const std::string& log = f.String("log", "", "write protocol logs to this file (empty = discard)");
};

// Success is nullopt, not 0: a status of 0 means the usage text was asked for and the program
// should end.
TEST(Flags, DefaultsWithNoArguments) {
  ClientFlags c;
  std::string err;
  EXPECT_EQ(c.f.Parse({}, err), std::nullopt);
  EXPECT_EQ(err, "");
  EXPECT_EQ(c.logLevel, "silent");
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 102);
  EXPECT_EQ(c.localAP, "1.1.999.2");
  EXPECT_EQ(c.localAE, 12);
  EXPECT_EQ(c.remoteAP, "1.1.999.1");
  EXPECT_EQ(c.remoteAE, 12);
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(c.log, "");
}

TEST(Flags, ValueForms) {
  ClientFlags c;
  std::string err;
  // One or two dashes are equal, and a value follows "=" or is the next argument. Only the first
  // "=" separates, so the password is "a=b". The argument after an option that needs a value is
  // taken as it is, even "-5" or an empty string. "extra" is the first plain argument and ends the
  // parsing.
  const std::vector<std::string> args = {"-host",     "10.0.0.1", "--port=2102", "-password=a=b", "--local-ae",
                                         "-5",        "-log",     "",            "extra",         "-port",
                                         "7"};
  EXPECT_EQ(c.f.Parse(args, err), std::nullopt) << err;
  EXPECT_EQ(c.host, "10.0.0.1");
  EXPECT_EQ(c.port, 2102);  // the later "-port 7" comes after the first plain argument
  EXPECT_EQ(c.password, "a=b");
  EXPECT_EQ(c.localAE, -5);
  EXPECT_EQ(c.log, "");
  EXPECT_EQ(c.f.Args(), (std::vector<std::string>{"extra", "-port", "7"}));

  ClientFlags d;
  // "--" ends the options and is itself dropped, so "-host" and "x" stay plain arguments and host
  // keeps its default. Integers may carry a base prefix: 0x10 is 16.
  EXPECT_EQ(d.f.Parse({"-port", "0x10", "--", "-host", "x"}, err), std::nullopt);
  EXPECT_EQ(d.port, 16);
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.f.Args(), (std::vector<std::string>{"-host", "x"}));
}

// Parsing stops at the first error or request for help, so "--help" followed by an unknown option
// still gives 0. The twenty-digit port fails because it does not fit in 64 bits, and "12x" because
// the whole value has to be a number.
TEST(Flags, ErrorsAndHelpGiveExitStatus) {
  struct C {
    std::vector<std::string> args;
    std::optional<int> status;
    const char* errHas;
  } cases[] = {
      {{"-nosuch"}, 2, "option provided but not defined: -nosuch"},
      {{"--nosuch=1"}, 2, "-nosuch"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for option -port"},
      {{"-port=12x"}, 2, "\"12x\""},
      {{"-port="}, 2, "invalid value \"\""},
      {{"-port", "99999999999999999999"}, 2, "invalid value"},
      {{"-port"}, 2, "option needs an argument: -port"},
      {{"---port=1"}, 2, "bad option syntax"},
      {{"-h"}, 0, "Usage of trelvik:"},
      {{"-help"}, 0, "Usage of trelvik:"},
      {{"--help", "-nosuch"}, 0, "Usage of trelvik:"},
      {{"-host", "h", "-h"}, 0, "Usage of trelvik:"},
  };
  for (const auto& c : cases) {
    ClientFlags f;
    std::string err;
    EXPECT_EQ(f.f.Parse(c.args, err), c.status) << c.args[0];
    EXPECT_NE(err.find(c.errHas), std::string::npos) << err;
    if (c.status == 2) {
      // One line, named after the program.
      EXPECT_EQ(err.find("trelvik: "), 0u) << err;
      // The first newline is also the last character, which proves there is exactly one line.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
  }
}

// Ranges, choices and stray arguments are refused before anything runs; other options added
// the same way are checked the same way.
TEST(Flags, RangesChoicesAndStrayArguments) {
  // The limits belong to the range: 65535 passes, 0 and 70000 do not. Whole messages are compared,
  // so a change of wording in the parser has to be repeated here.
  struct C {
    std::vector<std::string> args;
    std::optional<int> status;
    const char* err;
  } cases[] = {
      {{"-port", "70000"}, 2, "trelvik: invalid value \"70000\" for option -port: must be 1..65535 (-help lists the options)\n"},
      {{"-port", "-1"}, 2, "trelvik: invalid value \"-1\" for option -port: must be 1..65535 (-help lists the options)\n"},
      {{"-port", "0"}, 2, "trelvik: invalid value \"0\" for option -port: must be 1..65535 (-help lists the options)\n"},
      {{"-port", "65535"}, std::nullopt, ""},
      {{"-log-level", "verbose"}, 2,
       "trelvik: invalid value \"verbose\" for option -log-level: use one of silent, error, info, debug (-help lists "
       "the options)\n"},
      {{"-log-level=debug"}, std::nullopt, ""},
      {{"-port", "2102", "stray"}, 2, "trelvik: unexpected argument: \"stray\" (-help lists the options)\n"},
      {{"--", "-port"}, 2, "trelvik: unexpected argument: \"-port\" (-help lists the options)\n"},
  };
  for (const auto& c : cases) {
    Flags f{"trelvik"};
    f.Choice("log-level", "silent", {"silent", "error", "info", "debug"}, "log level");
    f.Int("port", 102, 1, 65535, "ICCP server port");
    // Turns anything left over after the options into an error, including what follows "--", where
    // "-port" is no longer read as an option.
    f.NoArguments();
    std::string err;
    EXPECT_EQ(f.Parse(c.args, err), c.status) << c.args[0];
    EXPECT_EQ(err, c.err);
  }
}

// String defaults are quoted and integers are not; an empty default, as for password and log, gets
// no "(default ...)" at all. The order is that of registration, not of the alphabet.
TEST(Flags, UsageListsEveryOptionInOrder) {
  ClientFlags c;
  EXPECT_EQ(c.f.Usage(),
            "Usage of trelvik:\n"
            "  -log-level string\n"
            "    \tlog level: silent, error, info, debug (default \"silent\")\n"
            "  -host string\n"
            "    \tICCP server host (default \"127.0.0.1\")\n"
            "  -port int\n"
            "    \tICCP server port (default 102)\n"
            "  -local-ap string\n"
            "    \tlocal AP title (default \"1.1.999.2\")\n"
            "  -local-ae int\n"
            "    \tlocal AE qualifier (default 12)\n"
            "  -remote-ap string\n"
            "    \tremote AP title (default \"1.1.999.1\")\n"
            "  -remote-ae int\n"
            "    \tremote AE qualifier (default 12)\n"
            "  -password string\n"
            "    \tACSE authentication password to send (empty = none)\n"
            "  -log string\n"
            "    \twrite protocol logs to this file (empty = discard)\n");
}

// A bare "-v" means true and does not take the next argument as its value, so "-w=false" is still
// read as an option. Other words after "=" are refused with status 2.
TEST(Flags, BoolOptions) {
  Flags f("x");
  const bool& v = f.Bool("v", false, "verbose");
  const bool& w = f.Bool("w", true, "warn");
  std::string err;
  EXPECT_EQ(f.Parse({"-v", "-w=false"}, err), std::nullopt);
  EXPECT_TRUE(v);
  EXPECT_FALSE(w);
  EXPECT_EQ(f.Parse({"-v=maybe"}, err), 2);
}

// EXPECT_EXIT runs the call in a child process and matches what it writes to standard error, so
// the exit does not end the test run. googletest runs suites with names ending in DeathTest ahead
// of the others.
TEST(FlagsDeathTest, ParseOrExitEndsTheProgram) {
  // Laid out like argv: the count of 3 includes the program name, which ParseOrExit has to skip.
  // Taken as an argument, the name would be a plain one and end the parsing before "-port".
  const char* bad[] = {"trelvik", "-port", "abc"};
  EXPECT_EXIT(ClientFlags().f.ParseOrExit(3, bad), ::testing::ExitedWithCode(2),
              "trelvik: invalid value \"abc\" for option -port: not an integer");
  // The listing asked for goes to standard output: nothing of it on standard error.
  const char* help[] = {"trelvik", "-help"};
  EXPECT_EXIT(ClientFlags().f.ParseOrExit(2, help), ::testing::ExitedWithCode(0),
              ::testing::Not(::testing::HasSubstr("-remote-ae")));
}

}  // namespace
}  // namespace core
