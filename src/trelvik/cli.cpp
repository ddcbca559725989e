/*
 * Takes a headless command from its words to an exit status. runCommand answers help requests,
 * puts a stopGuard in place and calls the command's runner, which opens its connection through
 * openSession. Two pieces of state are shared: stopRequested, set by the signal handler, and
 * currentSession, published by openSession and cleared by the Session destructor under sessionMu.
 * The guard's thread watches the first and releases the client through the second, which is how a
 * signal ends a blocked command.
 */
#include "trelvik/cli.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "core/strf.h"
#include "trelvik/cli_internal.h"
#include "trelvik/tree.h"

namespace trelvik::cli {

namespace {

constexpr const char* kUsage =
    "usage: trelvik [connection flags] COMMAND [command flags] [arguments]\n"
    "commands:\n"
    "  browse [-domain D] [-json]\n"
    "  read D/ITEM... [-json] [-select]\n"
    "  write D/ITEM VALUE [-type float|double|int|uint|bool|string]\n"
    "  watch -dsts D/SLOT -dataset D/NAME [-interval S] [-integrity S] [-count N] [-critical] [-json]\n"
    "  export [-o FILE]\n"
    "  check -points FILE [-json]\n"
    "  operate D/DEVICE VALUE [-select-timeout S]\n"
    "  tag D/DEVICE [-set none|open-close|close-only [-reason TEXT]]\n"
    "  messages [-domain D] [-count N] [-json]\n"
    "  help\n"
    "without a command the full-screen view starts\n";

// A stop request (SIGINT, SIGTERM) while a command runs, and the session it ends.
std::atomic<int> stopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
// Only sets the flag: a signal handler may not take locks or do network work, so the watcher
// thread does the release.
extern "C" void onCommandStop(int) { stopRequested.store(1); }

// Guards the life of the session as well as the pointer: the watcher holds it during Release, and
// the Session destructor must take it before the object goes away.
std::mutex sessionMu;
Session* currentSession = nullptr;  // guarded by sessionMu

// For the life of a command: the handlers of SIGINT and SIGTERM, and a thread that ends the
// session once one of them came. (A command that handles them itself, watch, puts its own in
// place meanwhile and ends its session on its way out.)
class stopGuard {
 public:
  stopGuard() {
    // Cleared before the handlers go in, so a stop left from an earlier command is forgotten but
    // one that arrives right after is kept.
    stopRequested.store(0);
    prevInt_ = std::signal(SIGINT, onCommandStop);
    prevTerm_ = std::signal(SIGTERM, onCommandStop);
    watcher_ = std::jthread([](std::stop_token st) {
      while (!st.stop_requested()) {
        if (stopRequested.load() != 0) {
          std::lock_guard lock(sessionMu);
          // A stop may come before any session exists; the loop then keeps polling until
          // openSession publishes one.
          if (currentSession != nullptr && currentSession->client) {
            (void)currentSession->client->Release();
            return;
          }
        }
        // A stop, or the end of the command, is noticed within about 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~stopGuard() {
    // The watcher is joined while the command's handlers are still in place; a signal during that
    // wait only sets the flag.
    watcher_.request_stop();
    watcher_.join();
    // SIG_ERR means the earlier handler could not be learned, and it is not a handler that can be
    // put back.
    std::signal(SIGINT, prevInt_ == SIG_ERR ? SIG_DFL : prevInt_);
    std::signal(SIGTERM, prevTerm_ == SIG_ERR ? SIG_DFL : prevTerm_);
  }
  stopGuard(const stopGuard&) = delete;
  stopGuard& operator=(const stopGuard&) = delete;

 private:
  using handler = void (*)(int);
  handler prevInt_ = SIG_DFL, prevTerm_ = SIG_DFL;
  std::jthread watcher_;
};

// Only the first two characters are looked at, so "-5abc" counts as an argument too. The cast is
// needed because isdigit is undefined for negative char values.
bool looksNegativeNumber(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
}

}  // namespace

bool isCommand(std::string_view word) {
  return word == "browse" || word == "read" || word == "write" || word == "watch" || word == "export" ||
         word == "check" || word == "messages" || word == "operate" || word == "tag" || word == "help";
}

const char* commandUsage() { return kUsage; }

bool ParsedArgs::has(std::string_view name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end() || value(name).has_value();
}

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : values) {
    if (k == name) out = v;
  }
  return out;
}

core::Result<ParsedArgs> parseArgs(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags) {
  ParsedArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is an argument as well. The negative number test must come before the flag
    // lookup, which would reject "-5" as unknown.
    if (a.size() < 2 || a[0] != '-' || looksNegativeNumber(a)) {
      out.positional.emplace_back(a);
      continue;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string_view> joined;
    // Split at the first "=": "--type=int" gives the name "type" and the value "int", and a value
    // may itself contain "=".
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      joined = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const auto spec = std::find_if(flags.begin(), flags.end(), [&](const FlagSpec& f) { return f.name == body; });
    if (body.empty() || spec == flags.end()) {
      return core::fail(core::strf("flag provided but not defined: %s", std::string(a).c_str()));
    }
    if (!spec->takesValue) {
      // "-json=true" equals "-json", "-json=false" adds nothing, and any other value is an error.
      if (joined && *joined != "true") {
        if (*joined == "false") continue;
        return core::fail(core::strf("flag -%s takes no value", spec->name.c_str()));
      }
      out.switches.push_back(spec->name);
      continue;
    }
    if (joined) {
      out.values.emplace_back(spec->name, std::string(*joined));
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like: "-domain -json" makes "-json" the domain.
      // An empty value, as in "-o=", is not an error here, so commands check for it themselves.
      out.values.emplace_back(spec->name, args[++i]);
    } else {
      return core::fail(core::strf("flag needs an argument: -%s", spec->name.c_str()));
    }
  }
  return out;
}

mms::ObjectRef parseRef(std::string_view text) {
  const auto slash = text.find('/');
  // "/X" keeps its slash in the item name. Otherwise only the first slash splits: "D/A/B" is item
  // "A/B" in domain D.
  if (slash == std::string_view::npos || slash == 0) return mms::ObjectRef{"", std::string(text)};
  return mms::ObjectRef{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// Prints the text as given, so callers pass names and server text through safe first; the overload
// below does that for the error only.
void printError(const Streams& io, const std::string& what) {
  std::fprintf(io.err, "trelvik: %s\n", what.c_str());
  std::fflush(io.err);
}

void printError(const Streams& io, const std::string& prefix, const core::Error& err) {
  printError(io, prefix + ": " + safe(err.text()));
}

int usageError(const Streams& io, const std::string& message) {
  std::fprintf(io.err, "trelvik: %s\n%s", message.c_str(), kUsage);
  std::fflush(io.err);
  return kExitUsage;
}

// Flushes at once, so a full disk or a closed pipe shows up in the return value instead of being
// lost at exit.
bool writeOut(const Streams& io, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), io.out) != text.size()) return false;
  return std::fflush(io.out) == 0;
}

Session::~Session() {
  std::lock_guard lock(sessionMu);
  // Clears the pointer only when it still names this session, so a newer one stays reachable for
  // the watcher.
  if (currentSession == this) currentSession = nullptr;
  if (client) (void)client->Release();
}

std::unique_ptr<Session> openSession(const iccpConnConfig& cfg, const Streams& io) {
  auto s = std::make_unique<Session>();
  s->endpoint = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
  s->endpoint->SetLocalAPTitle(cfg.localAP, cfg.localAEQual);
  s->endpoint->SetRemoteAPTitle(cfg.remoteAP, cfg.remoteAEQual);
  if (!cfg.password.empty()) s->endpoint->SetAuthenticationPassword(cfg.password);
  s->endpoint->SetMaxTPDUSizeParam(cfg.tpduSizeParam);
  // Clipped before the cast so a very long timeout cannot overflow an int. The wait for message
  // fragments never exceeds the whole wait.
  const int waitMs = static_cast<int>(std::min<std::int64_t>(cfg.commandTimeout.count(), INT32_MAX));
  s->endpoint->SetTimeouts(waitMs, std::min(waitMs, tase2::Endpoint::kMessageFragmentTimeoutMs));
  attachEvidence(*s->endpoint, cfg.evidence);
  s->endpoint->SetTls(cfg.tls);
  s->client = tase2::Client::NewClient(*s->endpoint, cfg.commandTimeout);
  {
    // A stop request from now on ends this session (a connection attempt too).
    std::lock_guard lock(sessionMu);
    currentSession = s.get();
  }
  // Redundant servers: the first that answers, as in the full-screen view.
  std::vector<tase2::HostPort> hosts = cfg.link.hosts;
  // The single host and port count only when the link lists no servers.
  if (hosts.empty()) hosts.push_back({cfg.host, cfg.port});
  core::Status res = core::fail("no server");
  for (const auto& h : hosts) {
    // The watcher releases once and then ends, so without this test a stop during one attempt
    // would just move on to the next server.
    if (stopRequested.load() != 0) {
      res = core::fail("stopped");
      break;
    }
    res = s->endpoint->Connect(h.Host, h.Port);
    if (res) return s;
  }
  // Only the last attempt's error is shown when several servers fail.
  printError(io, "Connection failed", res.error());
  return nullptr;
}

int runCommand(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) return usageError(io, "no command given");
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Looks at every word up to "--", flag values included, so help is printed before anything is
  // dialled. After "--" a "-h" is plain data.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "-help" || a == "--help") {
      return writeOut(io, kUsage) ? kExitOK : kExitFailed;
    }
  }
  if (cmd == "help") return writeOut(io, kUsage) ? kExitOK : kExitFailed;
  if (isCommand(cmd)) {
    // Outlives the session that the runner opens, so signals stay handled until that session has
    // been released.
    stopGuard stops;
    if (cmd == "browse") return runBrowse(cfg, rest, io);
    if (cmd == "read") return runRead(cfg, rest, io);
    if (cmd == "write") return runWrite(cfg, rest, io);
    if (cmd == "watch") return runWatch(cfg, rest, io);
    if (cmd == "check") return runCheck(cfg, rest, io);
    if (cmd == "messages") return runMessages(cfg, rest, io);
    if (cmd == "operate") return runOperate(cfg, rest, io);
    if (cmd == "tag") return runTag(cfg, rest, io);
    // Export is what remains after the tests above: a word added to isCommand without its own
    // branch here would run an export.
    return runExport(cfg, rest, io);
  }
  // One line, as for any other bad option of the program.
  std::fprintf(io.err,
               "trelvik: unknown command %s (browse, read, write, watch, export, check, messages, operate, tag, help; "
               "-help lists "
               "them)\n",
               safe(cmd).c_str());
  std::fflush(io.err);
  return kExitUsage;
}

}  // namespace trelvik::cli
