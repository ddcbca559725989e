// The simulator's pieces without a network: fault texts, the model's paging and determinism,
// the dispatcher's answers to odd requests, the transfer set timing on a fake clock, and the
// fault stream's re-framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "sim/dispatch.h"
#include "iso/acse.h"
#include "iso/association.h"
#include "iso/testing/test_stream.h"
#include "iso/transport.h"
#include "mms/codec.h"
#include "sim/fault_stream.h"
#include "sim/malformed.h"
#include "sim/model.h"
#include "sim/options.h"
#include "sim/transfer_sets.h"
#include "tase2/dataset.h"

namespace {

using namespace std::chrono_literals;
using Clock = sim::TransferSets::Clock;

sim::Options smallOpts() {
  sim::Options o;
  o.domains = 1;
  o.pointsPerDomain = 22;
  o.changeRate = 0;
  return o;
}

TEST(SimFaultText, ParsesEveryFormAndRejectsTheRest) {
  for (const char* ok : {"none", "refuse", "close-after-cc", "stray", "tiny", "tpdu7", "late:250", "never@request:3",
                         "dr@cr", "dr@connect", "dr@request:2", "dr@report:4", "er@cr", "er@connect", "abort@connect",
                         "abort@request:1", "drop@request:5", "drop@report:1", "refuse-select", "fail-operate"}) {
    auto f = sim::ParseFault(ok);
    ASSERT_TRUE(f) << ok << ": " << f.error().text();
    EXPECT_EQ(sim::FaultText(*f), ok);
  }
  EXPECT_EQ(sim::ParseFault("dr@request")->n, 1);
  for (const char* bad : {"", "explode", "dr", "abort@cr", "drop@connect", "never@report:1", "late:x", "late:-5",
                          "dr@request:0", "dr@cr:2", "stray@request:1", "refuse:3", "dr@nowhere",
                          "refuse-select@request:1", "fail-operate:5"}) {
    EXPECT_FALSE(sim::ParseFault(bad)) << bad;
  }
}

TEST(SimFaultText, MalformedShapesByPoint) {
  using S = sim::MalformedShape;
  struct Case {
    const char* text;
    S shape;
    sim::FaultPoint at;
  };
  const Case ok[] = {
      {"malformed:tpkt0@cr", S::TPKTLength, sim::FaultPoint::CR},
      {"malformed:tpkt7@cr", S::TPKTLength, sim::FaultPoint::CR},
      {"malformed:li@cr", S::LongLI, sim::FaultPoint::CR},
      {"malformed:code@cr", S::UnknownCode, sim::FaultPoint::CR},
      {"malformed:tpdusize@cr", S::BadTPDUSize, sim::FaultPoint::CR},
      {"malformed:cut@connect", S::CutAccept, sim::FaultPoint::Connect},
      {"malformed:aare-tag@connect", S::AARETag, sim::FaultPoint::Connect},
      {"malformed:empty@connect", S::EmptyUserData, sim::FaultPoint::Connect},
      {"malformed:deep@request:1", S::Deep, sim::FaultPoint::Request},
      {"malformed:deep16m@request:3", S::Deep16M, sim::FaultPoint::Request},
      {"malformed:longlen@request:2", S::LongLength, sim::FaultPoint::Request},
      {"malformed:overlen@request:1", S::OverLength, sim::FaultPoint::Request},
      {"malformed:empty@request:7", S::EmptyPrimitives, sim::FaultPoint::Request},
      {"malformed:bits@request:1", S::BadBits, sim::FaultPoint::Request},
      {"malformed:invokeid@request:1", S::LongInvokeID, sim::FaultPoint::Request},
      {"malformed:samepage@request:2", S::SamePage, sim::FaultPoint::Request},
      {"malformed:longtext@request:1", S::LongText, sim::FaultPoint::Request},
      {"malformed:deep@report:2", S::Deep, sim::FaultPoint::Report},
      {"malformed:deep16m@report:1", S::Deep16M, sim::FaultPoint::Report},
      {"malformed:empty@report:3", S::EmptyPrimitives, sim::FaultPoint::Report},
      {"malformed:bits@report:1", S::BadBits, sim::FaultPoint::Report},
      {"malformed:overlen@report:5", S::OverLength, sim::FaultPoint::Report},
  };
  for (const auto& c : ok) {
    auto f = sim::ParseFault(c.text);
    ASSERT_TRUE(f) << c.text << ": " << f.error().text();
    EXPECT_EQ(f->kind, sim::FaultKind::Malformed) << c.text;
    EXPECT_EQ(f->shape, c.shape) << c.text;
    EXPECT_EQ(f->at, c.at) << c.text;
    EXPECT_EQ(sim::FaultText(*f), c.text);
  }
  EXPECT_EQ(sim::ParseFault("malformed:tpkt5@cr")->tpktLength, 5);
  EXPECT_EQ(sim::ParseFault("malformed:bits@report")->n, 1);
  EXPECT_EQ(sim::FaultText(*sim::ParseFault("malformed:bits@report")), "malformed:bits@report:1");

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"malformed", "fault \"malformed\" needs a shape (malformed:SHAPE@POINT)"},
      {"malformed:@cr", "fault \"malformed:@cr\" needs a shape (malformed:SHAPE@POINT)"},
      {"malformed:deep", "fault \"malformed:deep\" needs a point (@cr, @connect, @request:N, @report:N)"},
      {"malformed:bogus@request:1", "unknown malformed shape in fault \"malformed:bogus@request:1\""},
      {"malformed:tpkt8@cr", "unknown malformed shape in fault \"malformed:tpkt8@cr\""},
      {"malformed:tpkt@cr", "unknown malformed shape in fault \"malformed:tpkt@cr\""},
      {"malformed:tpkt07@cr", "unknown malformed shape in fault \"malformed:tpkt07@cr\""},
      {"malformed:deep@cr", "fault \"malformed:deep@cr\": shape not possible at this point"},
      {"malformed:tpkt3@connect", "fault \"malformed:tpkt3@connect\": shape not possible at this point"},
      {"malformed:empty@cr", "fault \"malformed:empty@cr\": shape not possible at this point"},
      {"malformed:cut@request:1", "fault \"malformed:cut@request:1\": shape not possible at this point"},
      {"malformed:longlen@report:1", "fault \"malformed:longlen@report:1\": shape not possible at this point"},
      {"malformed:li@cr:2", "fault \"malformed:li@cr:2\": only request and report points take a number"},
      {"malformed:deep@request:0", "bad number in fault \"malformed:deep@request:0\""},
      {"malformed:deep@elsewhere", "unknown fault point in \"malformed:deep@elsewhere\""},
  };
  for (const auto& c : bad) {
    auto f = sim::ParseFault(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().text(), c.error);
  }
}

