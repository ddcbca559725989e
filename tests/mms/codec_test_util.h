// Helpers shared by the codec tests (header only, so nothing clashes with other test programs
// built in this folder).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/strf.h"
#include "mms/codec.h"
#include "mms/mms_types.h"

namespace codectest {

inline std::string spaced(core::ByteView b) { return core::hexSpaced(b); }

// Hex text normalised to the spaced lower-case form, for readable comparisons.
inline std::string norm(std::string_view hexText) {
  core::Bytes b = core::hex(hexText);
  return core::hexSpaced(core::view(b));
}

// The octets of a fixture: the copy beside these tests first, then the shared folder next to
// the source tree.
inline core::Bytes fixture(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  candidates.push_back(fs::path(__FILE__).parent_path() / "fixtures" / name);
#ifdef TRELVIK_TEST_SOURCE_DIR
  candidates.push_back(fs::path(TRELVIK_TEST_SOURCE_DIR) / "tests" / "mms" / "fixtures" / name);
  candidates.push_back(fs::path(TRELVIK_TEST_SOURCE_DIR) / ".." / "shared" / "fixtures" / name);
#endif
  if (const char* src = std::getenv("TRELVIK_SOURCE_DIR")) {
    candidates.push_back(fs::path(src) / "tests" / "mms" / "fixtures" / name);
    candidates.push_back(fs::path(src) / ".." / "shared" / "fixtures" / name);
  }
  for (const auto& p : candidates) {
    std::ifstream f(p);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return core::hex(ss.str());
  }
  ADD_FAILURE() << "fixture not found: " << name;
  return {};
}

inline core::Bytes encode(const mms::MMSPDU& pdu) {
  auto r = mms::EncodeMMSPDU(pdu);
  if (!r) {
    ADD_FAILURE() << "EncodeMMSPDU: " << r.error().text();
    return {};
  }
  return *r;
}

inline std::string encodeHex(const mms::MMSPDU& pdu) { return spaced(core::view(encode(pdu))); }

// Decodes and requires the given record kind.
template <typename T>
T decodeAs(const core::Bytes& octets) {
  auto r = mms::DecodeMMSPDU(core::view(octets));
  if (!r) {
    ADD_FAILURE() << "DecodeMMSPDU: " << r.error().text();
    return T{};
  }
  if (!std::holds_alternative<T>(*r)) {
    ADD_FAILURE() << "decoded " << mms::TypeName(*r);
    return T{};
  }
  return std::get<T>(*r);
}

inline mms::MMSPDU request(std::uint32_t id, mms::ConfirmedServiceRequest s) {
  return mms::ConfirmedRequestPDU{id, std::move(s)};
}
inline mms::MMSPDU response(std::uint32_t id, mms::ConfirmedServiceResponse s) {
  return mms::ConfirmedResponsePDU{id, std::move(s)};
}

inline mms::VariableSpec var(const std::string& domain, const std::string& item) {
  return mms::VariableSpec{mms::ObjectRef{domain, item}, domain, ""};
}

// The encoding of one data value as spaced hex.
inline std::string valueHex(const mms::DataValue& v) {
  asn1ber::ReverseByteArrayOutputStream os(8);
  mms::EncodeDataValue(os, v);
  return spaced(os.view());
}

}  // namespace codectest
