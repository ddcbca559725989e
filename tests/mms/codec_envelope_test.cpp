// The PDU envelope: invoke ids, service choice, confirmed errors, rejects, errors and sizes.
#include <gtest/gtest.h>

#include <set>

#include "codec_test_util.h"
#include "mms/codec.h"
#include "mms/codec_internal.h"

namespace {

using namespace mms;
using codectest::decodeAs;
using codectest::encodeHex;
using codectest::norm;
using core::hex;

ConfirmedServiceRequest readOf(const std::string& domain, const std::string& item) {
  ReadRequest r;
  r.VariableAccessSpecification.emplace().ListOfVariable = {codectest::var(domain, item)};
  return ConfirmedServiceRequest{.Read = r};
}

TEST(Envelope, InvokeIDs) {
  struct Case {
    std::uint32_t id;
    const char* start;
  } cases[] = {
      {1, "a0 16 02 01 01 a4"},
      {128, "a0 17 02 02 00 80 a4"},
      {0x7FFFFFFF, "a0 19 02 04 7f ff ff ff a4"},
      {0x80000000u, "a0 1a 02 05 00 80 00 00 00 a4"},
      {0xFFFFFFFFu, "a0 1a 02 05 00 ff ff ff ff a4"},
  };
  for (const auto& c : cases) {
    core::Bytes octets = codectest::encode(codectest::request(c.id, readOf("D1", "V")));
    std::string start = norm(c.start);
    EXPECT_EQ(codectest::spaced(core::view(octets)).substr(0, start.size()), start) << c.id;
    auto back = decodeAs<ConfirmedRequestPDU>(octets);
    EXPECT_EQ(back.InvokeID, c.id);
  }
}

TEST(Envelope, FirstServiceWins) {
  ConfirmedServiceRequest both = readOf("D1", "V");
  both.GetNameList = GetNameListRequest{9, 0, "", ""};
  EXPECT_EQ(encodeHex(codectest::request(1, both)), encodeHex(codectest::request(1, readOf("D1", "V"))));
  ConfirmedServiceRequest late;
  late.DeleteNamedVariableList = DeleteNamedVariableListRequest{.VariableListName = "DOM/DS1"};
  late.GetNamedVariableListAttributes = GetNamedVariableListAttributesRequest{"X"};
  auto decoded = decodeAs<ConfirmedRequestPDU>(codectest::encode(codectest::request(1, late)));
  EXPECT_TRUE(decoded.Service->GetNamedVariableListAttributes.has_value());
  EXPECT_FALSE(decoded.Service->DeleteNamedVariableList.has_value());
}

TEST(Envelope, EncodeErrors) {
  struct Case {
    MMSPDU pdu;
    const char* text;
  } cases[] = {
      {MMSPDU{}, "unknown PDU type: <nil>"},
      {ConfirmedRequestPDU{1, std::nullopt}, "encoding confirmed request service: no service set"},
      {ConfirmedRequestPDU{1, ConfirmedServiceRequest{}}, "encoding confirmed request service: no supported service set"},
      {ConfirmedResponsePDU{1, std::nullopt}, "encoding confirmed response service: no service set"},
      {ConfirmedResponsePDU{1, ConfirmedServiceResponse{}},
       "encoding confirmed response service: no supported service set"},
  };
  for (const auto& c : cases) {
    auto r = EncodeMMSPDU(c.pdu);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Envelope, ConfirmedErrors) {
  auto withAdditional = decodeAs<ConfirmedErrorPDU>(hex("a2 0d 80 01 01 a2 08 a0 03 87 01 02 81 01 09"));
  EXPECT_EQ(withAdditional, (ConfirmedErrorPDU{1, "errorClass=7 errorCode=9", 7, 9}));
  auto plain = decodeAs<ConfirmedErrorPDU>(hex("a2 0a 80 01 01 a2 05 a0 03 87 01 02"));
  EXPECT_EQ(plain, (ConfirmedErrorPDU{1, "errorClass=7 errorCode=2", 7, 2}));
  auto noServiceError = decodeAs<ConfirmedErrorPDU>(hex("a2 03 80 01 05"));
  EXPECT_EQ(noServiceError, (ConfirmedErrorPDU{5, "", 0, 0}));

  // Encoding: every class but 2, 3, 4 and 7 is written as class 0.
  struct Case {
    int cls;
    const char* octets;
    int decodedClass;
  } cases[] = {
      {2, "a2 0a 80 01 03 a2 05 a0 03 82 01 01", 2},
      {7, "a2 0a 80 01 03 a2 05 a0 03 87 01 01", 7},
      {5, "a2 0a 80 01 03 a2 05 a0 03 80 01 01", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeHex(ConfirmedErrorPDU{3, "ignored", c.cls, 1}), norm(c.octets)) << c.cls;
    auto back = decodeAs<ConfirmedErrorPDU>(hex(c.octets));
    EXPECT_EQ(back.ErrorClass, c.decodedClass);
    EXPECT_EQ(back.ErrorCode, 1);
  }

  // The invoke id must be [0]; anything else is the integer decoder's error.
  auto wrongTag = DecodeMMSPDU(hex("a2 03 02 01 01"));
  ASSERT_FALSE(wrongTag.has_value());
  EXPECT_EQ(wrongTag.error().text(), "decoding BerInteger tag: tag mismatch at byte 0: expected 0x80, got 0x02");
  auto tooLong = DecodeMMSPDU(hex("a2 0b 80 09 01 02 03 04 05 06 07 08 09"));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().text(), "BerInteger value too large: 9 bytes");
}

TEST(Envelope, Rejects) {
  EXPECT_EQ(encodeHex(RejectPDU{std::nullopt, 1}), norm("a4 03 85 01 01"));
  EXPECT_EQ(encodeHex(RejectPDU{9, 1}), norm("a4 06 80 01 09 85 01 01"));
  EXPECT_EQ(decodeAs<RejectPDU>(hex("a4 06 80 01 07 81 01 02")), (RejectPDU{7, 2, 1}));
  EXPECT_EQ(encodeHex(RejectPDU{7, 2, 1}), norm("a4 06 80 01 07 81 01 02"));
  EXPECT_EQ(decodeAs<RejectPDU>(hex("a4 03 85 01 01")), (RejectPDU{std::nullopt, 1}));
  for (const char* cut : {"a4 00", "a4 03 80 01 07"}) {
    auto r = DecodeMMSPDU(hex(cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().text().rfind("unexpected end of input reading tag: ", 0), 0u) << r.error().text();
  }
}

// The conclude PDUs carry no invoke id: NULL request and response, a service error in the
// error. What a server may send in odd forms still reads as the kind it is.
TEST(Envelope, Conclude) {
  EXPECT_EQ(encodeHex(ConcludeRequestPDU{}), norm("8b 00"));
  EXPECT_EQ(encodeHex(ConcludeResponsePDU{}), norm("8c 00"));
  EXPECT_EQ(encodeHex(ConcludeErrorPDU{9, 1}), norm("ad 05 a0 03 89 01 01"));
  EXPECT_EQ(encodeHex(ConcludeErrorPDU{9, 0}), norm("ad 05 a0 03 89 01 00"));

  struct Case {
    const char* octets;
    MMSPDU want;
  } cases[] = {
      {"8b 00", ConcludeRequestPDU{}},
      {"8c 00", ConcludeResponsePDU{}},
      {"ad 05 a0 03 89 01 01", ConcludeErrorPDU{9, 1}},
      // Content where NULL is expected is ignored; a long-form length reads as the short one.
      {"8c 02 05 00", ConcludeResponsePDU{}},
      {"8b 81 00", ConcludeRequestPDU{}},
      // An additional code and description after the class are skipped.
      {"ad 0d a0 03 89 01 01 81 01 07 82 03 61 62 63", ConcludeErrorPDU{9, 1}},
      // An error without its service error, or with a class whose code is empty.
      {"ad 00", ConcludeErrorPDU{0, 0}},
      {"ad 04 a0 02 89 00", ConcludeErrorPDU{9, 0}},
      // A reject of a conclude request names its kind, 9, and has no invoke id.
      {"a4 03 89 01 01", RejectPDU{std::nullopt, 1, 9}},
  };
  for (const auto& c : cases) {
    auto got = DecodeMMSPDU(hex(c.octets));
    ASSERT_TRUE(got.has_value()) << c.octets << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.octets;
  }
  EXPECT_EQ(TypeName(ConcludeErrorPDU{}), "mms.ConcludeErrorPDU");
}

TEST(Envelope, DecodeErrors) {
  struct Case {
    const char* input;
    const char* prefix;
  } cases[] = {
      {"", "decoding MMS tag: unexpected end of input reading tag: "},
      {"a0", "decoding MMS length: unexpected end of input reading length: "},
      {"a0 85 00 00 00 00 01", "decoding MMS length: length is out of bounds: 5"},
      {"30 00", "unknown MMS PDU tag: BerTag[class=0, primitive=1, number=16]"},
      {"a8 00", "unknown MMS PDU tag: BerTag[class=2, primitive=1, number=8]"},
      {"80 00", "unknown MMS PDU tag: BerTag[class=2, primitive=0, number=0]"},
      {"bf 85 01 00", "unknown MMS PDU tag: BerTag[class=2, primitive=1, number=641]"},
      // The invoke id claims four octets, two remain: they are the id, and no service follows.
      {"a1 04 02 04 01 02", "unexpected end of input reading tag: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeMMSPDU(hex(c.input));
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
  }
}

TEST(Envelope, ResponseServiceChoices) {
  auto define = decodeAs<ConfirmedResponsePDU>(hex("a1 05 02 01 01 8b 00"));
  EXPECT_TRUE(define.Service->DefineNamedVariableList.has_value());
  // Sent constructed it is not the NULL we know: a response with no field set.
  auto constructed = decodeAs<ConfirmedResponsePDU>(hex("a1 05 02 01 01 ab 00"));
  EXPECT_EQ(constructed.Service, ConfirmedServiceResponse{});
  auto unknown = decodeAs<ConfirmedResponsePDU>(hex("a1 07 02 01 01 bf 4d 01 00"));
  EXPECT_EQ(unknown.Service, ConfirmedServiceResponse{});

  auto del = decodeAs<ConfirmedResponsePDU>(hex("a1 0e 02 01 02 ad 09 80 01 02 99 01 00 81 01 01"));
  EXPECT_EQ(del.InvokeID, 2u);
  EXPECT_EQ(del.Service->DeleteNamedVariableList, (DeleteNamedVariableListResponse{2, 1}));
  auto delNull = decodeAs<ConfirmedResponsePDU>(hex("a1 05 02 01 02 8d 00"));
  EXPECT_EQ(delNull.Service->DeleteNamedVariableList, DeleteNamedVariableListResponse{});

  EXPECT_EQ(encodeHex(codectest::response(4, {.DefineNamedVariableList = DefineNamedVariableListResponse{}})),
            norm("a1 05 02 01 04 8b 00"));
  EXPECT_EQ(encodeHex(codectest::response(4, {.DeleteNamedVariableList = DeleteNamedVariableListResponse{300, 1}})),
            norm("a1 0c 02 01 04 ad 07 80 02 01 2c 81 01 01"));
}

// The first row whose service the record holds (the one that would be written); -1 for none.
template <class Service>
int writtenBy(std::span<const detail::ServiceRow<Service>> rows, const Service& s) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    asn1ber::ReverseByteArrayOutputStream os(64);
    if (rows[i].encode != nullptr && rows[i].encode(os, s)) return static_cast<int>(i);
  }
  return -1;
}

// Every row of a service table against the whole codec: what a row decodes is the service that
// row writes, under the row's identifier, and comes back as that service; a decode-only row
// gives the service its encoding namesake writes; identifiers are unique; an identifier no row
// has is no service and no error.
template <class Service, class PDU>
void checkServiceTable(std::span<const detail::ServiceRow<Service>> rows) {
  std::set<std::uint8_t> tags;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(core::strf("row %zu %.*s %02x", i, static_cast<int>(row.name.size()), row.name.data(), row.tag));
    EXPECT_TRUE(tags.insert(row.tag).second) << "a second row for the identifier";
    Service s;
    detail::Reader empty;
    detail::DecodeContext ctx;
    ASSERT_TRUE(row.decode(empty, ctx, s).has_value());
    const int writer = writtenBy(rows, s);
    ASSERT_GE(writer, 0) << "no row writes what this row decodes";
    EXPECT_EQ(rows[writer].name, row.name);
    if (row.encode == nullptr) continue;
    EXPECT_EQ(writer, static_cast<int>(i));
    core::Bytes octets = codectest::encode(PDU{7, s});
    ASSERT_GE(octets.size(), 6u);
    EXPECT_EQ(octets[5], row.tag) << codectest::spaced(core::view(octets));  // after a0/a1 L 02 01 07
    PDU back = decodeAs<PDU>(octets);
    ASSERT_TRUE(back.Service.has_value());
    EXPECT_EQ(writtenBy(rows, *back.Service), static_cast<int>(i));
  }
  const std::uint8_t pduTag = std::is_same_v<PDU, ConfirmedRequestPDU> ? 0xA0 : 0xA1;
  for (int t = 0; t < 0x100; ++t) {
    if (tags.contains(static_cast<std::uint8_t>(t)) || (t & 0x1F) == 0x1F) continue;
    core::Bytes octets{pduTag, 0x05, 0x02, 0x01, 0x01, static_cast<std::uint8_t>(t), 0x00};
    EXPECT_EQ(decodeAs<PDU>(octets).Service, Service{}) << codectest::spaced(core::view(octets));
  }
}

