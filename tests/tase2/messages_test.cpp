// Information messages: which reports are messages, reading header and body in every shape a
// server may send (and every bad one), the encoded report cut at every octet, and the client
// handing messages and reports each their own way. (IM_Transfer_Set's value: client_test.cpp.)
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mms/codec.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/messages.h"
#include "report_builder.h"

namespace {

using reporttest::Entries;
using reporttest::makeReport;

// A header as decoded values hold it (positional keys) or as built ones do (named, ordered).
mms::DataValue header(std::vector<mms::DataValue> parts) {
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  for (auto& p : parts) v.StructVal.append(std::move(p));
  return v;
}
// The order of the arguments is the order the decoder gives positional members: InfoReference,
// LocalReference, MessageId, Size. So header(1, 2, 3, 5) is message 3 with a body of 5 octets.
mms::DataValue header(std::int64_t ref, std::int64_t local, std::int64_t id, std::int64_t size) {
  return header({mms::NewIntegerValue(ref), mms::NewIntegerValue(local), mms::NewIntegerValue(id),
                 mms::NewIntegerValue(size)});
}

// The copy runs over the string's own length, so NULs inside it survive. A text with NULs must
// therefore be built with an explicit length, as std::string("abc\0\0\0\0\0", 8); from the bare
// literal it would end at "abc".
mms::DataValue octets(const std::string& s) {
  mms::DataValue v;
  v.Type = mms::DataType::OctetString;
  v.OctetStringVal = core::Bytes(s.begin(), s.end());
  return v;
}

// Dereferences the variable list without a check, so it takes only reports that have one, which
// makeReport's always do.
core::Result<tase2::InfoMessage> decode(const mms::InformationReport& r) {
  return tase2::DecodeInfoMessage(r.VariableAccessSpecification->ListOfVariable, r.ListOfAccessResult, {});
}

// The names alone decide: one header or body name is enough, case counts, and a Transfer_Set_Name
// in the list overrules a member that looks like a message body.
TEST(InfoMessage, WhichReportsAreMessages) {
  const struct {
    const char* name;
    std::vector<std::string> items;
    bool message;
  } cases[] = {
      {"header and body", {"Info_Mess_Header", "Info_Buff_256"}, true},
      {"body alone", {"Info_Buff"}, true},
      {"header alone", {"Info_Mess_Header"}, true},
      {"a transfer set's report", {"Transfer_Set_Name", "Transfer_Set_Time_Stamp", "P1"}, false},
      {"a transfer set's report with a member so named", {"Transfer_Set_Name", "Info_Buff_1"}, false},
      {"other names", {"Info_Mess", "info_buff"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries e;
    // The value is a filler; IsInfoMessageReport is given only the variable list and never sees
    // the results.
    for (const auto& i : c.items) e.push_back({i, mms::NewIntegerValue(0)});
    const auto r = makeReport(e);
    EXPECT_EQ(tase2::IsInfoMessageReport(r.VariableAccessSpecification->ListOfVariable), c.message);
  }
}

TEST(InfoMessage, GoodShapes) {
  // Only StructFields is filled here and StructVal stays empty, so a decoder that looked at
  // positions alone would find no components. The order is the reverse of the positional one: a
  // mix-up would put 5 into InfoReference, where 7 is wanted.
  mms::DataValue named;
  named.Type = mms::DataType::Structure;
  // Named components are found by name, in whatever order they come.
  named.StructFields = {{"Size", mms::NewIntegerValue(5)},
                        {"MessageId", mms::NewIntegerValue(9)},
                        {"LocalReference", mms::NewIntegerValue(8)},
                        {"InfoReference", mms::NewIntegerValue(7)}};
  // Each case states the whole decoded message. In the NUL case the body has 8 octets and Size is
  // 3: the five left over are all NUL, so they count as filling and Text is "abc". NULs within
  // Size are kept, as the control character case shows with Size 4. The lowest Integer32 is
  // written -2147483647 - 1 because 2147483648 by itself does not fit a 32-bit int.
  const struct {
    const char* name;
    Entries entries;
    std::string domain;
    std::int32_t ref, local, id, size;
    std::string text;
  } cases[] = {
      {"octet string", {{"Info_Mess_Header", header(1, 2, 3, 5)}, {"Info_Buff_256", octets("hello")}}, "ICC1", 1, 2, 3,
       5, "hello"},
      {"visible string, body first", {{"Info_Buff", mms::NewVisibleStringValue("hi")}, {"Info_Mess_Header", header(1, 2, 3, 2)}},
       "ICC1", 1, 2, 3, 2, "hi"},
      {"named components", {{"Info_Mess_Header", named}, {"Info_Buff_16", octets("abcde")}}, "ICC1", 7, 8, 9, 5, "abcde"},
      {"unsigned components and the extremes of Integer32",
       {{"Info_Mess_Header", header({mms::NewUnsignedValue(2147483647), mms::NewIntegerValue(-2147483648LL),
                                     mms::NewUnsignedValue(0), mms::NewIntegerValue(0)})},
        {"Info_Buff_0", octets("")}},
       "ICC1", 2147483647, -2147483647 - 1, 0, 0, ""},
      {"a fixed buffer filled up with NULs", {{"Info_Mess_Header", header(1, 1, 1, 3)}, {"Info_Buff_8", octets(std::string("abc\0\0\0\0\0", 8))}},
       "ICC1", 1, 1, 1, 3, "abc"},
      {"control characters and a NUL inside are the text",
       {{"Info_Mess_Header", header(1, 1, 1, 4)}, {"Info_Buff_4", octets(std::string("\x1b[\0m", 4))}}, "ICC1", 1, 1, 1, 4,
       std::string("\x1b[\0m", 4)},
      {"a body of another name beside the header", {{"Info_Mess_Header", header(1, 1, 1, 2)}, {"Message_Text", octets("ok")}},
       "ICC1", 1, 1, 1, 2, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SIZE_MAX gives every entry a result; it is spelled out only to reach the domain parameter
    // behind it.
    auto m = decode(makeReport(c.entries, SIZE_MAX, c.domain));
    // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not run.
    // It has to come first, as the lines below read through m.
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Domain, c.domain);
    EXPECT_EQ(m->InfoReference, c.ref);
    EXPECT_EQ(m->LocalReference, c.local);
    EXPECT_EQ(m->MessageId, c.id);
    EXPECT_EQ(m->Size, c.size);
    EXPECT_EQ(m->Text, c.text);
  }
  // VMD scope: no domain.
  auto vmd = decode(makeReport({{"Info_Mess_Header", header(1, 1, 1, 1)}, {"Info_Buff", octets("x")}}, SIZE_MAX, ""));
  ASSERT_TRUE(vmd.has_value());
  EXPECT_EQ(vmd->Domain, "");
}

// An entry of std::nullopt becomes an access failure with code 3 in makeReport, which is where the
// "object-access-denied (3)" in the wanted texts comes from. Each case has one thing wrong, so its
// text does not depend on which check the decoder makes first.
TEST(InfoMessage, BadShapesAreErrorsThatSayWhy) {
  const struct {
    const char* name;
    Entries entries;
    const char* error;
  } cases[] = {
      {"no header", {{"Info_Buff_256", octets("hello")}}, "information message without its Info_Mess_Header"},
      {"two headers",
       {{"Info_Mess_Header", header(1, 1, 1, 1)}, {"Info_Mess_Header", header(1, 1, 2, 1)}, {"Info_Buff", octets("x")}},
       "2 Info_Mess_Header entries in one report"},
      {"no body", {{"Info_Mess_Header", header(1, 1, 1, 1)}}, "information message without its Info_Buff body"},
      {"header refused", {{"Info_Mess_Header", std::nullopt}, {"Info_Buff", octets("x")}},
       "Info_Mess_Header: the server sent an access error: object-access-denied (3)"},
      {"header not a structure", {{"Info_Mess_Header", mms::NewIntegerValue(1)}, {"Info_Buff", octets("x")}},
       "Info_Mess_Header is a Integer, not a structure"},
      {"three components",
       {{"Info_Mess_Header", header({mms::NewIntegerValue(1), mms::NewIntegerValue(1), mms::NewIntegerValue(1)})},
        {"Info_Buff", octets("x")}},
       "Info_Mess_Header has 3 components, not 4"},
      {"a component of the wrong type",
       {{"Info_Mess_Header", header({mms::NewIntegerValue(1), mms::NewIntegerValue(1), mms::NewVisibleStringValue("7"),
                                     mms::NewIntegerValue(1)})},
        {"Info_Buff", octets("x")}},
       "Info_Mess_Header.MessageId is not an Integer32 (7)"},
      {"a component beyond Integer32", {{"Info_Mess_Header", header(1, 2147483648LL, 1, 1)}, {"Info_Buff", octets("x")}},
       "Info_Mess_Header.LocalReference is not an Integer32 (2147483648)"},
      {"body refused", {{"Info_Mess_Header", header(1, 1, 1, 1)}, {"Info_Buff_9", std::nullopt}},
       "Info_Buff_9: the server sent an access error: object-access-denied (3)"},
      {"body not a string", {{"Info_Mess_Header", header(1, 1, 1, 1)}, {"Info_Buff", mms::NewIntegerValue(5)}},
       "the message body Info_Buff is a Integer, not a string"},
      {"negative size", {{"Info_Mess_Header", header(1, 1, 1, -1)}, {"Info_Buff", octets("x")}},
       "Info_Mess_Header.Size is negative (-1)"},
      {"size beyond the body", {{"Info_Mess_Header", header(1, 1, 1, 6)}, {"Info_Buff", octets("hello")}},
       "Info_Mess_Header.Size is 6, the body has 5 octets"},
      {"text beyond the size", {{"Info_Mess_Header", header(1, 1, 1, 3)}, {"Info_Buff", octets("hello")}},
       "Info_Mess_Header.Size is 3, the body has 5 octets"},
      {"a name with control characters, escaped",
       {{"Info_Mess_Header", header(1, 1, 1, 1)}, {"Info_Buff\x1b[2J", mms::NewBooleanValue(true)}},
       "the message body Info_Buff\\x1b[2J is a Boolean, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode(makeReport(c.entries));
    ASSERT_FALSE(m.has_value());
    // The whole text is compared, so rewording an error in the decoder means changing it here too.
    // A name taken from the report must come out escaped: the single octet 0x1b in the item name
    // is wanted as the four characters \x1b.
    EXPECT_EQ(m.error().text(), c.error);
  }
  // Fewer results than names.
  auto r = makeReport({{"Info_Mess_Header", header(1, 1, 1, 1)}, {"Info_Buff", octets("x")}});
  // Leaves two names and one result. The decoder has to notice that the second name has no partner
  // before it looks for the body's value.
  r.ListOfAccessResult.pop_back();
  auto m = decode(r);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "Info_Buff has no result in the report");
}

// The report as octets, decoded from every prefix (as a receive cut short would leave it) and
// with every octet changed: the decoders give a message, an error or nothing, never a fault, and
// no cut report reads as a message.
TEST(InfoMessage, EncodedReportCutAtEveryOctet) {
  // Size counts octets, not characters: "St" is 2, the two-octet letter 2 and "rung" 4, which
  // makes the 8 in the header.
  mms::UnconfirmedPDU pdu;
  pdu.Service.emplace().InformationReport =
      makeReport({{"Info_Mess_Header", header(4, 5, 6, 8)}, {"Info_Buff_256", octets("St\xc3\xb6rung")}});
  auto encoded = mms::EncodeMMSPDU(pdu);
  ASSERT_TRUE(encoded.has_value());
  const core::Bytes& all = *encoded;
  // Has three outcomes: nullopt when the octets do not decode or are not an information message, a
  // Result holding an error for a message that is malformed, and a Result holding the message. The
  // loops below accept the first two for any input.
  auto messageOf = [](core::ByteView octets) -> std::optional<core::Result<tase2::InfoMessage>> {
    auto back = mms::DecodeMMSPDU(octets);
    if (!back) return std::nullopt;
    // A changed octet can turn the PDU into another kind or leave out an optional part, so each
    // layer is tested before it is dereferenced.
    const auto* un = std::get_if<mms::UnconfirmedPDU>(&*back);
    if (un == nullptr || !un->Service || !un->Service->InformationReport) return std::nullopt;
    const auto& r = *un->Service->InformationReport;
    if (!r.VariableAccessSpecification || !tase2::IsInfoMessageReport(r.VariableAccessSpecification->ListOfVariable))
      return std::nullopt;
    return tase2::DecodeInfoMessage(r.VariableAccessSpecification->ListOfVariable, r.ListOfAccessResult, {});
  };
  auto whole = messageOf(core::view(all));
  // The outer optional says that it was recognised as a message, the inner Result that it was
  // read. Both must hold for the uncut octets, or the loops below would pass without proving
  // anything.
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->has_value()) << whole->error().text();
  EXPECT_EQ((*whole)->MessageId, 6);
  EXPECT_EQ((*whole)->Text, "St\xc3\xb6rung");
  // Starts with the empty input and stops one octet short of the full length, since the full
  // report is a good message.
  for (std::size_t cut = 0; cut < all.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto m = messageOf(core::ByteView(all.data(), cut));
    EXPECT_FALSE(m && m->has_value()) << "a cut report read as a message";
  }
  // A changed octet may still leave a message (a changed letter, a changed number); whatever is
  // read keeps to its own Size.
  for (std::size_t at = 0; at < all.size(); ++at) {
    SCOPED_TRACE(at);
    core::Bytes changed = all;
    // Flips all eight bits, so the octet is sure to differ: 0x53 becomes 0xAC. Each round starts
    // from a fresh copy, which keeps the damage to one position.
    changed[at] ^= 0xFF;
    auto m = messageOf(core::view(changed));
    if (m && m->has_value()) {
      // A negative Size is refused by the decoder, so the cast cannot wrap for a message that was
      // read.
      EXPECT_EQ((*m)->Text.size(), static_cast<std::size_t>((*m)->Size));
    }
  }
}

// The client hands a message to the message callback (a bad one as its error), never to the
// report callback, and does not number it as a report; a transfer set's report goes on as before.
TEST(InfoMessage, ClientRoutesMessagesApartFromReports) {
  tase2::Endpoint endpoint;  // never connected
  auto client = tase2::Client::NewClient(endpoint);
  // The checks at the end read the vectors right after the calls, so the test counts on the
  // callbacks having run before handleInformationReport returns.
  std::mutex mu;
  std::vector<std::string> reports, messages, errors;
  client->OnDSTransferSetReport([&](const tase2::Report& r, bool) {
    std::lock_guard lock(mu);
    reports.push_back(r.DataSetName);
  });
  client->OnInfoMessage([&](const core::Result<tase2::InfoMessage>& m) {
    std::lock_guard lock(mu);
    if (m) {
      messages.push_back(m->Text);
    } else {
      errors.push_back(m.error().text());
    }
  });
  auto message = makeReport({{"Info_Mess_Header", header(1, 1, 1, 2)}, {"Info_Buff", octets("hi")}});
  // The header claims 9 octets and the body has 2. It is still recognised as a message by its
  // names, so it must reach the message callback as an error and not fall through to the reports.
  auto bad = makeReport({{"Info_Mess_Header", header(1, 1, 1, 9)}, {"Info_Buff", octets("hi")}});
  auto report = makeReport({{"Transfer_Set_Name", mms::NewVisibleStringValue("DSTrans1")}, {"P1", mms::NewIntegerValue(1)}});
  client->handleInformationReport(&message);
  // The report goes between the good and the bad message, so a count of 1 shows that neither of
  // them was numbered.
  client->handleInformationReport(&report);
  client->handleInformationReport(&bad);
  EXPECT_EQ(messages, std::vector<std::string>{"hi"});
  EXPECT_EQ(errors, std::vector<std::string>{"Info_Mess_Header.Size is 9, the body has 2 octets"});
  EXPECT_EQ(reports, std::vector<std::string>{"DSTrans1"});
  EXPECT_EQ(client->ReportCount(), 1u);
  // The callbacks hold references to mu and the vectors, which are destroyed before client because
  // they are declared after it. The client is closed while they still exist.
  client->Close();
}

}  // namespace
