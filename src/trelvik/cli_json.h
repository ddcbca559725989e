// JSON and one-line text forms of values, their ICCP interpretation and type descriptions,
// shared by the headless commands and the session record (field names documented in the
// README).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "mms/mms_types.h"
#include "tase2/client.h"

namespace trelvik::cli {

// An MMS value with its kind at every level: {"type":"FloatingPoint","value":1.5,"width":32}.
nlohmann::ordered_json valueJson(const mms::DataValue* v);
// The ICCP interpretation, or null when the value has no ICCP shape.
nlohmann::ordered_json iccpJson(const mms::DataValue& v);
// A type description: {"type":"Structure","components":[{"name":"Value","type":{...}}]}.
nlohmann::ordered_json typeJson(const mms::TypeSpecification& t);
// One read value: name, domain, item, type, iccp and raw (or error instead of the last three).
nlohmann::ordered_json readJson(const mms::ObjectRef& ref, const mms::DataValue* v, const core::Error* err);
// A report's header as named fields, added to `j` (those the report had): "transferSetDomain",
// "conditions" (the words, in order), "serverTime" (ISO 8601 UTC; "hh:mm:ssZ" for a time of day
// without a date), "eventCode", and "ageMs" (how old it was on arrival: `received` minus the
// server's time, where that has a date).
void putReportHeader(nlohmann::ordered_json& j, const tase2::ReportHeader& h, std::chrono::system_clock::time_point received);
// "2026-12-16T16:05:01.123Z" (the milliseconds only when asked for).
std::string isoTime(std::chrono::system_clock::time_point t, bool withMillis);

// JSON text on one line; invalid UTF-8 from a server is replaced, never fatal.
std::string dumpJson(const nlohmann::ordered_json& j, int indent = -1);

// One value on one line for people: "12.500 RealQTimeTag [validity=good ...] raw {...}".
std::string valueText(const mms::DataValue* v);

// A value in a few words: the ICCP value and its validity ("12.500 good"), else the value.
std::string compactText(const mms::DataValue& v);

// The class word of a domain variable name ("indication", "control", "transferSet", ...).
std::string classWord(std::string_view item);

// Server text made safe for a terminal: control characters escaped.
std::string safe(std::string_view text);

}  // namespace trelvik::cli