TEST(Envelope, ServiceTables) {
  {
    SCOPED_TRACE("requests");
    checkServiceTable<ConfirmedServiceRequest, ConfirmedRequestPDU>(detail::requestServices());
  }
  {
    SCOPED_TRACE("responses");
    checkServiceTable<ConfirmedServiceResponse, ConfirmedResponsePDU>(detail::responseServices());
  }
}

TEST(Envelope, Unconfirmed) {
  EXPECT_EQ(encodeHex(UnconfirmedPDU{}), norm("a3 00"));
  EXPECT_EQ(encodeHex(UnconfirmedPDU{UnconfirmedService{}}), norm("a3 00"));
}

TEST(Envelope, SizeEstimates) {
  auto report = [](std::size_t n) {
    InformationReport r;
    r.ListOfAccessResult.resize(n);
    return MMSPDU(UnconfirmedPDU{UnconfirmedService{r}});
  };
  EXPECT_EQ(EstimateEncodedSize(report(0)), 4096u);
  EXPECT_EQ(EstimateEncodedSize(report(1000)), 14u * 1000 + 202);

  GetNameListResponse names;
  names.ListOfIdentifier.assign(500, "x");
  EXPECT_EQ(EstimateEncodedSize(codectest::response(1, {.GetNameList = names})), 22u * 500 + 81);

  GetNamedVariableListAttributesResponse members;
  members.ListOfVariable.assign(300, ObjectRef{"DOM", "V1"});
  EXPECT_EQ(EstimateEncodedSize(codectest::response(1, {.GetNamedVariableListAttributes = members})),
            (3u + 2 + 16) * 300 + 146);
  members.ListOfVariable.assign(600, ObjectRef{"", "V1"});
  EXPECT_EQ(EstimateEncodedSize(codectest::response(1, {.GetNamedVariableListAttributes = members})),
            (2u + 6) * 600 + 146);

  ReadResponse read;
  read.ListOfAccessResult.resize(300);
  EXPECT_EQ(EstimateEncodedSize(codectest::response(1, {.Read = read})), 16u * 300 + 192);
  EXPECT_EQ(EstimateEncodedSize(RejectPDU{}), 4096u);

  // The estimate is a start: a report far larger than it still encodes whole.
  InformationReport big;
  big.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"DOM", "DS1"};
  big.ListOfAccessResult.assign(100, AccessResult{NewVisibleStringValue(std::string(1000, 'v')), std::nullopt});
  auto octets = EncodeMMSPDU(UnconfirmedPDU{UnconfirmedService{big}});
  ASSERT_TRUE(octets.has_value());
  auto back = decodeAs<UnconfirmedPDU>(*octets);
  ASSERT_EQ(back.Service->InformationReport->ListOfAccessResult.size(), 100u);
  EXPECT_EQ(back.Service->InformationReport->ListOfAccessResult[99].Success->VisibleStringVal.size(), 1000u);

  // Every encoding of a thread starts in the same buffer: what the large report left there
  // must not reach the small PDUs after it, which leave at their own size, whichever way they
  // are encoded.
  for (int round = 0; round < 2; ++round) {
    auto small = EncodeMMSPDU(UnconfirmedPDU{});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(codectest::spaced(core::view(*small)), norm("a3 00"));
    EXPECT_LE(small->capacity(), 64u);
    InformationReport one;
    one.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"", "DS1"};
    one.ListOfAccessResult.push_back(AccessResult{NewBooleanValue(true), std::nullopt});
    auto direct = EncodeInformationReportPDU(one);
    auto viaPDU = EncodeMMSPDU(UnconfirmedPDU{UnconfirmedService{one}});
    ASSERT_TRUE(viaPDU.has_value());
    EXPECT_EQ(direct, *viaPDU);
    EXPECT_LE(direct.capacity(), 64u);
    EXPECT_EQ(decodeAs<UnconfirmedPDU>(direct).Service->InformationReport->ListOfAccessResult.size(), 1u);
    octets = EncodeMMSPDU(UnconfirmedPDU{UnconfirmedService{big}});  // and the large one again
    ASSERT_TRUE(octets.has_value());
    EXPECT_EQ(decodeAs<UnconfirmedPDU>(*octets).Service->InformationReport->ListOfAccessResult.size(), 100u);
  }
}

}  // namespace

