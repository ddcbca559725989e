// trelvik-sim: the TASE.2 server simulator as a program. Prints one line
// "listening on <host>:<port>" on standard output once it accepts connections, logs to
// standard error, and stops cleanly on SIGINT or SIGTERM (on Windows: Ctrl-C, Ctrl-Break or the console closing).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "buildinfo/version.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/platform.h"
#include "iso/tls.h"
#include "sim/logging.h"
#include "sim/simulator.h"

// Exit codes: 0 after -version or a requested stop, 1 when the replay file or the start fails, 2
// for option values refused here. Options are declared, parsed, copied into opts and checked
// before any of the simulator runs.
int main(int argc, char** argv) {
  core::Flags flags("trelvik-sim");
  // These are references into flags, bound to the defaults now and read only after ParseOrExit has
  // filled in the command line. A copy taken here would keep the default.
  const auto& host = flags.String("host", "127.0.0.1", "address to listen on");
  const auto& port = flags.Int("port", 102, "TCP port; 0 picks a free one");
  const auto& domains = flags.Int("domains", 2, "number of domains (bilateral tables)");
  const auto& points = flags.Int("points", 44, "indication points per domain (up to 100000)");
  const auto& slots = flags.Int("slots", 4, "DS transfer set slots per domain");
  const auto& page = flags.Int("page", 100, "names per GetNameList answer");
  const auto& seed = flags.Int("seed", 1, "seed of the values and their changes");
  const auto& password = flags.String("password", "", "ACSE password the clients must present (empty: none)");
  const auto& changeRate = flags.Int("changes", 5, "value changes per second in each domain (0 freezes the values)");
  const auto& reportMs = flags.Int("report-ms", -1,
                                   "milliseconds between interval reports (-1: each slot's Interval, 0: as fast as the "
                                   "connection takes them)");
  const auto& tpdu = flags.Int("tpdu", 16, "largest TPDU size parameter accepted (7..16)");
  const auto& latency = flags.Int("latency", 0,
                                  "emulate a WAN link: hold every answer and report back this many milliseconds "
                                  "(requests in flight overlap)");
  const auto& jitter = flags.Int("jitter", 0, "add a random 0..MS milliseconds to -latency (drawn from -seed)");
  const std::string faultHelp = "misbehaviour: none, refuse, close-after-cc, stray, tiny, tpdu7, late[:MS], "
                                "never[@request:N], silent[@request:N], dr|er|abort@cr|connect|request[:N]|report[:N], "
                                "drop@request[:N]|report[:N], refuse-select, fail-operate, malformed:SHAPE@POINT with the "
                                "shapes " +
                                sim::MalformedShapesHelp();
  const auto& fault = flags.String("fault", "none", faultHelp);
  const auto& hostile = flags.Bool("hostile", false, "names and strings with terminal escapes and huge texts");
  const auto& noNextDSTS =
      flags.Bool("no-next-dsts", false, "no Next_DSTransfer_Set variable (clients must name the transfer set slot)");
  const auto& noIdentityVars =
      flags.Bool("no-identity-vars", false, "no VendorName/ModelName/Revision variables (identity by Identify only)");
  const auto& refuseListings = flags.String(
      "refuse-list", "", "comma-separated scopes whose name listings are refused: vmd and/or domain names");
  const auto& refuseQueries = flags.String("refuse-query", "",
                                           "comma-separated objects (D/name, or a VMD name) whose type description "
                                           "or data set members are refused");
  const auto& replay = flags.String("replay", "",
                                    "play the information reports of this trelvik -record file to every client that "
                                    "starts a transfer set, spaced as recorded");
  const auto& replaySpeed = flags.Int("replay-speed", 1, "play a -replay N times faster");
  const auto& messagesMs = flags.Int("messages", 0,
                                     "send an information message every MS milliseconds to each client that enabled "
                                     "them (IM_Transfer_Set in every domain); 0: no IM_Transfer_Set");
  const auto& tlsCert = flags.String("tls-cert", "", "serve TLS with this certificate (PEM, chain after it)");
  const auto& tlsKey = flags.String("tls-key", "", "private key of -tls-cert (PEM; must not be readable by others)");
  const auto& tlsCA = flags.String("tls-ca", "", "demand client certificates signed by these CAs (PEM)");
  const auto& logLevelName = flags.Choice("log-level", "error", {"silent", "error", "info", "debug", "0", "1", "2", "3"},
                                          "log level on standard error: silent, error, info, debug (or 0..3)");
  const auto& selectTimeout = flags.Int("select-timeout", 30, "seconds a device stays selected after its select");
  const auto& logLevel = flags.Int("loglevel", 1, 0, 3, "the same as -log-level, by number (older spelling)");
  const auto& version = flags.Bool("version", false, "print the version, source commit, build date, compiler and libraries");
  // No option value may be read above this line.
  flags.ParseOrExit(argc, argv);
  if (version) {
    std::fputs(buildinfo::VersionText("trelvik-sim").c_str(), stdout);
    return 0;
  }

  // The casts below come before the range checks, but the checks look at the flag values
  // themselves, not at the narrowed copies, and opts is not used until they have passed.
  sim::Options opts;
  opts.host = host;
  opts.port = static_cast<int>(port);
  opts.domains = static_cast<int>(domains);
  opts.pointsPerDomain = static_cast<int>(points);
  opts.transferSetsPerDomain = static_cast<int>(slots);
  opts.pageSize = static_cast<int>(page);
  opts.seed = static_cast<std::uint64_t>(seed);
  opts.password = password;
  // A certificate alone decides whether TLS is on; that a key comes with it is checked further
  // down.
  opts.tls = iso::TlsConfig{!std::string(tlsCert).empty(), tlsCA, tlsCert, tlsKey};
  opts.changeRate = static_cast<double>(changeRate);
  // Any negative value leaves the field as Options sets it, so that 0 can keep its own meaning of
  // no pause between reports.
  if (reportMs >= 0) opts.reportIntervalMs = static_cast<int>(reportMs);
  opts.maxTPduSizeParam = static_cast<int>(tpdu);
  opts.latencyMs = static_cast<int>(latency);
  opts.jitterMs = static_cast<int>(jitter);
  opts.hostile = hostile;
  opts.logLevel = static_cast<int>(logLevel);
  // -log-level wins over -loglevel, but only when it was given: its default "error" would
  // otherwise undo a lone -loglevel 3.
  if (flags.IsSet("log-level")) {
    static constexpr std::string_view kNames[] = {"silent", "error", "info", "debug"};
    const std::string& name = logLevelName;
    for (int i = 0; i < 4; ++i) {
      // The index is the level, so "debug" and "3" both give 3.
      if (name == kNames[i] || name == std::to_string(i)) opts.logLevel = i;
    }
  }
  // The flags say what to leave out and the options what to offer, hence the negation.
  opts.identityVariables = !noIdentityVars;
  opts.nextTransferSet = !noNextDSTS;
  opts.messagesMs = static_cast<int>(messagesMs);
  // Empty pieces are dropped and blanks are kept: "vmd,,D1," gives "vmd" and "D1". An empty list
  // adds nothing.
  auto splitInto = [](const std::string& list, std::vector<std::string>& out) {
    for (size_t at = 0; at < list.size();) {
      size_t comma = list.find(',', at);
      // The last piece has no comma after it; the end of the list stands in for one, and the step
      // past it ends the loop.
      if (comma == std::string::npos) comma = list.size();
      if (comma > at) out.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  };
  splitInto(refuseListings, opts.refuseListings);
  splitInto(refuseQueries, opts.refuseQueries);

  // Returns the exit code, so that a check can report and leave main in one statement.
  auto usageError = [&](const std::string& text) {
    std::fprintf(stderr, "trelvik-sim: %s\n%s", text.c_str(), flags.Usage().c_str());
    return 2;
  };
  // Port 0 is allowed and leaves the choice to the system; the port really taken is printed after
  // the start.
  if (port < 0 || port > 65535) return usageError("-port must be 0..65535");
  if (domains < 0 || domains > 1000) return usageError("-domains must be 0..1000");
  if (points < 0 || points > 100000) return usageError("-points must be 0..100000");
  if (slots < 0 || slots > 1000) return usageError("-slots must be 0..1000");
  if (page < 1) return usageError("-page must be at least 1");
  if (tpdu < 7 || tpdu > 16) return usageError("-tpdu must be 7..16");
  if (latency < 0 || latency > 60000) return usageError("-latency must be 0..60000");
  if (jitter < 0 || jitter > 60000) return usageError("-jitter must be 0..60000");
  if (messagesMs < 0 || messagesMs > 86400000) return usageError("-messages must be 0..86400000");
  if (selectTimeout < 1 || selectTimeout > 86400) return usageError("-select-timeout must be 1..86400");
  // Multiplied only after the range check: the largest value, 86400 seconds, becomes 86400000 ms,
  // which fits an int.
  opts.selectTimeoutMs = static_cast<int>(selectTimeout) * 1000;
  // Goes by whether an option was given, not by its value, so a user who asks for TLS is never
  // served without it. It stands before the pairing checks, since advice on a missing key would be
  // no help in such a build.
  if (!iso::tlsAvailable()) {
    for (const char* flag : {"tls-cert", "tls-key", "tls-ca"}) {
      if (flags.IsSet(flag)) {
        std::fprintf(stderr, "trelvik-sim: -%s: TLS is not available in this build\n", flag);
        return 2;
      }
    }
  }
  // Refuses exactly one of the two; both or neither pass.
  if (std::string(tlsCert).empty() != std::string(tlsKey).empty())
    return usageError("-tls-cert and -tls-key go together");
  if (!std::string(tlsCA).empty() && std::string(tlsCert).empty()) return usageError("-tls-ca needs -tls-cert and -tls-key");
  // The parser's own message is shown with the usage text, so a mistyped fault stops the program
  // instead of running without one.
  auto parsedFault = sim::ParseFault(fault);
  if (!parsedFault) return usageError(parsedFault.error().text());
  opts.fault = *parsedFault;
  if (replaySpeed < 1) return usageError("-replay-speed must be at least 1");
  opts.replaySpeed = static_cast<double>(replaySpeed);
  // Loaded before the simulator exists, so a bad file ends the program before a client can
  // connect. The option itself was well formed, so the exit code is 1 and no usage text is
  // printed.
  if (!replay.empty()) {
    auto loaded = sim::LoadReplay(replay);
    if (!loaded) {
      std::fprintf(stderr, "trelvik-sim: -replay: %s\n", loaded.error().c_str());
      return 1;
    }
    opts.replay = std::move(*loaded);
  }

  // Set ahead of the simulator, so that its start is already logged at the chosen level.
  core::setLogLevels(static_cast<int>(opts.logLevel));

  // Taken before the simulator starts its threads, which then leave the stop requests to Wait.
  core::StopRequests stopRequests;

  sim::Simulator simulator(opts);
  auto listening = simulator.Start();
  // On failure the "listening" line is never printed, so a script waiting for it must also watch
  // for the exit.
  if (!listening) {
    std::fprintf(stderr, "trelvik-sim: %s\n", listening.error().c_str());
    return 1;
  }
  // Prints the port Start returned rather than opts.port, which would be 0 when a free one was
  // asked for.
  std::printf("listening on %s:%d\n", opts.host.c_str(), *listening);
  // Standard output to a pipe is buffered, and main blocks next; without the flush a parent
  // process would wait for the line until the simulator ends.
  std::fflush(stdout);

  // The main thread stays here for the whole run, until a stop request arrives.
  const int sig = stopRequests.Wait();
  sim::logInfof("[SIM] signal %d: stopping", sig);
  simulator.Stop();
  return 0;
}