// The full-size shapes fill the largest TSDU the client reassembles, to the octet: one more
// would be refused for its size and never reach the decoder.
TEST(SimMalformed, Deep16MFillsTheLargestTSDU) {
  mms::ConfirmedRequestPDU req;
  req.InvokeID = 0x12345678;
  EXPECT_EQ(iso::encodeSPDU(sim::malformed::Answer(sim::MalformedShape::Deep16M, req)).size(), iso::kMaxTSDUSize);

  mms::InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  for (const char* item : {"Transfer_Set_Name", "Transfer_Set_Time_Stamp", "Point_1", "Point_2"}) {
    spec.ListOfVariable.push_back(mms::VariableSpec{{"ICC1", item}, "ICC1", ""});
    r.ListOfAccessResult.push_back(mms::AccessResult{});
    r.ListOfAccessResult.back().Success = mms::NewIntegerValue(7);
  }
  EXPECT_EQ(iso::encodeSPDU(sim::malformed::Report(sim::MalformedShape::Deep16M, r)).size(), iso::kMaxTSDUSize);
}

// Nested data of every small size down to the innermost element: exactly the octets asked for,
// each level one element holding the next.
TEST(SimMalformed, NestedDataTakesExactlyTheSizeAskedFor) {
  for (std::size_t n = 2; n <= 64; ++n) {
    const core::Bytes b = sim::malformed::NestedData(n);
    ASSERT_EQ(b.size(), n);
    std::size_t levels = 0;
    core::ByteView v(b);
    while (true) {
      auto e = iso::readTLV(v, 0);
      ASSERT_TRUE(e) << n;
      ASSERT_EQ(e->next, v.size()) << n;  // the element ends where its container does
      if (e->tag != 0xA2) break;
      ++levels;
      v = e->value;
      if (v.empty()) break;  // an empty structure innermost
    }
    EXPECT_GE(levels * 6 + 5, n) << n;  // a level takes at most six octets
  }
}

TEST(SimModel, PagingCoversEveryNameOnce) {
  struct Case {
    int pageSize, points;
  };
  for (const Case& c : {Case{1, 3}, Case{5, 22}, Case{29, 22}, Case{1000, 22}, Case{997, 100000}}) {
    auto o = smallOpts();
    o.pageSize = c.pageSize;
    o.pointsPerDomain = c.points;
    sim::Model m(o);
    std::vector<std::string> all;
    std::string after;
    for (int guard = 0; guard < 100000; ++guard) {
      auto page = m.ListNames(0, 1, "ICC1", after);
      ASSERT_TRUE(page);
      ASSERT_LE(page->names.size(), static_cast<size_t>(c.pageSize));
      all.insert(all.end(), page->names.begin(), page->names.end());
      if (!page->moreFollows) break;
      ASSERT_FALSE(page->names.empty());
      after = page->names.back();
    }
    SCOPED_TRACE(c.pageSize);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // points + 7 controls + 4 devices with 3 select and 3 tag variables + 4 slots + next slot
    // + 5 report header / table names + the ack
    EXPECT_EQ(all.size(), static_cast<size_t>(c.points) + 7 + 4 + 3 + 3 + 4 + 1 + 5 + 1);
  }

  sim::Model m(smallOpts());
  auto past = m.ListNames(0, 1, "ICC1", "\x7f");
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->names.empty());
  EXPECT_FALSE(past->moreFollows);
  // A continuation name that is not in the list continues after where it would sort.
  auto mid = m.ListNames(0, 1, "ICC1", "Command_Z");
  ASSERT_TRUE(mid);
  EXPECT_GT(mid->names.front(), std::string("Command_Z"));
  EXPECT_FALSE(m.ListNames(0, 1, "ICC9", ""));
  auto journals = m.ListNames(8, 0, "", "");  // a class the model has none of
  ASSERT_TRUE(journals);
  EXPECT_TRUE(journals->names.empty());
}

