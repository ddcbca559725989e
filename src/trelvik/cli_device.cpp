// The device control commands: operate (select first for a select-before-operate device, then
// the operate) and tag (read or set a device's tag). Each select, operate and tag change is
// journalled with its check-back ID and result, and logged by tase2.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "core/strf.h"
#include "tase2/devices.h"
#include "tase2/iccp.h"
#include "trelvik/audit.h"
#include "trelvik/cli.h"
#include "trelvik/cli_internal.h"
#include "trelvik/detail.h"
#include "trelvik/forms.h"

namespace trelvik::cli {

namespace {

// A failure once connected: status 3 when it is the connection that failed, else 1.
int failed(const Streams& io, const std::string& prefix, const core::Error& err) {
  printError(io, prefix, err);
  return tase2::ConnectionLost(err) ? kExitConnect : kExitFailed;
}

// Does nothing when the configuration has no audit. A null sent leaves the entry's value unset, as
// for a select, and failure is filled in only when result holds an error.
void journal(const iccpConnConfig& cfg, auditAction action, const std::string& point, const mms::DataValue* sent,
             std::string detail, const core::Status& result) {
  if (!cfg.audit) return;
  auditEntry e;
  e.action = action;
  e.point = point;
  if (sent != nullptr) e.sent = *sent;
  e.detail = std::move(detail);
  if (!result) e.failure = result.error();
  cfg.audit->Record(e);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // The character is taken as unsigned because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A command's word: 0 (off, trip, open) or 1 (on, close); -1 for any other text.
int commandWord(std::string_view text) {
  const std::string w = lowered(text);
  if (w == "0" || w == "off" || w == "trip" || w == "open") return 0;
  if (w == "1" || w == "on" || w == "close") return 1;
  return -1;
}

// A command's value in the form of the command's type.
core::Result<mms::DataValue> commandValue(std::string_view text, const mms::TypeSpecification* type) {
  // The word is read first and then put in the device's own form: "Trip" gives 0, which is sent as
  // false for a Boolean, as unsigned 0 for an Unsigned, and as integer 0 for any other type or
  // when type is null.
  const int v = commandWord(text);
  if (v < 0) return core::fail("a command takes 0 or 1 (open, close, trip, off, on)");
  if (type != nullptr && type->Type == mms::DataType::Boolean) return mms::NewBooleanValue(v == 1);
  if (type != nullptr && type->Type == mms::DataType::Unsigned) return mms::NewUnsignedValue(static_cast<unsigned>(v));
  return mms::NewIntegerValue(v);
}

// A set point's value, checked against its type (when the server describes none: a single
// precision number for a real set point, an Integer16 for a discrete one).
core::Result<mms::DataValue> setpointValue(std::string_view text, tase2::DeviceKind kind,
                                           const mms::TypeSpecification* type) {
  std::optional<writeType> wt;
  if (type != nullptr) {
    wt = writeTypeOf(buildTypeNode(type));
    // A type that cannot be written from one text value, or that is a string, is refused here,
    // before the text is parsed.
    if (!wt || wt->kind == mms::DataType::VisibleString) {
      return core::fail("not operable: the device is a " + safe(typeSummary(buildTypeNode(type))));
    }
  } else {
    wt = kind == tase2::DeviceKind::DiscreteSetpoint ? writeType{mms::DataType::Integer, 16, 0}
                                                       : writeType{mms::DataType::FloatingPoint, 32, 0};
  }
  auto v = parseWriteValue(*wt, text);
  if (v) return v;
  // The range words are said alike for every type.
  std::string why = v.error().text();
  // A parse error that begins with "too " gets a common prefix, so "too large" would read "out of
  // range: too large". Other errors pass unchanged.
  if (why.starts_with("too ")) why = "out of range: " + why;
  return core::fail(core::strf("%s as %s: %s", safe(std::string(text)).c_str(), writeTypeName(*wt).c_str(), why.c_str()));
}

std::string tagText(const tase2::Tag& t) {
  std::string out = tase2::String(t.Class);
  if (!t.Reason.empty()) out += " (reason: " + safe(t.Reason) + ")";
  return out;
}

// The device named on the command line: "D/DEVICE", not its select or tag variable.
std::optional<mms::ObjectRef> deviceRef(const std::string& text, const Streams& io, const char* cmd, int& status) {
  // On failure the message has been printed and status holds the exit code to return. On success
  // status is left alone, so callers may read it only when the result is empty.
  const mms::ObjectRef ref = parseRef(text);
  if (ref.Item.empty()) {
    status = usageError(io, core::strf("%s: bad name %s", cmd, safe(text).c_str()));
    return std::nullopt;
  }
  if (tase2::IsSelectVariable(ref.Item) || tase2::IsTagVariable(ref.Item)) {
    status = usageError(io, core::strf("%s: %s is a select or tag variable: name the device itself", cmd,
                                       safe(ref.String()).c_str()));
    return std::nullopt;
  }
  return ref;
}

}  // namespace

// The arguments are checked first, then the device is looked up, the value built to fit its type,
// the tag checked, the device selected if it needs it, and only then operated. Each stage returns
// on failure, so a later one can rely on those before it.
int runOperate(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"select-timeout", true}});
  if (!parsed) return usageError(io, "operate: " + parsed.error().text());
  if (parsed->positional.size() != 2) return usageError(io, "operate: give exactly one D/DEVICE and one VALUE");
  int status = kExitUsage;
  const auto ref = deviceRef(parsed->positional[0], io, "operate", status);
  if (!ref) return status;
  const std::string& text = parsed->positional[1];
  auto timeout = tase2::DeviceControl::kDefaultSelectTimeout;
  if (auto t = parsed->value("select-timeout")) {
    int seconds = 0;
    const auto r = std::from_chars(t->data(), t->data() + t->size(), seconds);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // checked too: "30s" parses as 30 but leaves the "s" and is refused. An empty text fails
    // through ec, and 86400 seconds is one day.
    if (r.ec != std::errc() || r.ptr != t->data() + t->size() || seconds < 1 || seconds > 86400)
      return usageError(io, core::strf("operate: -select-timeout %s: give whole seconds, 1..86400", safe(*t).c_str()));
    timeout = std::chrono::seconds(seconds);
  }

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  auto device = tase2::FindDevice(*s->client, ref->Domain, ref->Item);
  if (!device) return failed(io, "operate", device.error());
  const std::string point = ref->String();
  std::optional<mms::TypeSpecification> type;
  // A failed type lookup is treated like a server that describes no type: type stays empty and the
  // steps below fall back on the device's kind.
  if (auto t = s->client->GetVariableType(ref->Domain, ref->Item); t && t->has_value()) type = std::move(**t);
  // This points into the local type, so type must not be reset or reassigned while typeP is in
  // use.
  const mms::TypeSpecification* typeP = type ? &*type : nullptr;
  // Beyond this check a device of unknown kind is sure to have a type, which the test for a
  // Boolean below relies on when it dereferences typeP.
  if (device->Kind == tase2::DeviceKind::Unknown && typeP == nullptr) {
    printError(io, core::strf("operate: %s: the server describes no type for it, so its kind is not known",
                              safe(point).c_str()));
    return kExitFailed;
  }
  // A device of unknown kind (an integer whose name does not tell) takes the command words too.
  const bool command = device->Kind == tase2::DeviceKind::Command ||
                       (device->Kind == tase2::DeviceKind::Unknown &&
                        (typeP->Type == mms::DataType::Boolean || commandWord(text) >= 0));
  auto value = command ? commandValue(text, typeP) : setpointValue(text, device->Kind, typeP);
  if (!value) {
    // Nothing has been selected or operated at this point, so a bad value is reported as a usage
    // error although the session is open.
    printError(io, core::strf("operate %s (%s): %s", safe(point).c_str(), tase2::String(device->Kind).c_str(),
                              value.error().c_str()));
    return kExitUsage;
  }

  tase2::DeviceControl ctl(*device, tase2::ClientIO(*s->client));
  ctl.SetSelectTimeout(timeout);
  // A tag against it refuses the operate before the device is selected.
  if (auto st = ctl.CheckTag(*value); !st) {
    // The refusal is journalled as an operate with the value that would have been sent, so the
    // attempt leaves a record even though no select took place.
    journal(cfg, auditAction::operate, point, &*value, "refused before the select", st);
    return failed(io, "operate", st.error());
  }
  // This text stands for a device without select-before-operate. For the others it is replaced by
  // the check-back ID, and it then goes into both the operate's journal entry and the closing
  // message.
  std::string detail = "operated directly";
  if (device->SBO()) {
    auto id = ctl.Select();
    detail = id ? core::strf("check-back ID %lld", static_cast<long long>(*id)) : std::string();
    // The select is journalled before its result is acted on, so a failed one is recorded too,
    // with an empty detail and the error. No value is passed because a select carries none here.
    journal(cfg, auditAction::select, point, nullptr, detail, id ? core::Status{} : core::Status(core::fail(id.error())));
    if (!id) return failed(io, "select", id.error());
    writeOut(io, core::strf("Selected %s: %s\n", safe(point).c_str(), detail.c_str()));
  }
  // The same ctl that made the select must make the operate. A failed select has already returned,
  // so the operate is not tried without one on a device that requires it.
  auto st = ctl.Operate(*value);
  // Journalled before the result is tested, so that a failed operate is recorded along with a
  // successful one.
  journal(cfg, auditAction::operate, point, &*value, detail, st);
  if (!st) return failed(io, "operate", st.error());
  writeOut(io, core::strf("Operated %s = %s (%s)\n", safe(point).c_str(), safe(formatValue(&*value)).c_str(),
                          detail.c_str()));
  return kExitOK;
}

