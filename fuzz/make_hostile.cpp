// Writes the hostile seeds of the fuzz targets: what a server (or, for the simulator, a client)
// sends to break a decoder — deep nesting, long-form lengths of more than four octets, lengths
// beyond the rest, empty primitives, bad bit strings, long invoke ids, high tag numbers, TPKT
// lengths 0..7, LIs beyond the TPDU, unknown TPDU codes, cut ACCEPTs, AAREs ending in a tag.
//
//   trelvik-fuzz-hostile <corpus dir>      the small seeds, fuzz/corpus/<target>/hostile-*
//   trelvik-fuzz-hostile -full <dir>       one input per target holding a TSDU of the full
//                                          16 MiB nested depth-first, <dir>/<target> (too large
//                                          to commit; tools/fuzz makes and runs them each time)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "iso/acse.h"
#include "iso/association.h"
#include "iso/session.h"
#include "iso/transport.h"
#include "sim/malformed.h"
#include "sim/options.h"

namespace {

namespace fs = std::filesystem;
namespace mal = sim::malformed;
using core::Bytes;
using core::ByteView;

// Nesting deep enough to pass every depth limit many times over, small enough for a seed.
constexpr size_t kSeedNesting = 6000;

fs::path root;
int written = 0;

void save(const fs::path& file, const Bytes& data) {
  fs::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
  ++written;
}

void seed(const std::string& target, const std::string& name, const Bytes& data) {
  if (data.size() >= 65536) {
    std::fprintf(stderr, "seed %s/%s is %zu octets; seeds stay below 64 KiB\n", target.c_str(), name.c_str(),
                 data.size());
    std::exit(1);
  }
  save(root / target / ("hostile-" + name), data);
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) append(out, p);
  return out;
}

Bytes tlv(std::uint8_t tag, ByteView content) { return iso::encodeTLV(tag, content); }

Bytes with(std::uint8_t ctl, ByteView rest) { return cat({Bytes{ctl}, rest}); }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The octets of one DT TPDU carrying data, end of TSDU marked when last.
Bytes dt(ByteView data, bool last) {
  const size_t n = data.size() + 7;
  Bytes out = {0x03, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x02, 0xF0,
               static_cast<std::uint8_t>(last ? 0x80 : 0x00)};
  append(out, data);
  return out;
}

// A TSDU as the DT TPDUs of the largest size.
Bytes framed(ByteView tsdu) {
  constexpr size_t kChunk = 65531 - 3;
  Bytes out;
  out.reserve(tsdu.size() + tsdu.size() / kChunk * 7 + 7);
  for (size_t at = 0; at < tsdu.size(); at += kChunk) {
    const size_t n = std::min(kChunk, tsdu.size() - at);
    append(out, dt(tsdu.subspan(at, n), at + n == tsdu.size()));
  }
  return out;
}

// A confirmed request { invokeID id, service } with hand-made lengths.
Bytes request(std::uint8_t id, ByteView service) { return tlv(0xA0, cat({Bytes{0x02, 0x01, id}, service})); }

// A Write of data to ICC1/Setpoint_AGC_MW.
Bytes writeRequest(std::uint8_t id, ByteView data) {
  const Bytes name = tlv(0xA1, cat({tlv(0x1A, text("ICC1")), tlv(0x1A, text("Setpoint_AGC_MW"))}));
  const Bytes spec = tlv(0xA0, tlv(0x30, tlv(0xA0, name)));
  return request(id, tlv(0xA5, cat({spec, tlv(0xA0, data)})));
}

// A report of a transfer set over two points, as the simulator sends them.
mms::InformationReport report() {
  mms::InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  auto add = [&](const char* item, mms::DataValue v) {
    spec.ListOfVariable.push_back(mms::VariableSpec{{"ICC1", item}, "ICC1", ""});
    mms::AccessResult a;
    a.Success = std::move(v);
    r.ListOfAccessResult.push_back(std::move(a));
  };
  add("Transfer_Set_Name", mms::NewVisibleStringValue("DSTrans1"));
  add("Transfer_Set_Time_Stamp", mms::NewIntegerValue(1700000000));
  add("Alder_MW_01", mms::NewFloat32Value(1.5f));
  add("Alder_MW_02", mms::NewFloat32Value(2.5f));
  add("Alder_MW_03", mms::NewFloat32Value(3.5f));
  return r;
}

