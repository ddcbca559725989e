/*
 * Describes each MMS PDU of a session as a JSON object and writes it as a line of a record file,
 * with an optional packet capture beside it. openEvidence creates the requested files and
 * attachEvidence hooks them to an endpoint, which then hands each PDU to OnPDU. The describer has
 * to see the PDUs in the order they passed: an answer does not repeat the names that were asked
 * for, so those of a request are remembered under its invoke ID until the answer arrives. That
 * table and the report counter are shared state and are touched only under the mutex.
 */
#include "trelvik/evidence.h"

#include <nlohmann/json.hpp>

#include "core/strf.h"
#include "mms/codec.h"
#include "mms/error_text.h"
#include "trelvik/detail.h"
#include "trelvik/cli_json.h"

namespace trelvik {

using json = nlohmann::ordered_json;

namespace {

std::string hexOf(core::ByteView b) {
  std::string s;
  s.reserve(b.size() * 2);
  // Two digits for each octet, with the leading zero kept, so 0A becomes "0a" and the text is
  // exactly twice as long as the data.
  for (std::uint8_t c : b) s += core::strf("%02x", static_cast<unsigned>(c));
  return s;
}

std::vector<std::string> namesOf(const std::optional<mms::VariableAccessSpecification>& spec) {
  std::vector<std::string> out;
  // An empty result stands for two cases, no specification and a named list. Callers treat both as
  // "names not known".
  if (!spec) return out;
  if (spec->VariableListName) return out;  // the members are not named in the PDU
  for (const auto& v : spec->ListOfVariable) out.push_back(v.Name.String());
  return out;
}

// "variables": [...] or "dataSet": "D/NAME".
void putSpec(json& j, const std::optional<mms::VariableAccessSpecification>& spec) {
  if (!spec) return;
  if (spec->VariableListName) {
    j["dataSet"] = spec->VariableListName->String();
    return;
  }
  // The key is created before the loop, so an empty list still shows as []. The reference points
  // into j, and ordered_json keeps its entries in a vector, so no other key may be added to j
  // while vars is in use.
  json& vars = j["variables"] = json::array();
  for (const auto& v : spec->ListOfVariable) vars.push_back(v.Name.String());
}

std::vector<std::string> refNames(const std::vector<mms::ObjectRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.String());
  return out;
}

// Values of a read answer or a report, with the names the request (or the report) gave.
json resultsJson(const std::vector<mms::AccessResult>& results, const std::vector<std::string>& names) {
  json out = json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    // Results and names are matched by position only. If there are more results than names, the
    // rest are parsed from an empty name, and the fields that come from it are removed again
    // below.
    const mms::ObjectRef ref = mms::ParseObjectName(i < names.size() ? names[i] : std::string());
    const auto& r = results[i];
    // Built for each result but used only when there is no value. A result with neither value nor
    // failure is reported as "no value".
    const core::Error e(r.Failure ? mms::DataAccessErrorText(r.Failure->ErrorCode) : std::string("no value"));
    json entry = r.Success ? cli::readJson(ref, &*r.Success, nullptr) : cli::readJson(ref, nullptr, &e);
    if (i >= names.size()) {  // a data set read: the answer alone does not say which member
      entry.erase("name");
      entry.erase("domain");
      entry.erase("item");
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Fills names for Read and Write only; for the other services it stays empty and Describe asks
// requestNames instead. At most one service is described, the first that is set, and an unknown
// one adds nothing to j.
void describeRequest(json& j, const mms::ConfirmedServiceRequest& s, std::vector<std::string>& names) {
  if (s.Read) {
    j["service"] = "Read";
    putSpec(j, s.Read->VariableAccessSpecification);
    names = namesOf(s.Read->VariableAccessSpecification);
  } else if (s.Write) {
    j["service"] = "Write";
    putSpec(j, s.Write->VariableAccessSpecification);
    names = namesOf(s.Write->VariableAccessSpecification);
    json& vals = j["values"] = json::array();
    // Each value takes the name at the same position. A write to a named list has no names here,
    // so its values are described with an empty one.
    for (size_t i = 0; i < s.Write->ListOfData.size(); ++i)
      vals.push_back(cli::readJson(mms::ParseObjectName(i < names.size() ? names[i] : std::string()),
                                   &s.Write->ListOfData[i], nullptr));
  } else if (s.GetNameList) {
    j["service"] = "GetNameList";
    j["objectClass"] = s.GetNameList->ObjectClass;
    j["objectScope"] = s.GetNameList->ObjectScope;
    // The optional parts are left out when empty, so a first page request has no continueAfter key
    // at all.
    if (!s.GetNameList->DomainName.empty()) j["domain"] = s.GetNameList->DomainName;
    if (!s.GetNameList->ContinueAfter.empty()) j["continueAfter"] = s.GetNameList->ContinueAfter;
  } else if (s.GetVariableAccessAttributes) {
    j["service"] = "GetVariableAccessAttributes";
    j["name"] = s.GetVariableAccessAttributes->Name.String();
  } else if (s.DefineNamedVariableList) {
    j["service"] = "DefineNamedVariableList";
    j["name"] = s.DefineNamedVariableList->VariableListName;
    j["variables"] = refNames(s.DefineNamedVariableList->ListOfVariable);
  } else if (s.GetNamedVariableListAttributes) {
    j["service"] = "GetNamedVariableListAttributes";
    j["name"] = s.GetNamedVariableListAttributes->VariableListName;
  } else if (s.DeleteNamedVariableList) {
    j["service"] = "DeleteNamedVariableList";
    j["name"] = s.DeleteNamedVariableList->VariableListName;
  } else if (s.Identify) {
    j["service"] = "Identify";
  }
}

// The names come from the remembered request and can be empty, for example when recording began
// after the request was sent. Every use of them below therefore checks first.
void describeResponse(json& j, const mms::ConfirmedServiceResponse& s, const std::vector<std::string>& names) {
  if (s.Read) {
    j["service"] = "Read";
    j["results"] = resultsJson(s.Read->ListOfAccessResult, names);
  } else if (s.Write) {
    j["service"] = "Write";
    json& res = j["results"] = json::array();
    // The answer to a write holds one outcome for each variable, in the order of the request. Two
    // variables of which the second is refused give one entry with success and one with an error
    // text.
    for (size_t i = 0; i < s.Write->Results.size(); ++i) {
      json r;
      if (i < names.size()) r["name"] = names[i];
      if (const auto* e = std::get_if<mms::DataAccessError>(&s.Write->Results[i])) {
        r["error"] = mms::DataAccessErrorText(e->ErrorCode);
      } else {
        r["success"] = true;
      }
      res.push_back(std::move(r));
    }
  } else if (s.GetNameList) {
    j["service"] = "GetNameList";
    j["identifiers"] = s.GetNameList->ListOfIdentifier;
    j["moreFollows"] = s.GetNameList->MoreFollows;
  } else if (s.GetVariableAccessAttributes) {
    j["service"] = "GetVariableAccessAttributes";
    if (!names.empty()) j["name"] = names.front();
    j["deletable"] = s.GetVariableAccessAttributes->MMSDeletable;
    // The type is optional in the decoded answer, and without it the key is left out rather than
    // set to null.
    if (s.GetVariableAccessAttributes->TypeSpecification)
      j["typeDescription"] = cli::typeJson(*s.GetVariableAccessAttributes->TypeSpecification);
  } else if (s.DefineNamedVariableList) {
    j["service"] = "DefineNamedVariableList";
    if (!names.empty()) j["name"] = names.front();
  } else if (s.GetNamedVariableListAttributes) {
    j["service"] = "GetNamedVariableListAttributes";
    if (!names.empty()) j["name"] = names.front();
    j["deletable"] = s.GetNamedVariableListAttributes->MMSDeletable;
    j["variables"] = refNames(s.GetNamedVariableListAttributes->ListOfVariable);
  } else if (s.DeleteNamedVariableList) {
    j["service"] = "DeleteNamedVariableList";
    if (!names.empty()) j["name"] = names.front();
    j["matched"] = s.DeleteNamedVariableList->NumberMatched;
    j["deleted"] = s.DeleteNamedVariableList->NumberDeleted;
  } else if (s.Identify) {
    j["service"] = "Identify";
    j["vendor"] = s.Identify->VendorName;
    j["model"] = s.Identify->ModelName;
    j["revision"] = s.Identify->Revision;
  }
}

// The object names a request's answer is about: what the request named.
std::vector<std::string> requestNames(const mms::ConfirmedServiceRequest& s) {
  // Each of these services concerns a single object, so the list has one entry, which the answer
  // later reads with front(). A Read of a data set ends in the empty list: its name is not that of
  // any one member.
  if (s.GetVariableAccessAttributes) return {s.GetVariableAccessAttributes->Name.String()};
  if (s.DefineNamedVariableList) return {s.DefineNamedVariableList->VariableListName};
  if (s.GetNamedVariableListAttributes) return {s.GetNamedVariableListAttributes->VariableListName};
  if (s.DeleteNamedVariableList) return {s.DeleteNamedVariableList->VariableListName};
  return {};
}

}  // namespace

std::string rfc3339Micro(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds down even for times before 1970, where a plain cast would round towards zero. The
  // difference to the full second is thus between 0 and 999999 and fits the six digits.
  const auto t = floor<microseconds>(at);
  const auto secs = floor<seconds>(t);
  // A time 1234567 microseconds after the epoch splits into second 1 and ".234567Z"; 5
  // microseconds give ".000005Z". The fixed width makes the times sort as text.
  return calendarText(secs.time_since_epoch().count(), 'T') +
         core::strf(".%06lldZ", static_cast<long long>((t - secs).count()));
}

core::Result<std::shared_ptr<SessionRecord>> SessionRecord::Create(const std::string& path, bool overwrite) {
  auto file = iso::EvidenceFile::Create(path, overwrite);
  // An existing file is left to EvidenceFile to judge by the overwrite flag; its error is passed
  // on and no record is made.
  if (!file) return core::fail(file.error());
  return std::shared_ptr<SessionRecord>(new SessionRecord(std::move(*file)));
}

// Not a pure function: requests add to the table of pending names, answers and errors take from
// it, and reports raise the counter. Describing the same PDU twice can therefore give two
// different results.
json pduDescriber::Describe(bool sent, core::ByteView pdu, std::chrono::system_clock::time_point at) {
  json j;
  j["time"] = rfc3339Micro(at);
  j["dir"] = sent ? "sent" : "received";
  auto decoded = mms::DecodeMMSPDU(pdu);
  // Data that cannot be decoded still gives an entry, with the reason and, at the end, the raw
  // octets, so nothing that passed is lost from the record.
  if (!decoded) {
    j["kind"] = "undecoded";
    j["error"] = decoded.error().text();
  } else if (const auto* req = std::get_if<mms::ConfirmedRequestPDU>(&*decoded)) {
    j["kind"] = "request";
    j["invokeID"] = req->InvokeID;
    std::vector<std::string> names;
    if (req->Service) {
      describeRequest(j, *req->Service, names);
      // Read and Write have set their names already; this adds the single object name of the other
      // services. The list may still be empty, and is stored even so.
      if (names.empty()) names = requestNames(*req->Service);
    }
    std::lock_guard lock(mu_);
    // A server that never answers must not make the map grow without end.
    if (pending_.size() >= 4096) pending_.erase(pending_.begin());
    // An invoke ID used again replaces the older entry, so an answer is matched with the latest
    // request that carried its number.
    pending_[req->InvokeID] = std::move(names);
  } else if (const auto* resp = std::get_if<mms::ConfirmedResponsePDU>(&*decoded)) {
    j["kind"] = "response";
    j["invokeID"] = resp->InvokeID;
    std::vector<std::string> names;
    {
      // The lock covers only the lookup. The names are moved out and the entry is erased, so the
      // description below runs without holding up other callers, and a second answer with the same
      // ID finds no names.
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(resp->InvokeID); it != pending_.end()) {
        names = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (resp->Service) describeResponse(j, *resp->Service, names);
  } else if (const auto* err = std::get_if<mms::ConfirmedErrorPDU>(&*decoded)) {
    j["kind"] = "error";
    j["invokeID"] = err->InvokeID;
    j["errorClass"] = err->ErrorClass;
    j["errorCode"] = err->ErrorCode;
    j["text"] = mms::ServiceErrorText(err->ErrorClass, err->ErrorCode);
    std::lock_guard lock(mu_);
    // An error ends the request as well, so its names are dropped and cannot be taken for those of
    // a later answer.
    pending_.erase(err->InvokeID);
  } else if (const auto* rej = std::get_if<mms::RejectPDU>(&*decoded)) {
    j["kind"] = "reject";
    // A reject may come without an invoke ID, when the PDU it refers to could not be identified;
    // the key is then missing.
    if (rej->OriginalInvokeID) j["invokeID"] = *rej->OriginalInvokeID;
    j["text"] = mms::RejectText(rej->RejectType, rej->RejectReason);
  } else if (std::holds_alternative<mms::ConcludeRequestPDU>(*decoded)) {
    j["kind"] = "conclude";
    j["service"] = "ConcludeRequest";
  } else if (std::holds_alternative<mms::ConcludeResponsePDU>(*decoded)) {
    j["kind"] = "conclude";
    j["service"] = "ConcludeResponse";
  } else if (const auto* ce = std::get_if<mms::ConcludeErrorPDU>(&*decoded)) {
    j["kind"] = "conclude";
    j["service"] = "ConcludeError";
    j["text"] = mms::ServiceErrorText(ce->ErrorClass, ce->ErrorCode);
  } else if (const auto* un = std::get_if<mms::UnconfirmedPDU>(&*decoded)) {
    j["kind"] = "report";
    j["service"] = "InformationReport";
    if (un->Service && un->Service->InformationReport) {
      const auto& r = *un->Service->InformationReport;
      // Numbered as the client numbers them: every report that names its variables.
      if (r.VariableAccessSpecification && !sent) {
        // Only received reports take a number, so sent ones leave no gap in the count. The counter
        // starts with this describer and is raised under the lock, which ends with this block.
        std::lock_guard lock(mu_);
        j["seq"] = ++reports_;
      }
      // The values carry the names of a variable list; a named list is said once.
      if (r.VariableAccessSpecification && r.VariableAccessSpecification->VariableListName)
        j["dataSet"] = r.VariableAccessSpecification->VariableListName->String();
      // The header as the client reads it, in named fields beside the values.
      if (r.VariableAccessSpecification) {
        // The decoder fills both from the variable list and the values together. The name stays
        // empty when the report does not give one, and then no transferSet key is written.
        std::string name;
        tase2::ReportHeader header;
        tase2::DecodeReportHeader(r.VariableAccessSpecification->ListOfVariable, r.ListOfAccessResult, name, header);
        if (!name.empty()) j["transferSet"] = name;
        cli::putReportHeader(j, header, at);
      }
      // For a named list namesOf returns nothing, so the values appear without names and dataSet
      // above tells where they belong.
      j["values"] = resultsJson(r.ListOfAccessResult, namesOf(r.VariableAccessSpecification));
    }
  }
  // Added last and for every kind, including undecoded ones, so each line can be checked against
  // the octets it was made from.
  j["pdu"] = hexOf(pdu);
  return j;
}

json SessionRecord::Describe(bool sent, core::ByteView pdu, std::chrono::system_clock::time_point at) {
  return describer_.Describe(sent, pdu, at);
}

void SessionRecord::OnPDU(bool sent, core::ByteView pdu) {
  // The time is taken when the PDU is handed over. The newline is part of the same text, so an
  // entry and its line end go to the file in one Append.
  std::string line = cli::dumpJson(Describe(sent, pdu, std::chrono::system_clock::now())) + "\n";
  file_->Append(core::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

// An empty path means the file is not wanted and leaves that sink null. The first failure ends the
// call: if the record cannot be created after the capture was, the capture writer is released with
// out and the caller gets only the error, marked with the option it belongs to.
core::Result<evidenceSinks> openEvidence(const std::string& pcapPath, const std::string& recordPath, bool overwrite,
                                         const std::string& password) {
  evidenceSinks out;
  if (!pcapPath.empty()) {
    auto p = iso::PcapWriter::Create(pcapPath, overwrite);
    if (!p) return core::fail(core::wrap("-pcap", p.error()));
    (*p)->SetSecret(core::Bytes(password.begin(), password.end()));
    out.pcap = std::move(*p);
  }
  if (!recordPath.empty()) {
    auto r = SessionRecord::Create(recordPath, overwrite);
    if (!r) return core::fail(core::wrap("-record", r.error()));
    out.record = std::move(*r);
  }
  return out;
}

void attachEvidence(tase2::Endpoint& endpoint, const evidenceSinks& sinks) {
  // Null sinks are skipped, so an observer the endpoint already has is not replaced by nothing.
  // The two look at different layers: the capture sees TPKT packets, the record the MMS PDUs.
  if (sinks.pcap) endpoint.SetTPKTObserver(sinks.pcap);
  if (sinks.record) endpoint.SetPDUObserver(sinks.record);
}

}  // namespace trelvik