namespace {

using namespace mms;

// Answers of every shape decoded one after the other into one PDU's storage: each equals the
// record it was encoded from, whatever the one before left there; one that does not decode
// leaves nothing.
TEST(Envelope, ConfirmedPDUsDecodedIntoEarlierStorage) {
  const std::string longName(200, 'N');  // lengths of more than one octet
  AccessResult value;
  value.Success = NewIntegerValue(7);
  AccessResult failure;
  failure.Failure = DataAccessError{0, 10};
  ReadResponse twoResults;
  twoResults.ListOfAccessResult = {value, failure};
  ReadResponse longResult;
  longResult.ListOfAccessResult = {AccessResult{NewVisibleStringValue(longName), std::nullopt}};
  ConfirmedErrorPDU error{9, "errorClass=2 errorCode=1", 2, 1};
  struct Step {
    const char* name;
    core::Bytes octets;
    std::optional<MMSPDU> want;  // nothing: does not decode
  };
  auto step = [](const char* name, const MMSPDU& pdu) { return Step{name, codectest::encode(pdu), pdu}; };
  const Step steps[] = {
      step("a read answer with a value and a failure", codectest::response(1, {.Read = twoResults})),
      step("a write answer", codectest::response(2, {.Write = WriteResponse{{DataAccessError{0, 3}}}})),
      step("a read answer with one value", codectest::response(3, {.Read = ReadResponse{std::nullopt, {value}}})),
      step("a name list", codectest::response(4, {.GetNameList = GetNameListResponse{{"a", "b"}, true}})),
      step("a long read answer", codectest::response(5, {.Read = longResult})),
      step("an empty read answer", codectest::response(6, {.Read = ReadResponse{}})),
      step("a server error", MMSPDU(error)),
      step("a read request", codectest::request(10, readOf(longName, "V"))),
      {"an answer of no known service", hex("a1 07 02 01 0b bf 4d 01 00"),
       MMSPDU(ConfirmedResponsePDU{11, ConfirmedServiceResponse{}})},
      {"an invoke id of nine octets", hex("a1 0d 02 09 01 02 03 04 05 06 07 08 09 a4 00"), std::nullopt},
      step("a read answer after a failure", codectest::response(12, {.Read = twoResults})),
  };
  MMSPDU into = codectest::request(99, readOf("D", "X"));
  for (const Step& s : steps) {
    auto st = DecodeMMSPDU(core::view(s.octets), into);
    auto fresh = DecodeMMSPDU(core::view(s.octets));
    ASSERT_EQ(st.has_value(), s.want.has_value()) << s.name;
    ASSERT_EQ(fresh.has_value(), s.want.has_value()) << s.name;
    if (!s.want) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(into)) << s.name;
      EXPECT_EQ(st.error().text(), fresh.error().text()) << s.name;
      continue;
    }
    EXPECT_EQ(into, *s.want) << s.name;
    EXPECT_EQ(*fresh, *s.want) << s.name;
  }
}