int runTag(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"set", true}, {"reason", true}});
  if (!parsed) return usageError(io, "tag: " + parsed.error().text());
  if (parsed->positional.size() != 1) return usageError(io, "tag: name exactly one D/DEVICE");
  int status = kExitUsage;
  const auto ref = deviceRef(parsed->positional[0], io, "tag", status);
  if (!ref) return status;
  // Left empty, this means the tag is only read; a value means it is to be set. The choice is made
  // from -set alone, before connecting.
  std::optional<tase2::Tag> wanted;
  if (auto word = parsed->value("set")) {
    const auto cls = tase2::ParseTagClass(*word);
    if (!cls) return usageError(io, core::strf("tag: -set %s: give none, open-close or close-only", safe(*word).c_str()));
    wanted = tase2::Tag{*cls, parsed->value("reason").value_or(""), true};
    // Checked byte by byte, from space (0x20) to tilde (0x7E), so a tab or an accented letter in
    // UTF-8 is refused before a session is opened.
    for (char c : wanted->Reason) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        return usageError(io, "tag: -reason: only printable ASCII characters can be written");
    }
  } else if (parsed->has("reason")) {
    return usageError(io, "tag: -reason goes with -set");
  }

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  auto device = tase2::FindDevice(*s->client, ref->Domain, ref->Item);
  if (!device) return failed(io, "tag", device.error());
  const std::string point = ref->String();
  if (!device->Tagged()) {
    printError(io, core::strf("tag: %s has no tag variable (%s_TAG)", safe(point).c_str(), safe(ref->Item).c_str()));
    return kExitFailed;
  }
  tase2::DeviceControl ctl(*device, tase2::ClientIO(*s->client));
  // The read path ends here: it prints the tag and makes no journal entry, since nothing is
  // changed.
  if (!wanted) {
    auto t = ctl.GetTag();
    if (!t) return failed(io, "tag", t.error());
    writeOut(io, core::strf("%s: %s\n", safe(point).c_str(), tagText(*t).c_str()));
    return kExitOK;
  }
  std::optional<mms::TypeSpecification> type;
  // The type asked for is that of the tag variable, not of the device itself, because it shapes
  // the tag's encoding. If the lookup fails, a null type is passed on.
  if (auto t = s->client->GetVariableType(device->Domain, device->TagVar); t && t->has_value()) type = std::move(**t);
  // Encoded here for the journal and for the check below. SetTag is given the same tag and type
  // and not this value, so both calls must keep the same arguments for the journal to match what
  // is written.
  const mms::DataValue sent = tase2::EncodeTag(*wanted, type ? &*type : nullptr);
  // Decoding the encoded tag shows whether its form has room for a reason. If not, the user is
  // told, but the tag class is still written and the command goes on.
  if (!wanted->Reason.empty() && tase2::DecodeTag(sent).has_value() && !tase2::DecodeTag(sent)->HasReason) {
    printError(io, core::strf("tag: the tag of %s holds no reason: the reason is not written", safe(point).c_str()));
  }
  auto st = ctl.SetTag(*wanted, type ? &*type : nullptr);
  // As with operate, the entry is made before the result is tested, so a refused tag change is in
  // the journal with its error.
  journal(cfg, auditAction::tag, point, &sent, tagText(*wanted), st);
  if (!st) return failed(io, "tag", st.error());
  writeOut(io, core::strf("Tagged %s: %s\n", safe(point).c_str(), tagText(*wanted).c_str()));
  return kExitOK;
}

}  // namespace trelvik::cli
