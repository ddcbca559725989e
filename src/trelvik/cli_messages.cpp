// The messages command: enables the server's information messages, prints each as it arrives,
// and disables them again before the program ends, whether after -count messages, on Ctrl-C or
// on termination.
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/strf.h"
#include "trelvik/audit.h"
#include "trelvik/cli.h"
#include "trelvik/cli_follow.h"
#include "trelvik/cli_internal.h"
#include "trelvik/cli_json.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

// Whether the octets are UTF-8 as a JSON string can carry them unchanged.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    const auto second = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
      return false;
    i += n;
  }
  return true;
}

std::string scopeName(const std::string& domain) { return domain.empty() ? std::string("VMD") : domain; }

std::string messageLine(std::int64_t seq, const tase2::InfoMessage& m, bool asJson) {
  const std::string received = isoTime(m.Received, true);
  if (asJson) {
    json j;
    j["seq"] = seq;
    j["received"] = received;
    j["domain"] = m.Domain;
    j["infoReference"] = m.InfoReference;
    j["localReference"] = m.LocalReference;
    j["messageId"] = m.MessageId;
    j["size"] = m.Size;
    // Control characters are escaped by JSON itself; octets that are no UTF-8 are replaced
    // in the text, and the octets come as they were beside it.
    j["text"] = m.Text;
    if (!validUtf8(m.Text)) {
      j["octets"] = core::hexString(std::span(reinterpret_cast<const std::uint8_t*>(m.Text.data()), m.Text.size()));
    }
    return dumpJson(j) + "\n";
  }
  return core::strf("#%lld %s %s ref=%d local=%d id=%d size=%d %s\n", static_cast<long long>(seq), received.c_str(),
                    safe(scopeName(m.Domain)).c_str(), m.InfoReference, m.LocalReference, m.MessageId, m.Size,
                    core::quote(m.Text).c_str());
}

}  // namespace

int runMessages(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"domain", true}, {"count", true}, {"json", false}});
  if (!parsed) return usageError(io, "messages: " + parsed.error().text());
  if (!parsed->positional.empty()) {
    return usageError(io, core::strf("messages: unexpected argument %s", safe(parsed->positional[0]).c_str()));
  }
  const auto count = nonNegative(parsed->value("count"), 0);
  if (!count) return usageError(io, "messages: -count must be a whole number");
  const bool asJson = parsed->has("json");
  std::optional<std::string> domain = parsed->value("domain");
  if (domain && *domain == "VCC") domain = "";

  followSignals signals;
  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  tase2::Client& client = *s->client;
  if (followSignals::stopRequested()) return kExitOK;
  auto lostOr = [&](int status) { return s->endpoint->Connected() ? status : kExitConnect; };

  if (!domain) {
    auto found = client.FindIMTransferSet();
    if (!found) {
      printError(io, "messages", found.error());
      return lostOr(kExitFailed);
    }
    domain = *found;
  }
  const std::string point = mms::ObjectRef{*domain, std::string(tase2::kIMTransferSet)}.String();

  // Shared with the message callback, which may still be running on the receive thread after
  // it has been replaced.
  auto shp = std::make_shared<followState>();
  followState& st = *shp;
  auto numbered = std::make_shared<std::atomic<std::int64_t>>(0);
  client.OnInfoMessage([shp, numbered, io, asJson, limit = *count](const core::Result<tase2::InfoMessage>& m) {
    if (!m) {
      printError(io, "information message not read", m.error());
      return;
    }
    shp->emit(io, messageLine(++*numbered, *m, asJson), limit);
  });

  auto enabled = client.EnableInfoMessages(*domain);
  auditRecord(cfg.audit.get(), auditAction::messagesEnable, point, enabled);
  if (!enabled) {
    printError(io, "Enable failed", enabled.error());
    client.OnInfoMessage(nullptr);
    // An answer lost on the way may still have enabled them.
    if (s->endpoint->Connected() && enabled.error().is(core::ErrorKind::Timeout)) {
      (void)client.DisableInfoMessages(*domain);
    }
    return lostOr(kExitFailed);
  }

  // A quiet connection is probed now and then by reading IM_Transfer_Set.
  const mms::ObjectRef probe{*domain, std::string(tase2::kIMTransferSet)};
  const bool lost = followUntilDone(st, *count, client, *s->endpoint, probe);
  client.OnInfoMessage(nullptr);
  if (lost) {
    printError(io, "Connection lost");
    return kExitConnect;
  }
  auto disabled = client.DisableInfoMessages(*domain);
  auditRecord(cfg.audit.get(), auditAction::messagesDisable, point, disabled);
  if (!disabled) {
    printError(io, "Disable failed", disabled.error());
    return lostOr(kExitFailed);
  }
  return st.outputGone ? kExitFailed : kExitOK;
}

}  // namespace trelvik::cli
