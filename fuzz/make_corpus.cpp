// Writes the seed corpora of the fuzz targets: real units produced by our own encoders and
// connections (transport framing, association wrapping, ACCEPT answers, simulator requests).
// Usage: trelvik-fuzz-corpus <corpus dir>   (normally fuzz/corpus)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "iso/association.h"
#include "iso/association_server.h"
#include "iso/session.h"
#include "iso/testing/test_stream.h"
#include "iso/transport.h"
#include "mms/codec.h"
#include "sim/dispatch.h"
#include "sim/fault_stream.h"
#include "sim/info_messages.h"
#include "sim/model.h"
#include "sim/options.h"
#include "sim/transfer_sets.h"

namespace {

namespace fs = std::filesystem;

// Builds a small simulator model, forms one request per service and lets the dispatcher answer
// them, then wraps the same PDUs in as many layers as each target expects. The device_answer and
// info_message seeds are bare MMS octets, the sim_request seeds add the session layer and a
// control octet, and the association and transport seeds are whole framed byte streams. main has
// to set root before the first save. The order in which requests and answers are collected
// matters, because later steps pick them by position.
fs::path root;
int written = 0;

// Opening the file truncates it, so a rerun into the same directory replaces a seed of the same
// name.
void save(const std::string& target, const std::string& name, const core::Bytes& data) {
  fs::create_directories(root / target);
  std::ofstream f(root / target / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ++written;
}

// Puts the control octet in front, where the targets read it as data[0] before taking the rest as
// input. For example 0x0F makes fuzz_association read in pieces of up to 15 + 1 = 16 octets.
core::Bytes with(std::uint8_t ctl, const core::Bytes& rest) {
  core::Bytes out(rest.size() + 1);
  out[0] = ctl;
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

// Ends the program with status 1 on failure, so callers can use the result unchecked.
core::Bytes encode(const mms::MMSPDU& pdu) {
  auto e = mms::EncodeMMSPDU(pdu);
  if (!e) {
    std::fprintf(stderr, "encoding failed: %s\n", e.error().c_str());
    std::exit(1);
  }
  return *e;
}

// The octets a transport connection writes for these TSDUs (optionally through the simulator's
// fault stream, for junk between TPKTs or tiny DT TPDUs).
core::Bytes framed(const std::vector<core::Bytes>& tsdus, int param, bool stray = false, size_t tiny = 0) {
  auto rec = std::make_unique<iso::TestStream>();
  // The connection will own the stream, so this plain pointer is the only way back to the
  // recorder. It is valid only while conn lives.
  const iso::TestStream* recorded = rec.get();
  std::unique_ptr<iso::ByteStream> stream = std::move(rec);
  // The fault stream wraps the recorder, so the recorded octets are those after the faults were
  // put in.
  if (stray || tiny) {
    auto fsx = std::make_unique<sim::FaultStream>(std::move(stream));
    fsx->SetStray(stray);
    fsx->SetTinyChunk(tiny);
    stream = std::move(fsx);
  }
  auto conn = iso::TConnection::NewTConnection(std::move(stream), param, 0, 0);
  for (const auto& t : tsdus) {
    if (auto st = conn->Send(t); !st) {
      std::fprintf(stderr, "send failed: %s\n", st.error().c_str());
      std::exit(1);
    }
  }
  // Returned by value: the octets are copied out before conn, and the recorder with it, is
  // destroyed.
  return recorded->written();
}

// Service is present but names no service yet; the caller fills in one member of it.
mms::ConfirmedRequestPDU request(std::uint32_t id) {
  mms::ConfirmedRequestPDU r;
  r.InvokeID = id;
  r.Service.emplace();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trelvik-fuzz-corpus <corpus dir>\n");
    return 2;
  }
  root = argv[1];

  sim::Options opts;
  // The same settings as smallModel() in fuzz_sim_request.cpp, so that the seeds name variables of
  // a model built like the target's. Change both together.
  opts.domains = 1;
  opts.pointsPerDomain = 11;
  opts.transferSetsPerDomain = 1;
  opts.pageSize = 4;
  opts.changeRate = 0;
  opts.logLevel = 0;
  sim::Model model(opts);
  sim::TransferSets sets(model, opts);
  sim::Dispatcher dispatcher(model, sets);
  const std::string dom = model.DomainNames().at(0);
  const std::string point = model.PointNames(0, sim::Shape::RealQTimeTag).at(0);
  const std::string state = model.PointNames(0, sim::Shape::StateQ).at(0);
  const std::string control = model.ControlNames(0).at(0);

  // Requests a client sends, one per service.
  std::vector<std::pair<std::string, mms::MMSPDU>> requests;
  {
    // The read stays first in the list, since answers.front() is later taken as the read's answer.
    auto r = request(1);
    auto& rd = r.Service->Read.emplace();
    auto& spec = rd.VariableAccessSpecification.emplace();
    spec.ListOfVariable.push_back(mms::VariableSpec{{dom, point}, dom, {}});
    spec.ListOfVariable.push_back(mms::VariableSpec{{dom, state}, dom, {}});
    requests.emplace_back("read", r);
  }
  {
    auto r = request(2);
    r.Service->GetNameList = mms::GetNameListRequest{0, 1, dom, ""};
    requests.emplace_back("getnamelist", r);
  }
  {
    auto r = request(3);
    r.Service->GetVariableAccessAttributes = mms::GetVariableAccessAttributesRequest{{dom, point}};
    requests.emplace_back("getvariableaccessattributes", r);
  }
  {
    auto r = request(4);
    // The requests are handled in list order, so this definition comes before the two requests
    // that name the same list, and the delete comes last.
    r.Service->DefineNamedVariableList = mms::DefineNamedVariableListRequest{dom + "/DS1", {{dom, point}, {dom, state}}};
    requests.emplace_back("definenamedvariablelist", r);
  }
  {
    auto r = request(5);
    r.Service->GetNamedVariableListAttributes = mms::GetNamedVariableListAttributesRequest{dom + "/DS1"};
    requests.emplace_back("getnamedvariablelistattributes", r);
  }
  {
    auto r = request(6);
    auto& w = r.Service->Write.emplace();
    w.VariableAccessSpecification.emplace().ListOfVariable.push_back(mms::VariableSpec{{dom, control}, dom, {}});
    // Writes back the value the control holds now, which gives the data the right type; the float
    // stands in only if the model returns no value.
    auto cv = model.Value(*model.Find(mms::ObjectRef{dom, control}));
    w.ListOfData.push_back(cv ? *cv : mms::NewFloat32Value(1.5f));
    requests.emplace_back("write", r);
  }
  {
    auto r = request(7);
    auto& d = r.Service->DeleteNamedVariableList.emplace();
    d.VariableListName = dom + "/DS1";
    requests.emplace_back("deletenamedvariablelist", r);
  }

  // The simulator's answers to them, and a transfer report.
  std::vector<std::pair<std::string, core::Bytes>> answers;
  for (const auto& [name, pdu] : requests) {
    auto a = dispatcher.Handle(pdu);
    // A request that gets no answer is skipped and leaves no seed.
    if (a) answers.emplace_back(name + "-response", encode(*a));
  }
  {
    mms::InformationReport r;
    auto& spec = r.VariableAccessSpecification.emplace();
    // Appends to both lists at once, because a report pairs the n-th variable with the n-th
    // result.
    auto add = [&](const std::string& item, mms::DataValue v) {
      spec.ListOfVariable.push_back(mms::VariableSpec{{dom, item}, dom, {}});
      mms::AccessResult res;
      res.Success = std::move(v);
      r.ListOfAccessResult.push_back(std::move(res));
    };
    add("Transfer_Set_Name", sim::build::Struct({{"Scope", mms::NewUnsignedValue(1)},
                                                 {"DomainName", mms::NewVisibleStringValue(dom)},
                                                 {"Name", mms::NewVisibleStringValue("DSTrans1")}}));
    add("Transfer_Set_Time_Stamp", mms::NewIntegerValue(1700000000));
    add("DSConditions_Detected", sim::build::BitsValue(0x80, 3));
    add("Event_Code_Detected", mms::NewIntegerValue(0));
    add(point, *model.Value(*model.Find(mms::ObjectRef{dom, point})));
    add(state, *model.Value(*model.Find(mms::ObjectRef{dom, state})));
    mms::UnconfirmedPDU u;
    u.Service.emplace().InformationReport = std::move(r);
    // Added last, since answers.back() is later taken as the report.
    answers.emplace_back("report", encode(u));
  }

  // Information messages as the simulator sends them: an octet string with non-ASCII and
  // control characters, a visible string, and one whose Size disagrees with its body.
  {
    const auto& texts = sim::InfoMessages::Texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      mms::UnconfirmedPDU u;
      // Message numbers start at 1: texts[0] becomes number 1 and the file message-1.
      u.Service.emplace().InformationReport =
          sim::InfoMessages::Report("ICC1", 1, static_cast<std::int32_t>(i + 1), texts[i]);
      save("info_message", "message-" + std::to_string(i + 1), encode(u));
    }
    mms::UnconfirmedPDU bad;
    bad.Service.emplace().InformationReport = sim::InfoMessages::Report("", 1, 9, "short");
    // Result 1 is the body. The header was built for "short", 5 characters, and stays as it is
    // while the body becomes 16 characters long.
    bad.Service->InformationReport->ListOfAccessResult[1].Success = mms::NewVisibleStringValue("longer than said");
    save("info_message", "size-disagrees", encode(bad));
  }

  // Simulator requests: 0x00 + data unit, 0x01 + CONNECT.
  for (const auto& [name, pdu] : requests) save("sim_request", name, with(0x00, iso::encodeSPDU(encode(pdu))));
  // The simulator's answers to a read of a device's tag and select variables, and of a whole
  // domain's first variables (values of every shape, none of them a tag).
  {
    auto r = request(20);
    // A reference into r, so clearing and refilling it below changes the request that is handled
    // the second time.
    auto& spec = r.Service->Read.emplace().VariableAccessSpecification.emplace();
    for (const char* item : {"Command_Breaker_03_TAG", "Command_Breaker_03_SBO", "Setpoint_Gen_MW_SBO"})
      spec.ListOfVariable.push_back(mms::VariableSpec{{dom, item}, dom, {}});
    // Saved without a control octet, because fuzz_device_answer decodes its input from the first
    // octet.
    if (auto answer = dispatcher.Handle(r)) save("device_answer", "tag-and-select", encode(*answer));
    spec.ListOfVariable.clear();
    for (const char* item : {"Command_Breaker_03", "Setpoint_Gen_MW", "Transfer_Set_Name", "Bilateral_Table_ID"})
      spec.ListOfVariable.push_back(mms::VariableSpec{{dom, item}, dom, {}});
    spec.ListOfVariable.push_back(mms::VariableSpec{{dom, point}, dom, {}});
    if (auto answer = dispatcher.Handle(r)) save("device_answer", "values", encode(*answer));
  }
  core::Bytes connectSPDU;
  {
    // The stream is empty and no exchange is run; the connection is there only because an
    // Association needs one to build its CONNECT.
    auto conn = iso::TConnection::NewTConnection(std::make_unique<iso::TestStream>(), 16, 0, 0);
    iso::Association a(*conn);
    a.CallingAPTitle = {1, 1, 999, 2};
    a.CalledAPTitle = {1, 1, 999, 1};
    a.SetAEQualifier(12, 12);
    a.SetAuthPassword(core::Bytes{'s', 'e', 'c', 'r', 'e', 't'});
    connectSPDU = a.buildConnectSPDU();
    save("sim_request", "connect", with(0x01, connectSPDU));
  }

  // ACCEPT answers: accepted, rejected for the password, REFUSE, ABORT.
  auto peer = iso::parseAssociationRequest(connectSPDU);
  if (!peer) {
    std::fprintf(stderr, "parsing our own CONNECT failed: %s\n", peer.error().c_str());
    return 1;
  }
  iso::ServerAssociationOptions sopts;
  // The same title and qualifier the CONNECT called, so the answer comes from the peer that was
  // addressed.
  sopts.respondingAPTitle = {1, 1, 999, 1};
  sopts.respondingAEQual = 12;
  const core::Bytes accept = iso::buildAssociationResponse(*peer, sopts, 0, 0);
  save("accept", "accept", accept);
  // Same request and options as the accepted answer, but with a result other than 0; fuzz_accept
  // aborts on a rejection whose result is 0.
  save("accept", "accept-rejected", iso::buildAssociationResponse(*peer, sopts, 1, 13));
  save("accept", "refuse", iso::buildSPDURefuse());
  save("accept", "abort", iso::buildSPDUAbort());

  // Association: the data units of the answers as a transport stream, and an ABORT.
  {
    std::vector<core::Bytes> units;
    for (const auto& [name, pdu] : answers) {
      save("association", name, with(0x0F, framed({iso::encodeSPDU(pdu)}, 16)));
      units.push_back(iso::encodeSPDU(pdu));
    }
    // Every unit on one stream. Parameter 7 means TPDUs of 2^7 = 128 octets, so longer units are
    // split and must be put together again, here from reads of at most 3 + 1 = 4 octets.
    save("association", "all-answers-small-tpdus", with(0x03, framed(units, 7)));
    save("association", "abort", with(0x0F, framed({iso::buildSPDUAbort()}, 16)));
  }

  // Transport: CR/CC exchange then data, data in small TPDUs, junk between TPKTs, tiny DT
  // TPDUs, and a DR.
  {
    core::Bytes cr;
    {
      auto stream = std::make_unique<iso::TestStream>();
      const iso::TestStream* sent = stream.get();
      auto client = iso::TConnection::NewTConnection(std::move(stream), 16, 1000, 1000);
      // Set before StartConnection, which writes the CR that carries the selectors.
      client->TSelLocal = core::Bytes{0x00, 0x01};
      client->TSelRemote = core::Bytes{0x00, 0x01};
      (void)client->StartConnection();  // the CC never comes; the CR is what we want
      // Copied inside this block, because the stream goes away with client at its end.
      cr = sent->written();
    }
    // Plays the other side: it reads the recorded CR, and what it writes in return is the CC
    // alone.
    iso::TestStream responder(cr);
    if (auto hs = sim::AcceptCR(responder, 16, 7, 1000); !hs) {
      std::fprintf(stderr, "CR/CC exchange failed: %s\n", hs.error().c_str());
      return 1;
    }
    const core::Bytes cc = responder.written();
    const core::Bytes report = iso::encodeSPDU(answers.back().second);
    const core::Bytes read = iso::encodeSPDU(answers.front().second);
    core::Bytes withCC = cc;
    core::Bytes data = framed({read, report}, 16);
    withCC.insert(withCC.end(), data.begin(), data.end());
    // 0x1F has bit 4 set, so the target runs StartConnection first and finds the CC at the start
    // of the stream. The low four bits give pieces of up to 16 octets, and bits 5-7 are 0, which
    // gives parameter 16.
    save("transport", "cc-then-data", with(0x1F, withCC));
    // Written at 128 octets and read with a limit of 2^9 = 512, so the TPDUs fit. Bit 4 is clear,
    // so no CC is expected.
    save("transport", "data-tpdu128", with(0xE7, framed({report, read}, 7)));  // ctl bits 5-7 = 7: param 9
    save("transport", "stray-octets", with(0x0F, framed({read, report, read}, 16, true)));
    // DT TPDUs cut with a chunk size of 3, read in pieces of at most 2 + 1 = 3 octets.
    save("transport", "tiny-tpdus", with(0x02, framed({read}, 16, false, 3)));
    core::Bytes dr;
    {
      auto stream = std::make_unique<iso::TestStream>();
      const iso::TestStream* sent = stream.get();
      auto c = iso::TConnection::NewTConnection(std::move(stream), 16, 0, 0);
      (void)c->Send(read);
      (void)c->Disconnect();
      // Holds the data unit followed by the DR, taken before c and its stream are destroyed.
      dr = sent->written();
    }
    save("transport", "data-then-dr", with(0x0F, dr));
  }

  std::printf("wrote %d seed files under %s\n", written, root.c_str());
  return 0;
}