// The request encoders that skip the PDU record write what EncodeMMSPDU writes for it, into
// storage that held something else.
TEST(Envelope, RequestsEncodedWithoutThePDURecord) {
  const std::string longName(150, 'L');
  struct Case {
    const char* name;
    std::uint32_t id;
    std::vector<ObjectRef> refs;
    bool withResult;
  } cases[] = {
      {"one domain variable", 1, {{"D1", "V"}}, false},
      {"one VMD variable with its specification", 200, {{"", "VendorName"}}, true},
      {"several variables", 0xFFFFFFFFu, {{"D1", "A"}, {"", "B"}, {"D2", "C"}}, false},
      {"names too long for one-octet lengths", 7, {{longName, "V"}, {"D", longName}}, true},
      {"no variables", 3, {}, false},
      {"invoke ids at each length's edge", 127, {{"D1", "V"}}, false},
      {"invoke id 128", 128, {{"D1", "V"}}, false},
      {"invoke id 0x7FFF", 0x7FFF, {{"D1", "V"}}, false},
      {"invoke id 0x8000", 0x8000, {{"D1", "V"}}, true},
      {"invoke id 0x7FFFFFFF", 0x7FFFFFFF, {{"", "V"}}, false},
      {"invoke id 0x80000000", 0x80000000u, {{"", "V"}}, false},
      {"invoke id 0", 0, {{"D1", "V"}}, false},
      // The PDU's content is 21 octets beside the item: 127 in all, then 128.
      {"the longest request in one-octet lengths", 1, {{"D1", std::string(106, 'x')}}, false},
      {"one octet longer", 1, {{"D1", std::string(107, 'x')}}, false},
  };
  for (const Case& c : cases) {
    ReadRequest r;
    r.SpecificationWithResult = c.withResult;
    auto& list = r.VariableAccessSpecification.emplace().ListOfVariable;
    for (const ObjectRef& ref : c.refs) list.push_back(VariableSpec{ref, ref.Domain, ""});
    const ConfirmedServiceRequest service{.Read = r};
    const core::Bytes want = codectest::encode(codectest::request(c.id, service));

    core::Bytes read(300, 0xEE);
    EncodeReadRequestPDU(c.id, c.refs, c.withResult, read);
    EXPECT_EQ(codectest::spaced(core::view(read)), codectest::spaced(core::view(want))) << c.name;
    core::Bytes general(300, 0xEE);
    ASSERT_TRUE(EncodeConfirmedRequestPDU(c.id, service, general)) << c.name;
    EXPECT_EQ(general, want) << c.name;
  }

  const ConfirmedServiceRequest others[] = {
      {.GetNameList = GetNameListRequest{9, 0, "", "after"}},
      {.GetVariableAccessAttributes = GetVariableAccessAttributesRequest{{"D", "X"}}},
      {.DeleteNamedVariableList = DeleteNamedVariableListRequest{"D/L", {}, 0, ""}},
      {.Identify = IdentifyRequest{}},
  };
  for (const auto& s : others) {
    core::Bytes out;
    ASSERT_TRUE(EncodeConfirmedRequestPDU(42, s, out));
    EXPECT_EQ(out, codectest::encode(codectest::request(42, s)));
  }
  core::Bytes out;
  auto none = EncodeConfirmedRequestPDU(1, ConfirmedServiceRequest{}, out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "encoding confirmed request service: no supported service set");
}

}  // namespace

