/*
 * Turns MMS PDUs into one-line English descriptions. Raw octets are decoded first, and a decoded
 * PDU is dispatched on the type it holds; confirmed requests, confirmed responses and information
 * reports then go to their own formatters, which share small helpers for names, counts and read
 * results. Nothing here keeps state between calls. Names, data values and identity strings taken
 * from a PDU pass through core::sanitize before they join the text, so a new branch that prints
 * such a string needs the same step.
 */
#include "mms/pdu_text.h"

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/strf.h"
#include "mms/codec.h"
#include "mms/error_text.h"

namespace mms {

namespace {

// Names shown in one line before "+N more".
constexpr std::size_t kNamesShown = 4;

std::string refText(const ObjectRef& r) { return core::sanitize(r.String()); }

// "ICC1/A, ICC1/B, ICC1/C, ICC1/D +8 more"
template <class List, class Name>
std::string namesText(const List& list, Name name) {
  // The check for the limit comes before the separator, so the tail follows the fourth name
  // without a comma. It is reached only when a fifth element exists: four names print in full with
  // no tail, twelve print four and " +8 more", and the subtraction cannot go below zero.
  std::string out;
  std::size_t i = 0;
  for (const auto& e : list) {
    if (i == kNamesShown) {
      out += core::strf(" +%zu more", list.size() - kNamesShown);
      break;
    }
    if (i++ > 0) out += ", ";
    out += name(e);
  }
  return out;
}

// A data set name takes precedence over the variable list, which is then not printed. A
// specification with no name and an empty list gives an empty string, unlike an absent one.
std::string accessText(const std::optional<VariableAccessSpecification>& spec) {
  if (!spec) return "(no variables)";
  if (spec->VariableListName) return "data set " + refText(*spec->VariableListName);
  return namesText(spec->ListOfVariable, [](const VariableSpec& v) { return refText(v.Name); });
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return core::strf("%zu %s", n, n == 1 ? one : many);
}

std::string resultsText(const std::vector<AccessResult>& results) {
  std::size_t failed = 0;
  std::string firstFailure;
  for (const AccessResult& r : results) {
    // Counts as read only when Success is set and Failure is not. An entry with both set is
    // reported by its error code, and one with neither as "no value".
    if (r.Success && !r.Failure) continue;
    // The post-increment keeps the text of the first failure only, while later ones just raise the
    // count. Five results with two failures give "5 results, 2 failed (first: ...)".
    if (failed++ == 0) firstFailure = r.Failure ? DataAccessErrorText(r.Failure->ErrorCode) : "no value";
  }
  std::string out = plural(results.size(), "result", "results");
  if (failed == 0) return out + ", all read";
  return out + core::strf(", %zu failed (first: %s)", failed, firstFailure.c_str());
}

std::string nameListScope(const GetNameListRequest& r) {
  const char* what = r.ObjectClass == 9   ? "domains"
                     : r.ObjectClass == 2 ? "named variable lists"
                     : r.ObjectClass == 0 ? "named variables"
                                          : "objects";
  std::string out = core::strf("%s", what);
  // Domains are listed without a scope, so this branch is deliberately empty and keeps class 9
  // away from the scope wording below. Class 0 with scope 1, domain ICC1 and ContinueAfter "A"
  // gives "named variables of domain ICC1 after A".
  if (r.ObjectClass == 9) {
  } else if (r.ObjectScope == 1) {
    out += " of domain " + core::sanitize(r.DomainName);
  } else if (r.ObjectScope == 0) {
    out += " of the VMD";
  } else {
    out += core::strf(" (scope %d)", r.ObjectScope);
  }
  // Classes worded only as "objects" show their number, so that they can still be told apart.
  if (r.ObjectClass != 0 && r.ObjectClass != 2 && r.ObjectClass != 9) out += core::strf(" (class %d)", r.ObjectClass);
  if (!r.ContinueAfter.empty()) out += " after " + core::sanitize(r.ContinueAfter);
  return out;
}

// The services are tested in turn and the first one present decides the text; the last line
// catches a request in which none of them is set.
std::string requestText(const ConfirmedServiceRequest& s, std::uint32_t invokeID) {
  const std::string id = " #" + std::to_string(invokeID);
  if (s.Read) return "read request" + id + ": " + accessText(s.Read->VariableAccessSpecification);
  if (s.Write) {
    std::string out = "write request" + id + ": " + accessText(s.Write->VariableAccessSpecification);
    // The value is shown only for a single-item write; with several items the line names the
    // variables alone.
    if (s.Write->ListOfData.size() == 1) out += " = " + core::sanitize(s.Write->ListOfData.front().String());
    return out;
  }
  if (s.GetNameList) return "getNameList request" + id + ": " + nameListScope(*s.GetNameList);
  if (s.GetVariableAccessAttributes) {
    return "getVariableAccessAttributes request" + id + ": " + refText(s.GetVariableAccessAttributes->Name);
  }
  if (s.DefineNamedVariableList) {
    const auto& d = *s.DefineNamedVariableList;
    // The count covers the whole list, while the names in brackets stop at kNamesShown.
    return "defineNamedVariableList request" + id + ": " + core::sanitize(d.VariableListName) + " of " +
           plural(d.ListOfVariable.size(), "member", "members") + " (" +
           namesText(d.ListOfVariable, refText) + ")";
  }
  if (s.GetNamedVariableListAttributes) {
    return "getNamedVariableListAttributes request" + id + ": " +
           core::sanitize(s.GetNamedVariableListAttributes->VariableListName);
  }
  if (s.DeleteNamedVariableList) {
    return "deleteNamedVariableList request" + id + ": " + core::sanitize(s.DeleteNamedVariableList->VariableListName);
  }
  if (s.Identify) return "identify request" + id;
  return "request" + id + " of a service this client does not know";
}

std::string responseText(const ConfirmedServiceResponse& s, std::uint32_t invokeID) {
  const std::string id = " #" + std::to_string(invokeID);
  if (s.Read) return "read response" + id + ": " + resultsText(s.Read->ListOfAccessResult);
  if (s.Write) {
    std::size_t failed = 0;
    std::string first;
    for (const WriteResult& r : s.Write->Results) {
      // Each write result is a variant, and only the DataAccessError alternative counts as a
      // failure. The text gives the first error and no total.
      if (const auto* e = std::get_if<DataAccessError>(&r)) {
        if (failed++ == 0) first = DataAccessErrorText(e->ErrorCode);
      }
    }
    if (failed == 0) return "write response" + id + ": success";
    return "write response" + id + ": failed: " + first;
  }
  if (s.GetNameList) {
    // "more follow" means the list is incomplete, and a further request with ContinueAfter set
    // fetches the next part.
    return "getNameList response" + id + ": " + plural(s.GetNameList->ListOfIdentifier.size(), "name", "names") +
           (s.GetNameList->MoreFollows ? ", more follow" : ", the last");
  }
  if (s.GetVariableAccessAttributes) {
    return std::string("getVariableAccessAttributes response" + id + ": ") +
           (s.GetVariableAccessAttributes->TypeSpecification ? "type description" : "no type description");
  }
  if (s.DefineNamedVariableList) return "defineNamedVariableList response" + id + ": defined";
  if (s.GetNamedVariableListAttributes) {
    return "getNamedVariableListAttributes response" + id + ": " +
           plural(s.GetNamedVariableListAttributes->ListOfVariable.size(), "member", "members");
  }
  if (s.DeleteNamedVariableList) {
    return "deleteNamedVariableList response" + id +
           core::strf(": %d matched, %d deleted", s.DeleteNamedVariableList->NumberMatched,
                      s.DeleteNamedVariableList->NumberDeleted);
  }
  if (s.Identify) {
    return "identify response" + id + ": " + core::sanitize(s.Identify->VendorName) + ", " +
           core::sanitize(s.Identify->ModelName) + ", " + core::sanitize(s.Identify->Revision);
  }
  return "response" + id + " of a service this client does not know";
}

std::string reportText(const InformationReport& r) {
  // Used only when no data set is named; an absent specification counts as zero entries.
  const std::size_t n = r.VariableAccessSpecification ? r.VariableAccessSpecification->ListOfVariable.size() : 0;
  std::string out = "information report: ";
  if (r.VariableAccessSpecification && r.VariableAccessSpecification->VariableListName) {
    out += "data set " + refText(*r.VariableAccessSpecification->VariableListName) + ", ";
  } else {
    out += plural(n, "entry", "entries") + ", ";
  }
  return out + resultsText(r.ListOfAccessResult) + " (" + accessText(r.VariableAccessSpecification) + ")";
}

}  // namespace

std::string PDUText(const MMSPDU& pdu) {
  // The explicit std::string return type is needed because some branches return literals and
  // others strings.
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        // T must be the decayed type, since p is a const reference and would match none of these
        // comparisons. With if constexpr, branches for other types are discarded, so each may use
        // members that only its own PDU type has. An alternative added to the variant without a
        // branch here ends up as "empty PDU".
        if constexpr (std::is_same_v<T, ConfirmedRequestPDU>) {
          return p.Service ? requestText(*p.Service, p.InvokeID)
                           : core::strf("request #%u of a service this client does not know", p.InvokeID);
        } else if constexpr (std::is_same_v<T, ConfirmedResponsePDU>) {
          return p.Service ? responseText(*p.Service, p.InvokeID)
                           : core::strf("response #%u of a service this client does not know", p.InvokeID);
        } else if constexpr (std::is_same_v<T, ConfirmedErrorPDU>) {
          return core::strf("confirmed error #%u: %s", p.InvokeID, ServiceErrorText(p.ErrorClass, p.ErrorCode).c_str());
        } else if constexpr (std::is_same_v<T, RejectPDU>) {
          // The invoke ID is optional in a reject. Its presence is tested, not its value, so an ID
          // of 0 is still printed.
          const std::string of = p.OriginalInvokeID ? core::strf(" of #%u", *p.OriginalInvokeID) : std::string();
          return "reject" + of + ": " + RejectText(p.RejectType, p.RejectReason);
        } else if constexpr (std::is_same_v<T, UnconfirmedPDU>) {
          if (p.Service && p.Service->InformationReport) return reportText(*p.Service->InformationReport);
          return "unconfirmed PDU of a service this client does not know";
        } else if constexpr (std::is_same_v<T, ConcludeRequestPDU>) {
          return "conclude request";
        } else if constexpr (std::is_same_v<T, ConcludeResponsePDU>) {
          return "conclude response: agreed";
        } else if constexpr (std::is_same_v<T, ConcludeErrorPDU>) {
          return "conclude error: " + ServiceErrorText(p.ErrorClass, p.ErrorCode);
        } else {
          return "empty PDU";
        }
      },
      pdu);
}

std::string PDUText(core::ByteView octets) {
  auto pdu = DecodeMMSPDU(octets);
  // A decoding failure becomes part of the returned text, with the input length, so the caller
  // gets a printable line either way. The error text is passed as an argument, never as the
  // format, so a percent sign in it is harmless.
  if (!pdu) return core::strf("undecoded (%zu octets): %s", octets.size(), core::sanitize(pdu.error().text()).c_str());
  return PDUText(*pdu);
}

}  // namespace mms