sim::Fault ccFault(sim::MalformedShape s, int tpktLength = 0) {
  sim::Fault f;
  f.kind = sim::FaultKind::Malformed;
  f.at = sim::FaultPoint::CR;
  f.shape = s;
  f.tpktLength = tpktLength;
  return f;
}

// Data values whose identifiers use the high-tag form: tag number 31, a number past 32 bits in
// six continuation octets, a constructed one, and one whose continuation never ends.
const Bytes kHighTagData = {0x9F, 0x1F, 0x01, 0x00,                          //
                            0x9F, 0x81, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00,  //
                            0xBF, 0x7F, 0x00,                                //
                            0x9F, 0x81, 0x81, 0x81};

void writeSeeds() {
  mms::ConfirmedRequestPDU read;
  read.InvokeID = 7;
  read.Service.emplace().Read.emplace();
  mms::ConfirmedRequestPDU names;
  names.InvokeID = 8;
  names.Service.emplace().GetNameList = mms::GetNameListRequest{0, 1, "ICC1", ""};
  const mms::InformationReport r = report();

  // ---- MMS PDUs from a server ----
  std::vector<std::pair<std::string, Bytes>> answers = {
      {"read-deep", mal::ReadAnswer(7, {mal::NestedData(kSeedNesting)})},
      {"read-deep-arrays", mal::ReadAnswer(7, {mal::NestedData(kSeedNesting, 0xA1)})},
      {"read-longlen", mal::Answer(sim::MalformedShape::LongLength, read)},
      {"read-longlen-in-value", mal::ReadAnswer(7, {Bytes{0x8A, 0x85, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}})},
      {"read-overlen", mal::Answer(sim::MalformedShape::OverLength, read)},
      {"read-empty-primitives", mal::Answer(sim::MalformedShape::EmptyPrimitives, read)},
      {"read-bad-bits", mal::Answer(sim::MalformedShape::BadBits, read)},
      {"read-long-invoke-id", mal::Answer(sim::MalformedShape::LongInvokeID, read)},
      {"read-high-tags", mal::ReadAnswer(7, {kHighTagData})},
      {"read-text", mal::ReadAnswer(7, {tlv(0x8A, text(mal::HostileText(4000)))})},
      {"names-same-page", mal::NameListAnswer(8, {"A", "B", "C"}, true)},
      {"names-text", mal::NameListAnswer(8, {mal::HostileText(4000), "B"}, false)},
      {"report-deep", tlv(0xA3, tlv(0xA0, cat({tlv(0xA0, tlv(0x30, tlv(0xA0, tlv(0x80, text("Alder_MW_01"))))),
                                                 tlv(0xA0, mal::NestedData(kSeedNesting))})))},
      {"report-empty-primitives", mal::Report(sim::MalformedShape::EmptyPrimitives, r)},
      {"report-bad-bits", mal::Report(sim::MalformedShape::BadBits, r)},
      {"report-overlen", mal::Report(sim::MalformedShape::OverLength, r)},
      {"pdu-high-tag", Bytes{0xBF, 0x1F, 0x03, 0x02, 0x01, 0x01}},
      {"service-high-tag", tlv(0xA1, cat({Bytes{0x02, 0x01, 0x07}, Bytes{0xBF, 0x81, 0x80, 0x80, 0x80, 0x80, 0x24, 0x02,
                                                                         0xA1, 0x00}}))},
  };
  for (const auto& [name, pdu] : answers) {
    seed("mms_pdu", name, pdu);
    seed("association", name, with(0x0F, framed(iso::encodeSPDU(pdu))));
  }

  // ---- Presentation user data of the data phase ----
  const Bytes prefix(iso::kDataSPDUPrefix.begin(), iso::kDataSPDUPrefix.end());
  seed("association", "user-data-deep", with(0x0F, framed(cat({prefix, mal::NestedData(kSeedNesting, 0x61)}))));
  seed("association", "user-data-longlen",
       with(0x0F, framed(cat({prefix, Bytes{0x61, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 0x30, 0x03, 0x02, 0x01, 0x03}}))));
  seed("association", "user-data-overlen",
       with(0x0F, framed(cat({prefix, Bytes{0x61, 0x84, 0x7F, 0xFF, 0xFF, 0xF0, 0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xF0,
                                            0x02, 0x01, 0x03, 0xA0, 0x84, 0x7F, 0xFF, 0xFF, 0xF0, 0xA1, 0x00}}))));
  seed("association", "user-data-high-tag",
       with(0x0F, framed(cat({prefix, Bytes{0x7F, 0x81, 0x80, 0x80, 0x01, 0x05, 0x30, 0x03, 0x02, 0x01, 0x03}}))));

  // ---- The answer to our CONNECT ----
  seed("accept", "cut", mal::Accept(sim::MalformedShape::CutAccept));
  seed("accept", "aare-tag", mal::Accept(sim::MalformedShape::AARETag));
  seed("accept", "empty-user-data", mal::Accept(sim::MalformedShape::EmptyUserData));
  {
    const Bytes deep = mal::NestedData(kSeedNesting, 0x61);
    Bytes params = {0xC1};
    iso::appendSessionLength(params, deep.size());
    append(params, deep);
    Bytes acc = {0x0E};
    iso::appendSessionLength(acc, params.size());
    append(acc, params);
    seed("accept", "user-data-deep", acc);
  }
  seed("accept", "aare-longlen",
       Bytes{0x0E, 0x0D, 0xC1, 0x0B, 0x61, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA2, 0x03, 0x02, 0x01, 0x01});
  seed("accept", "aare-overlen", Bytes{0x0E, 0x0C, 0xC1, 0x0A, 0x61, 0x84, 0x7F, 0xFF, 0xFF, 0xF0, 0xA2, 0x03, 0x02, 0x01});

  // ---- The transport stream: the CC (control bit 4) or the data phase ----
  const Bytes afterCC = dt(Bytes{0x5A, 0x5B}, true);
  for (int len = 0; len <= 7; ++len) {
    seed("transport", "cc-tpkt" + std::to_string(len),
         with(0x1F, cat({mal::ConnectionConfirm(ccFault(sim::MalformedShape::TPKTLength, len), 1), afterCC})));
    Bytes data = {0x03, 0x00, 0x00, static_cast<std::uint8_t>(len), 0x02, 0xF0, 0x80, 0x01, 0x02, 0x03};
    seed("transport", "dt-tpkt" + std::to_string(len), with(0x0F, cat({data, afterCC})));
  }
  seed("transport", "cc-li", with(0x1F, cat({mal::ConnectionConfirm(ccFault(sim::MalformedShape::LongLI), 1), afterCC})));
  seed("transport", "cc-code",
       with(0x1F, cat({mal::ConnectionConfirm(ccFault(sim::MalformedShape::UnknownCode), 1), afterCC})));
  seed("transport", "cc-tpdusize",
       with(0x1F, cat({mal::ConnectionConfirm(ccFault(sim::MalformedShape::BadTPDUSize), 1), afterCC})));
  seed("transport", "cc-selector-past-li", with(0x1F, cat({Bytes{0x03, 0x00, 0x00, 0x0E, 0x09, 0xD0, 0x00, 0x01, 0x00,
                                                                 0x01, 0x00, 0xC2, 0x05, 0x00},
                                                           afterCC})));
  seed("transport", "dt-li", with(0x0F, cat({Bytes{0x03, 0x00, 0x00, 0x0A, 0x40, 0xF0, 0x80, 0xAA, 0xBB, 0xCC}, afterCC})));
  for (std::uint8_t code : {0x10, 0x20, 0x50, 0x60, 0xC0}) {
    char name[16];
    std::snprintf(name, sizeof name, "dt-code-%02x", code);
    seed("transport", name, with(0x0F, cat({Bytes{0x03, 0x00, 0x00, 0x0B, 0x06, code, 0x00, 0x01, 0x00, 0x01, 0x00},
                                            afterCC})));
  }

  // ---- What a client could send the simulator (control octet 0: data unit, 1: CONNECT) ----
  auto unit = [&](ByteView pdu) { return with(0x00, iso::encodeSPDU(pdu)); };
  seed("sim_request", "write-deep", unit(writeRequest(1, mal::NestedData(kSeedNesting))));
  {
    Bytes empties, bits;
    for (const auto& e : {Bytes{0x83, 0x00}, Bytes{0x85, 0x00}, Bytes{0x86, 0x00}, Bytes{0x84, 0x00}, Bytes{0x87, 0x00},
                          Bytes{0x8C, 0x00}})
      append(empties, e);
    for (const auto& b : {Bytes{0x84, 0x02, 0x09, 0xFF}, Bytes{0x84, 0x01, 0x03}}) append(bits, b);
    seed("sim_request", "write-empty-primitives", unit(writeRequest(2, empties)));
    seed("sim_request", "write-bad-bits", unit(writeRequest(3, bits)));
    seed("sim_request", "write-high-tags", unit(writeRequest(4, kHighTagData)));
  }
  const Bytes getNames = tlv(0xA1, cat({tlv(0xA0, Bytes{0x80, 0x01, 0x00}), tlv(0xA1, Bytes{0x81, 0x00})}));
  seed("sim_request", "longlen", unit(cat({Bytes{0xA0, 0x85, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x05}})));
  seed("sim_request", "overlen",
       unit(Bytes{0xA0, 0x84, 0x7F, 0xFF, 0xFF, 0xF0, 0x02, 0x01, 0x05, 0xA1, 0x84, 0x7F, 0xFF, 0xFF, 0xF0, 0xA0, 0x03,
                  0x80, 0x01, 0x00}));
  seed("sim_request", "long-invoke-id",
       unit(tlv(0xA0, cat({Bytes{0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, getNames}))));
  seed("sim_request", "service-high-tag",
       unit(request(6, Bytes{0xBF, 0x81, 0x80, 0x80, 0x80, 0x80, 0x24, 0x02, 0xA1, 0x00})));
  seed("sim_request", "connect-deep-cp",
       with(0x01, iso::wrapSPDUConnect(mal::NestedData(kSeedNesting, 0x31), {}, {})));
  {
    // A CP whose AARQ ends in a lone tag with no room for its length.
    const Bytes aarq = iso::buildAARQ(iso::AssociationParams{});
    auto parsed = iso::readTLV(aarq, 0);
    if (!parsed) {
      std::fprintf(stderr, "our own AARQ does not read\n");
      std::exit(1);
    }
    const Bytes cp = iso::buildPresentationCP(tlv(0x60, cat({parsed->value, Bytes{0xBE}})), {}, {});
    seed("sim_request", "connect-aarq-tag", with(0x01, iso::wrapSPDUConnect(cp, {}, {})));
  }
}

// Inputs holding a TSDU of exactly the largest reassembled size, nested depth-first.
void writeFull(const fs::path& dir) {
  // The MMS PDU of the simulator's full-size shape, and its TSDU.
  mms::ConfirmedRequestPDU read;
  read.InvokeID = 1;
  const Bytes pdu = mal::Answer(sim::MalformedShape::Deep16M, read);
  const Bytes tsdu = iso::encodeSPDU(pdu);
  if (tsdu.size() != iso::kMaxTSDUSize) {
    std::fprintf(stderr, "full-size TSDU is %zu octets, not %zu\n", tsdu.size(), iso::kMaxTSDUSize);
    std::exit(1);
  }
  save(dir / "mms_pdu", pdu);
  save(dir / "association", with(0x0F, framed(tsdu)));
  save(dir / "transport", with(0x0F, framed(tsdu)));
  // A Write request as large, for the simulator's side.
  size_t n = iso::kMaxTSDUSize - 256;
  Bytes unit;
  for (int i = 0; i < 4; ++i) {
    unit = iso::encodeSPDU(writeRequest(1, mal::NestedData(n)));
    if (unit.size() == iso::kMaxTSDUSize) break;
    n = unit.size() < iso::kMaxTSDUSize ? n + (iso::kMaxTSDUSize - unit.size()) : n - (unit.size() - iso::kMaxTSDUSize);
  }
  if (unit.size() != iso::kMaxTSDUSize) {
    std::fprintf(stderr, "full-size Write is %zu octets, not %zu\n", unit.size(), iso::kMaxTSDUSize);
    std::exit(1);
  }
  save(dir / "sim_request", with(0x00, unit));
  // Presentation-tagged nesting of the full size, as the ACCEPT check and the AARE search see it.
  save(dir / "accept", mal::NestedData(iso::kMaxTSDUSize, 0x61));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "-full") == 0) {
    writeFull(argv[2]);
    std::printf("wrote %d full-size inputs under %s\n", written, argv[2]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: trelvik-fuzz-hostile <corpus dir> | -full <dir>\n");
    return 2;
  }
  root = argv[1];
  writeSeeds();
  std::printf("wrote %d hostile seed files under %s\n", written, root.c_str());
  return 0;
}