// The usual read answer decoded straight into its record holds what the whole decoder gives;
// other octets are left to the whole decoder.
TEST(Envelope, ReadAnswersDecodedStraightIntoTheirRecord) {
  using codectest::fixture;
  using codectest::response;
  // The whole decoder's invoke id and read record, or nothing for any other PDU.
  auto whole = [](core::ByteView octets) -> std::optional<std::pair<std::uint32_t, ReadResponse>> {
    auto pdu = DecodeMMSPDU(octets);
    if (!pdu) return std::nullopt;
    const auto* r = std::get_if<ConfirmedResponsePDU>(&*pdu);
    if (r == nullptr || !r->Service || !r->Service->Read) return std::nullopt;
    return std::pair{r->InvokeID, *r->Service->Read};
  };
  // Decodes into storage that held another answer; true when the short way took the octets.
  auto straight = [&](core::ByteView octets) {
    ReadResponse into;
    into.VariableAccessSpecification.emplace().ListOfVariable = {codectest::var("D", "X")};
    into.ListOfAccessResult.resize(3);
    into.ListOfAccessResult[0].Success = NewVisibleStringValue("held before");
    const ReadResponse before = into;
    const auto id = DecodeReadResponsePDU(octets, into);
    if (!id) {
      EXPECT_EQ(into, before) << "the record was written to";
      return false;
    }
    const auto want = whole(octets);
    EXPECT_TRUE(want) << "decoded octets the whole decoder does not read as a read answer";
    if (want) {
      EXPECT_EQ(*id, want->first);
      EXPECT_EQ(into, want->second);
    }
    return true;
  };

  ReadResponse many;
  for (int k = 0; k < 60; ++k) many.ListOfAccessResult.push_back(AccessResult{NewFloat32Value(k * 0.5f), {}});
  ReadResponse withSpec = many;
  withSpec.VariableAccessSpecification.emplace().ListOfVariable = {codectest::var("D", "X")};
  struct Case {
    const char* name;
    core::Bytes octets;
    bool straight;
  } cases[] = {
      {"a structure read from a real server", fixture("read-structure-response.hex"), true},
      {"an unknown variable, from a real server", fixture("read-unknown-variable-response.hex"), true},
      {"results in long lengths, invoke id of five octets", codectest::encode(response(0xFFFFFFFFu, {.Read = many})),
       true},
      {"no results", codectest::encode(response(9, {.Read = ReadResponse{}})), true},
      {"with the variables named", codectest::encode(response(9, {.Read = withSpec})), false},
      {"a write answer", codectest::encode(response(9, {.Write = WriteResponse{}})), false},
      {"a read request", codectest::encode(codectest::request(9, {.Read = ReadRequest{}})), false},
  };
  for (const Case& c : cases) EXPECT_EQ(straight(core::view(c.octets)), c.straight) << c.name;

  // Any one octet changed, and any prefix, of a real server's answer.
  const core::Bytes octets = fixture("read-structure-response.hex");
  int taken = 0;
  for (std::size_t at = 0; at < octets.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      core::Bytes changed = octets;
      changed[at] = static_cast<std::uint8_t>(b);
      taken += straight(core::view(changed));
    }
    taken += straight(core::ByteView(octets.data(), at));
  }
  EXPECT_GT(taken, static_cast<int>(octets.size()));
}