TEST(SimModel, ValuesFollowTheSeed) {
  auto values = [](std::uint64_t seed) {
    auto o = smallOpts();
    o.seed = seed;
    sim::Model m(o);
    m.Change(0, 50, 1234);
    std::vector<std::string> out;
    for (int s = 0; s < sim::kShapeCount; ++s)
      for (const auto& n : m.PointNames(0, static_cast<sim::Shape>(s))) {
        auto v = m.Value(*m.Find({"ICC1", n}));
        out.push_back(n + "=" + v->String());
        for (const auto& f : v->StructFields) out.back() += "," + f.Value.String();
        if (!v->BitStringVal.empty()) out.back() += "," + std::to_string(v->BitStringVal[0]);
      }
    return out;
  };
  EXPECT_EQ(values(7), values(7));
  EXPECT_NE(values(7), values(8));

  // A change moves the point's change counter and marks it changed.
  sim::Model m(smallOpts());
  auto name = m.PointNames(0, sim::Shape::RealExtended).at(0);
  auto ref = *m.Find({"ICC1", name});
  std::optional<std::uint64_t> before = m.Value(ref)->StructFields.at(3).Value.UnsignedVal;
  auto seq = m.Seq(ref);
  ASSERT_TRUE(m.ChangePoint({"ICC1", name}, 5000));
  EXPECT_GT(m.Seq(ref), seq);
  EXPECT_EQ(m.Value(ref)->StructFields.at(3).Value.UnsignedVal, (*before + 1) & 0xFFFF);
  EXPECT_EQ(m.Value(ref)->StructFields.at(1).Value.IntVal, 5000);
}

mms::ConfirmedRequestPDU request(std::uint32_t id) {
  mms::ConfirmedRequestPDU r;
  r.InvokeID = id;
  r.Service.emplace();
  return r;
}

mms::VariableSpec readVar(std::string domain, std::string item) { return {{domain, item}, domain, {}}; }

// A read of the variables `vars`.
mms::MMSPDU readRequest(std::uint32_t id, std::vector<mms::VariableSpec> vars) {
  auto r = request(id);
  r.Service->Read.emplace().VariableAccessSpecification.emplace().ListOfVariable = std::move(vars);
  return mms::MMSPDU(std::move(r));
}

TEST(SimDispatch, EveryRequestGetsAnAnswer) {
  sim::Model model(smallOpts());
  sim::TransferSets sets(model, smallOpts());
  sim::Dispatcher d(model, sets);

  // A service the simulator does not offer: rejected with its invoke id.
  auto unknown = d.Handle(request(9));
  ASSERT_TRUE(unknown);
  auto* rej = std::get_if<mms::RejectPDU>(&*unknown);
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->OriginalInvokeID, 9u);
  // A request without any service record.
  mms::ConfirmedRequestPDU bare;
  bare.InvokeID = 4;
  ASSERT_TRUE(std::holds_alternative<mms::RejectPDU>(*d.Handle(bare)));
  // A response sent to the server.
  mms::ConfirmedResponsePDU resp;
  resp.InvokeID = 3;
  auto r = d.Handle(resp);
  ASSERT_TRUE(r && std::holds_alternative<mms::RejectPDU>(*r));
  EXPECT_EQ(std::get<mms::RejectPDU>(*r).OriginalInvokeID, 3u);
  // Unconfirmed PDUs take no answer.
  EXPECT_FALSE(d.Handle(mms::UnconfirmedPDU{}));

  // A read that asks for its list of variables back, and a read by an unknown list name.
  auto read = request(5);
  auto& rr = read.Service->Read.emplace();
  rr.SpecificationWithResult = true;
  rr.VariableAccessSpecification.emplace().ListOfVariable = {{{"ICC1", "Setpoint_AGC_MW"}, "ICC1", {}},
                                                             {{"ICC1", "Nope"}, "ICC1", {}}};
  auto answer = d.Handle(read);
  auto& rresp = std::get<mms::ConfirmedResponsePDU>(*answer);
  EXPECT_EQ(rresp.InvokeID, 5u);
  ASSERT_EQ(rresp.Service->Read->ListOfAccessResult.size(), 2u);
  EXPECT_TRUE(rresp.Service->Read->ListOfAccessResult[0].Success);
  EXPECT_EQ(rresp.Service->Read->ListOfAccessResult[1].Failure->ErrorCode, sim::codes::kObjectNonExistent);
  EXPECT_EQ(rresp.Service->Read->VariableAccessSpecification, rr.VariableAccessSpecification);
  rr.VariableAccessSpecification->VariableListName = mms::ObjectRef{"ICC1", "Nope"};
  auto err = d.Handle(read);
  ASSERT_TRUE(std::holds_alternative<mms::ConfirmedErrorPDU>(*err));

  // A write with fewer values than variables: the missing ones fail, the others are applied.
  auto write = request(6);
  auto& w = write.Service->Write.emplace();
  w.VariableAccessSpecification.emplace().ListOfVariable = {{{"ICC1", "Parameter_Deadband"}, "ICC1", {}},
                                                            {{"ICC1", "Setpoint_AGC_MW"}, "ICC1", {}}};
  w.ListOfData = {mms::NewIntegerValue(9)};
  auto wa = std::get<mms::ConfirmedResponsePDU>(*d.Handle(write));
  ASSERT_EQ(wa.Service->Write->Results.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<mms::DataValue>(wa.Service->Write->Results[0]));
  EXPECT_TRUE(std::holds_alternative<mms::DataAccessError>(wa.Service->Write->Results[1]));
}

TEST(SimDispatch, ReadAnswerOctetsEqualTheGenericEncoding) {
  sim::Model model(smallOpts());
  sim::TransferSets sets(model, smallOpts());
  sim::Dispatcher d(model, sets);
  const auto var = readVar;
  const auto read = readRequest;
  std::vector<mms::VariableSpec> everyShape;
  for (int shape = 0; shape < sim::kShapeCount; ++shape)
    everyShape.push_back(var("ICC1", model.PointNames(0, static_cast<sim::Shape>(shape)).at(0)));
  const std::string point = model.PointNames(0, sim::Shape::RealQTimeTag).at(0);
  // Another domain beside the name than in it: the one beside it counts.
  mms::VariableSpec crossed{{"ICC9", point}, "ICC1", {}};
  mms::VariableSpec crossedMissing{{"ICC1", point}, "ICC9", {}};

  asn1ber::ReverseByteArrayOutputStream os(16);
  auto expectSame = [&](const mms::MMSPDU& pdu) {
    ASSERT_TRUE(d.EncodeReadAnswer(pdu, os));
    const core::Bytes got(os.view().begin(), os.view().end());
    auto answer = d.Handle(pdu);
    ASSERT_TRUE(answer);
    EXPECT_EQ(got, mms::EncodeMMSPDU(*answer).value_or(core::Bytes{}));
  };
  struct Case {
    const char* what;
    std::uint32_t id;
    std::vector<mms::VariableSpec> vars;
  };
  const Case cases[] = {
      {"one point", 1, {var("ICC1", point)}},
      {"every shape, long lengths", 0xFFFFFFFFu, everyShape},
      // (Next_DSTransfer_Set hands out another slot at every read: below.)
      {"control, VMD static and slot kinds", 127,
       {var("ICC1", "Setpoint_AGC_MW"), var("", "Bilateral_Table_Count"), var("ICC1", "DSTrans1"),
        var("ICC1", "DSTrans1.Interval")}},
      {"missing names and domains", 128,
       {var("ICC1", "No_Such_Point"), var("ICC9", point), var("ICC1", "DSTrans1.Nope"), var("", point)}},
      {"domains beside the names", 0, {crossed, crossedMissing}},
      {"nothing asked", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectSame(read(c.id, c.vars));
  }

  // Next_DSTransfer_Set: each read, whichever way it is answered, hands out the next free slot;
  // once none is left the read is refused (object-access-denied).
  const auto next = read(9, {var("ICC1", std::string(sim::kNextTransferSet))});
  auto nextByHandle = [&]() -> mms::AccessResult {
    auto a = std::get<mms::ConfirmedResponsePDU>(*d.Handle(next));
    return a.Service->Read->ListOfAccessResult.at(0);
  };
  auto nextByOctets = [&] {
    EXPECT_TRUE(d.EncodeReadAnswer(next, os));
    auto a = mms::DecodeMMSPDU(os.view());
    return std::get<mms::ConfirmedResponsePDU>(*a).Service->Read->ListOfAccessResult.at(0);
  };
  for (int slot = 1; slot <= 5; ++slot) {
    SCOPED_TRACE(slot);
    const mms::AccessResult got = slot % 2 == 1 ? nextByHandle() : nextByOctets();
    if (slot <= 4) {
      ASSERT_TRUE(got.Success);
      EXPECT_EQ(tase2::ParseTransferSetName(*got.Success)->Name, "DSTrans" + std::to_string(slot));
    } else {
      ASSERT_TRUE(got.Failure);
      EXPECT_EQ(got.Failure->ErrorCode, sim::codes::kObjectAccessDenied);
    }
  }
  EXPECT_EQ(nextByOctets().Failure->ErrorCode, sim::codes::kObjectAccessDenied);

  // Values read again after they changed: nothing kept from before shows.
  const auto again = read(3, {var("ICC1", point), var("ICC1", "Setpoint_AGC_MW")});
  expectSame(again);
  ASSERT_TRUE(model.ChangePoint({"ICC1", point}, 4321));
  ASSERT_FALSE(model.WriteControl(*model.Find({"ICC1", "Setpoint_AGC_MW"}), mms::NewFloat32Value(7.5f)));
  expectSame(again);
  const auto firstAnswer = mms::EncodeMMSPDU(*d.Handle(again)).value_or(core::Bytes{});
  ASSERT_TRUE(model.ChangePoint({"ICC1", point}, 4322));
  ASSERT_TRUE(d.EncodeReadAnswer(again, os));
  EXPECT_NE(core::Bytes(os.view().begin(), os.view().end()), firstAnswer);

  // Every other request is left to Handle, the stream untouched.
  auto withSpec = std::get<mms::ConfirmedRequestPDU>(read(4, {var("ICC1", point)}));
  withSpec.Service->Read->SpecificationWithResult = true;
  auto byList = std::get<mms::ConfirmedRequestPDU>(read(5, {}));
  byList.Service->Read->VariableAccessSpecification->VariableListName = mms::ObjectRef{"ICC1", "DS"};
  auto noSpec = request(6);
  noSpec.Service->Read.emplace();
  auto write = request(7);
  write.Service->Write.emplace().VariableAccessSpecification.emplace().ListOfVariable = {var("ICC1", point)};
  const mms::MMSPDU others[] = {withSpec, byList, noSpec, write, request(8), mms::UnconfirmedPDU{}};
  os.Clear();
  os.Write(0x55);
  for (const auto& pdu : others) EXPECT_FALSE(d.EncodeReadAnswer(pdu, os));
  EXPECT_EQ(os.size(), 1u);
}

// The plain read's octets are answered without decoding them; every answer so given must be the
// decoded request's, and what the short way does not know must go the long way.
TEST(SimDispatch, PlainReadOctetsAnswerAsTheDecodedRequest) {
  sim::Model model(smallOpts());
  sim::TransferSets sets(model, smallOpts());
  sim::Dispatcher d(model, sets);
  const auto var = readVar;
  auto readOctets = [](std::uint32_t id, std::vector<mms::VariableSpec> vars) {
    return mms::EncodeMMSPDU(readRequest(id, std::move(vars))).value_or(core::Bytes{});
  };
  const std::string point = model.PointNames(0, sim::Shape::RealQTimeTag).at(0);

  asn1ber::ReverseByteArrayOutputStream plain(16), decoded(16);
  // The answer the long way gives, or nothing where the octets do not decode or are no plain read.
  auto longWay = [&](core::ByteView octets) -> std::optional<core::Bytes> {
    mms::MMSPDU pdu;
    if (!mms::DecodeMMSPDU(octets, pdu) || !d.EncodeReadAnswer(pdu, decoded)) return std::nullopt;
    return core::Bytes(decoded.view().begin(), decoded.view().end());
  };
  // True when the short way took the octets (its answer then checked against the long way's).
  auto shortWay = [&](core::ByteView octets) {
    plain.Clear();
    plain.Write(0x55);
    if (!d.EncodePlainReadAnswer(octets, plain)) {
      EXPECT_EQ(plain.size(), 1u) << "the stream was written to";
      return false;
    }
    const auto expected = longWay(octets);
    EXPECT_TRUE(expected) << "answered octets the decoder does not read as a plain read";
    if (expected) {
      EXPECT_EQ(core::Bytes(plain.view().begin(), plain.view().end()), *expected);
    }
    return true;
  };

  struct Case {
    const char* what;
    std::uint32_t id;
    std::vector<mms::VariableSpec> vars;
    bool plain;
  };
  const Case cases[] = {
      {"one point", 1, {var("ICC1", point)}, true},
      {"largest short invoke id", 0x7FFFFFFFu, {var("ICC1", point)}, true},
      {"invoke id of five octets", 0x80000000u, {var("ICC1", point)}, false},
      {"invoke id zero", 0, {var("ICC1", point)}, true},
      {"control, VMD name, slots", 127,
       {var("ICC1", "Setpoint_AGC_MW"), var("", "Bilateral_Table_Count"), var("ICC1", "DSTrans1.Interval")}, true},
      {"missing names and domains", 128, {var("ICC1", "No_Such_Point"), var("ICC9", point), var("", point)}, true},
      {"nothing asked", 2, {}, true},
      {"longer than one-octet lengths", 3, std::vector<mms::VariableSpec>(6, var("ICC1", point)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Bytes octets = readOctets(c.id, c.vars);
    ASSERT_FALSE(octets.empty());
    EXPECT_EQ(shortWay(octets), c.plain);
    EXPECT_TRUE(longWay(octets));
  }

  // Any one octet changed, and any prefix: whatever the short way still answers, it answers as
  // the long way does.
  for (const auto& vars : {std::vector{var("ICC1", point)}, std::vector{var("", "Bilateral_Table_Count")}}) {
    const core::Bytes octets = readOctets(0x1234, vars);
    int answered = 0;
    for (std::size_t at = 0; at < octets.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        core::Bytes changed = octets;
        changed[at] = static_cast<std::uint8_t>(b);
        answered += shortWay(changed);
      }
      answered += shortWay(core::ByteView(octets.data(), at));
    }
    // The unchanged octets, and the identifiers' own characters, still read as a plain read.
    EXPECT_GT(answered, static_cast<int>(octets.size()));
  }

  // Other requests and PDUs: the long way.
  auto withSpec = request(4);
  withSpec.Service->Read.emplace().SpecificationWithResult = true;
  withSpec.Service->Read->VariableAccessSpecification.emplace().ListOfVariable = {var("ICC1", point)};
  auto write = request(7);
  write.Service->Write.emplace().VariableAccessSpecification.emplace().ListOfVariable = {var("ICC1", point)};
  write.Service->Write->ListOfData = {mms::NewIntegerValue(1)};
  for (const mms::MMSPDU& pdu : {mms::MMSPDU(withSpec), mms::MMSPDU(write), mms::MMSPDU(request(8))}) {
    const auto octets = mms::EncodeMMSPDU(pdu).value_or(core::Bytes{1});
    EXPECT_FALSE(shortWay(octets));
  }
}

// A transfer set slot driven on a fake clock.
struct SlotRig {
  sim::Options opts = smallOpts();
  sim::Model model{opts};
  sim::TransferSets sets{model, opts};
  Clock::time_point t0 = Clock::time_point() + 1000s;
  std::vector<std::string> members;

  SlotRig() {
    sets.KeepRecords(true);
    members = {model.PointNames(0, sim::Shape::RealQ).at(0), model.PointNames(0, sim::Shape::StateQ).at(0)};
    EXPECT_TRUE(model.DefineList({"ICC1", "DS"}, {{"ICC1", members[0]}, {"ICC1", members[1]}}));
  }
  std::optional<int> write(const std::string& attr, const mms::DataValue& v, Clock::time_point at) {
    return sets.Write(*model.Find({"ICC1", "DSTrans1." + attr}), v, at);
  }
  void configure(std::int64_t interval, std::int64_t integrity, std::int64_t buffer, std::int64_t cond, bool rbe) {
    EXPECT_FALSE(write("DataSetName.Scope", mms::NewUnsignedValue(1), t0));
    EXPECT_FALSE(write("DataSetName.DomainName", mms::NewVisibleStringValue("ICC1"), t0));
    EXPECT_FALSE(write("DataSetName.Name", mms::NewVisibleStringValue("DS"), t0));
    EXPECT_FALSE(write("Interval", mms::NewIntegerValue(interval), t0));
    EXPECT_FALSE(write("IntegrityCheck", mms::NewIntegerValue(integrity), t0));
    EXPECT_FALSE(write("BufferTime", mms::NewIntegerValue(buffer), t0));
    EXPECT_FALSE(write("DSConditionsRequested", mms::NewIntegerValue(cond), t0));
    EXPECT_FALSE(write("RBE", mms::NewBooleanValue(rbe), t0));
  }
  // Conditions bit octet of each report collected at the given seconds after t0.
  std::vector<int> run(std::initializer_list<int> seconds, std::vector<size_t>* sizes = nullptr) {
    std::vector<int> out;
    std::vector<const sim::TransferSets::Report*> due;
    for (int s : seconds) {
      Clock::time_point next;
      sets.Collect(t0 + std::chrono::seconds(s), next, due);
      for (const sim::TransferSets::Report* r : due) {
        EXPECT_TRUE(r->record);
        if (!r->record) continue;
        out.push_back(r->record->ListOfAccessResult.at(2).Success->BitStringVal[0]);
        if (sizes) sizes->push_back(r->record->ListOfAccessResult.size() - 4);
      }
    }
    return out;
  }
};

constexpr int kBitInterval = 0x80, kBitIntegrity = 0x40, kBitChange = 0x20;

TEST(SimTransferSets, IntervalAndIntegrityTiming) {
  SlotRig rig;
  rig.configure(2, 5, 0, sim::kCondInterval | sim::kCondIntegrity, false);
  ASSERT_FALSE(rig.write("Status", mms::NewBooleanValue(true), rig.t0));
  // Start: an integrity report at once; then every 2 s, with the integrity period at 5 s.
  auto got = rig.run({0, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(got, (std::vector<int>{kBitIntegrity, kBitInterval, kBitInterval, kBitIntegrity, kBitInterval}));
  ASSERT_FALSE(rig.write("Status", mms::NewBooleanValue(false), rig.t0 + 6s));
  EXPECT_TRUE(rig.run({7, 8, 20}).empty());
  EXPECT_FALSE(rig.sets.AnyRunning());
}

TEST(SimTransferSets, ChangesWaitForTheBufferTimeAndReportOnlyChangedMembers) {
  SlotRig rig;
  rig.configure(0, 0, 2, sim::kCondChange, true);
  ASSERT_FALSE(rig.write("Status", mms::NewBooleanValue(true), rig.t0));
  EXPECT_TRUE(rig.run({0, 1}).empty());  // nothing changed
  ASSERT_TRUE(rig.model.ChangePoint({"ICC1", rig.members[1]}, 1));
  std::vector<size_t> sizes;
  EXPECT_TRUE(rig.run({2, 3}, &sizes).empty());  // buffered since 2 s
  EXPECT_EQ(rig.run({4}, &sizes), std::vector<int>{kBitChange});
  EXPECT_EQ(sizes, std::vector<size_t>{1});
  EXPECT_TRUE(rig.run({5, 9}).empty());  // reported once only
}

// The octets of a report as the generic encoder makes them from an InformationReport record of
// the model's current values: the header entries, then the given members in order.
core::Bytes genericReport(const sim::Model& model, std::int64_t stamp, std::uint8_t conditions,
                          const std::vector<mms::ObjectRef>& members) {
  mms::InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  auto add = [&](const std::string& domain, const std::string& item, std::optional<mms::DataValue> v) {
    spec.ListOfVariable.push_back(mms::VariableSpec{{domain, item}, domain, {}});
    mms::AccessResult& res = r.ListOfAccessResult.emplace_back();
    if (v)
      res.Success = std::move(v);
    else
      res.Failure = mms::DataAccessError{0, sim::codes::kObjectNonExistent};
  };
  add("ICC1", "Transfer_Set_Name",
      sim::build::Struct({{"Scope", mms::NewUnsignedValue(1)},
                          {"DomainName", mms::NewVisibleStringValue("ICC1")},
                          {"Name", mms::NewVisibleStringValue("DSTrans1")}}));
  add("ICC1", "Transfer_Set_Time_Stamp", mms::NewIntegerValue(stamp));
  add("ICC1", "DSConditions_Detected", sim::build::BitsValue(conditions, 3));
  add("ICC1", "Event_Code_Detected", mms::NewIntegerValue(0));
  for (const auto& m : members) {
    auto ref = model.Find(m);
    add(m.Domain, m.Item, ref ? model.Value(*ref) : std::nullopt);
  }
  mms::UnconfirmedPDU u;
  u.Service.emplace().InformationReport = std::move(r);
  auto octets = mms::EncodeMMSPDU(mms::MMSPDU(std::move(u)));
  EXPECT_TRUE(octets);
  return octets ? *octets : core::Bytes{};
}

std::int64_t epochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The report octets a slot encodes from the values it keeps between reports are the octets the
// generic encoder makes of the same report: every point shape, a control written and points
// changed between reports (whole reports and reports by exception), a VMD-scope member.
TEST(SimTransferSets, ReportOctetsEqualTheGenericEncoding) {
  SlotRig rig;
  std::vector<mms::ObjectRef> members;
  for (int shape = 0; shape < sim::kShapeCount; ++shape)
    members.push_back({"ICC1", rig.model.PointNames(0, static_cast<sim::Shape>(shape)).at(0)});
  members.push_back({"ICC1", "Parameter_Deadband"});
  members.push_back({"", "Bilateral_Table_Count"});
  members.push_back({"ICC1", rig.model.PointNames(0, sim::Shape::StateExtended).at(1)});
  ASSERT_TRUE(rig.model.DefineList({"ICC1", "All"}, members));
  // A data set naming a variable the model does not have is refused: no report ever names one.
  EXPECT_FALSE(rig.model.DefineList({"ICC1", "Missing"}, {{"ICC1", "No_Such_Point"}}));

  ASSERT_FALSE(rig.write("DataSetName.Scope", mms::NewUnsignedValue(1), rig.t0));
  ASSERT_FALSE(rig.write("DataSetName.DomainName", mms::NewVisibleStringValue("ICC1"), rig.t0));
  ASSERT_FALSE(rig.write("DataSetName.Name", mms::NewVisibleStringValue("All"), rig.t0));
  ASSERT_FALSE(rig.write("Interval", mms::NewIntegerValue(1), rig.t0));
  ASSERT_FALSE(rig.write("DSConditionsRequested", mms::NewIntegerValue(sim::kCondInterval | sim::kCondChange), rig.t0));
  ASSERT_FALSE(rig.write("RBE", mms::NewBooleanValue(true), rig.t0));
  ASSERT_FALSE(rig.write("Status", mms::NewBooleanValue(true), rig.t0));

  auto changePoint = [&](std::size_t m) { ASSERT_TRUE(rig.model.ChangePoint(members[m], 1234567)); };
  auto writeControl = [&](std::int64_t v) {
    ASSERT_FALSE(rig.model.WriteControl(*rig.model.Find(members[sim::kShapeCount]), mms::NewIntegerValue(v)));
  };
  struct Step {
    std::chrono::milliseconds at;
    std::function<void()> before;    // what changes before the collection
    std::vector<std::size_t> which;  // the members in the report (empty: all)
    std::uint8_t conditions;
  };
  const Step steps[] = {
      {0ms, [] {}, {}, kBitInterval},  // the first report, at the start
      {500ms, [&] { changePoint(3); }, {3}, kBitChange},
      {700ms, [&] { writeControl(42); changePoint(7); changePoint(13); }, {7, 11, 13}, kBitChange},
      {1000ms, [&] { changePoint(3); }, {}, kBitInterval | kBitChange},  // whole, with the new values
      {1200ms, [&] { for (int m = 0; m < sim::kShapeCount; ++m) changePoint(static_cast<std::size_t>(m)); },
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, kBitChange},
      {2000ms, [] {}, {}, kBitInterval},  // nothing changed since: every value from before
  };
  std::vector<const sim::TransferSets::Report*> due;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    step.before();
    std::vector<mms::ObjectRef> in;
    if (step.which.empty()) in = members;
    for (std::size_t m : step.which) in.push_back(members[m]);

    const std::int64_t before = epochSeconds();
    Clock::time_point next;
    rig.sets.Collect(rig.t0 + step.at, next, due);
    const std::int64_t after = epochSeconds();
    ASSERT_EQ(due.size(), 1u);
    const core::Bytes got(due[0]->octets.begin(), due[0]->octets.end());
    // The time stamp is the wall clock's second when the report was made.
    const core::Bytes early = genericReport(rig.model, before, step.conditions, in);
    if (got != early) {
      EXPECT_EQ(got, genericReport(rig.model, after, step.conditions, in));
    }
    // The record kept beside the octets encodes to the same octets.
    ASSERT_TRUE(due[0]->record);
    mms::UnconfirmedPDU u;
    u.Service.emplace().InformationReport = *due[0]->record;
    EXPECT_EQ(mms::EncodeMMSPDU(mms::MMSPDU(std::move(u))).value_or(core::Bytes{}), got);
  }
}

TEST(SimTransferSets, AttributeWritesAreChecked) {
  SlotRig rig;
  struct Case {
    const char* attr;
    mms::DataValue value;
    std::optional<int> err;
  };
  const Case cases[] = {
      {"Interval", mms::NewIntegerValue(-1), sim::codes::kObjectValueInvalid},
      {"Interval", mms::NewBooleanValue(true), sim::codes::kTypeInconsistent},
      {"DataSetName.Scope", mms::NewUnsignedValue(2), sim::codes::kObjectValueInvalid},
      {"DataSetName.Name", mms::NewIntegerValue(1), sim::codes::kTypeInconsistent},
      {"DataSetName", mms::NewIntegerValue(1), sim::codes::kObjectAccessDenied},
      {"Status", mms::NewBooleanValue(true), sim::codes::kObjectAttributeInconsistent},  // no data set yet
      {"RBE", mms::NewBooleanValue(true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr);
    EXPECT_EQ(rig.write(c.attr, c.value, rig.t0), c.err);
  }
  EXPECT_FALSE(rig.model.Find({"ICC1", "DSTrans1.NoSuchAttribute"}));
  // The TASE.2 bit string form of the conditions is understood too.
  ASSERT_FALSE(rig.write("DSConditionsRequested", sim::build::BitsValue(0xA0, 3), rig.t0));
  EXPECT_EQ(rig.sets.Config(0, 0).conditions, sim::kCondInterval | sim::kCondChange);
}

core::Bytes dt(core::Bytes data, bool last) {
  core::Bytes b = {0x03, 0x00, static_cast<std::uint8_t>((data.size() + 7) >> 8), static_cast<std::uint8_t>(data.size() + 7),
                   0x02, 0xF0, static_cast<std::uint8_t>(last ? 0x80 : 0x00)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Splits a TPKT stream back into its DT payloads and EOT flags; junk before a TPKT is counted.
struct Parsed {
  core::Bytes data;
  std::vector<bool> eots;
  int junk = 0;
};
Parsed parse(const core::Bytes& b) {
  Parsed p;
  size_t i = 0;
  while (i < b.size()) {
    if (b[i] != 0x03 || i + 4 > b.size() || b[i + 1] != 0x00) {
      ++p.junk;
      ++i;
      continue;
    }
    size_t len = static_cast<size_t>(b[i + 2]) << 8 | b[i + 3];
    p.eots.push_back(b[i + 6] == 0x80);
    p.data.insert(p.data.end(), b.begin() + static_cast<std::ptrdiff_t>(i + 7), b.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  return p;
}

TEST(SimFaultStream, ReframesWhateverWayTheOctetsArrive) {
  core::Bytes tsdu;
  for (int i = 0; i < 40; ++i) tsdu.push_back(static_cast<std::uint8_t>(i));
  core::Bytes wire = dt(core::Bytes(tsdu.begin(), tsdu.begin() + 25), false);
  auto second = dt(core::Bytes(tsdu.begin() + 25, tsdu.end()), true);
  wire.insert(wire.end(), second.begin(), second.end());

  for (bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte);
    auto rec = std::make_unique<iso::TestStream>();
    iso::TestStream* r = rec.get();
    sim::FaultStream fs(std::move(rec));
    fs.SetTinyChunk(3);
    fs.SetStray(true);
    if (byteByByte) {
      for (auto b : wire) ASSERT_TRUE(fs.write(core::ByteView(&b, 1)));
    } else {
      ASSERT_TRUE(fs.write(wire));
    }
    auto p = parse(r->written());
    EXPECT_EQ(p.data, tsdu);
    ASSERT_EQ(p.eots.size(), (25 + 2) / 3 + (15 + 2) / 3);
    EXPECT_EQ(std::count(p.eots.begin(), p.eots.end(), true), 1);
    EXPECT_TRUE(p.eots.back());
    EXPECT_EQ(p.junk, static_cast<int>(p.eots.size() * sim::FaultStream::StrayOctets().size()));
  }

  // Drop: the header and part of the data, then nothing more gets through.
  auto rec = std::make_unique<iso::TestStream>();
  iso::TestStream* r = rec.get();
  sim::FaultStream fs(std::move(rec));
  fs.DropNext();
  EXPECT_FALSE(fs.write(dt(tsdu, true)));
  EXPECT_GT(r->written().size(), 7u);
  EXPECT_LT(r->written().size(), tsdu.size() + 7);
  EXPECT_TRUE(r->isShutdown());
  EXPECT_FALSE(fs.write(dt(tsdu, true)));
}

}  // namespace
