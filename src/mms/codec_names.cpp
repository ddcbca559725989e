// Object names and the text name parsers, GetNameList, GetVariableAccessAttributes and the
// type descriptions.
#include "core/strf.h"
#include "asn1ber/ber_primitives.h"
#include "mms/codec_internal.h"
#include "mms/logging.h"

namespace mms {

using detail::Reader;
using detail::Tag;

// Splits at the first slash, so "LD0/a/b" gives domain "LD0" and item "a/b". Without a slash the
// domain is empty. A leading slash is dropped: "/x" becomes an empty domain with item "x".
ObjectRef ParseObjectName(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return ObjectRef{"", std::string(s)};
  return ObjectRef{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
}

// Differs from ParseObjectName only for a leading slash, which stays part of the item: "/x" gives
// an empty domain and item "/x".
ObjectRef ParseVariableListName(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0) return ObjectRef{"", std::string(s)};
  return ObjectRef{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
}

// An empty domain selects the single 0x80 element; otherwise 0xA1 wraps two 0x1A strings. The
// stream fills from the back, so the item is written first to end up after the domain, the order
// objectNameInto expects.
void EncodeObjectName(asn1ber::ReverseByteArrayOutputStream& os, std::string_view domain, std::string_view item) {
  if (domain.empty()) {
    detail::writeText(os, 0x80, item);
    return;
  }
  std::size_t mark = os.size();
  detail::writeText(os, 0x1A, item);
  detail::writeText(os, 0x1A, domain);
  detail::closeElement(os, mark, 0xA1);
}

// Decodes the first element of `octets`; whatever follows it is not looked at.
std::optional<ObjectRef> DecodeObjectName(core::ByteView octets) {
  Reader in(octets);
  Tag t;
  core::ByteView c;
  if (!in.readElement(t, c)) return std::nullopt;
  return detail::objectNameFrom(t, c);
}

std::optional<TypeSpecification> DecodeTypeSpecification(core::ByteView octets) {
  detail::DecodeContext ctx;
  // Depth starts at 1 and the check is `depth > kMaxNestingDepth`, so the outermost type already
  // counts as one level.
  return detail::decodeTypeSpecification(octets, 1, ctx);
}

namespace detail {

void writeInteger(ReverseByteArrayOutputStream& os, std::uint8_t tag, std::int64_t v) {
  // The value octets go out before their count is known, which the back-to-front order allows: `n`
  // then becomes the length in front of them.
  int n = asn1ber::WriteIntegerOctets(os, v);
  asn1ber::EncodeLength(os, n);
  os.Write(tag);
}

// ---------------------------------------------------------------------------------------------
// Object names

std::optional<ObjectRef> objectNameInRun(core::ByteView octets, int depth) {
  ObjectRef out;
  if (!objectNameInRunInto(octets, out, depth)) return std::nullopt;
  return out;
}

std::optional<ObjectRef> objectNameFrom(const Tag& t, core::ByteView content, int depth) {
  ObjectRef out;
  if (!objectNameInto(t, content, out, depth)) return std::nullopt;
  return out;
}

// Recurses with objectNameInto, which opens wrappers and hands their content back here. The depth
// grows by one per run, so nested wrappers in peer input end at kMaxNestingDepth. Elements that
// give no name are passed over, and the first that does wins.
bool objectNameInRunInto(core::ByteView octets, ObjectRef& out, int depth) {
  if (depth >= kMaxNestingDepth) return false;
  Reader in(octets);
  Tag t;
  core::ByteView c;
  while (in.readElement(t, c)) {
    if (objectNameInto(t, c, out, depth + 1)) return true;
  }
  return false;
}

// `out` is written only once a name is complete, so a false return leaves its old content in
// place. Callers that try several elements in turn rely on this.
bool objectNameInto(const Tag& t, core::ByteView content, ObjectRef& out, int depth) {
  auto assign = [](std::string& s, core::ByteView c) { s.assign(reinterpret_cast<const char*>(c.data()), c.size()); };
  if (t.is(0x80)) {
    // This form carries one text for the whole name, so content "LD0/x" is split into domain and
    // item. The 0x82 form below keeps its text whole and clears the domain, which may hold a value
    // from an earlier decode.
    out = ParseObjectName(text(content));
    return true;
  }
  if (t.is(0x82)) {
    out.Domain.clear();
    assign(out.Item, content);
    return true;
  }
  // These identifiers are treated as wrappers and searched for a name inside. The depth passes
  // through unchanged because objectNameInRunInto does the counting.
  if (t.is(0xA0) || t.is(0x30)) return objectNameInRunInto(content, out, depth);
  if (!t.is(0xA1)) return false;
  Reader in(content);
  Tag d;
  core::ByteView dc;
  if (!in.readElement(d, dc)) return false;
  // 0xA1 is ambiguous: with a 0x1A string first it is a domain and item pair, with anything else
  // first it is one more wrapper. The run is searched from the start of `content`, so the element
  // already read here is seen again.
  if (!d.is(0x1A)) return objectNameInRunInto(content, out, depth);
  Tag i;
  core::ByteView ic;
  if (!in.readElement(i, ic) || !i.is(0x1A)) return false;
  assign(out.Domain, dc);
  assign(out.Item, ic);
  return true;
}

// ---------------------------------------------------------------------------------------------
// GetNameList

void encodeGetNameListRequest(ReverseByteArrayOutputStream& os, const GetNameListRequest& r) {
  // Fields are written last to first: on the wire the class comes first, then the scope, then the
  // optional continuation name.
  if (!r.ContinueAfter.empty()) writeText(os, 0x82, r.ContinueAfter);
  std::size_t scope = os.size();
  // The chosen scope is nested in 0xA1, so scope 0 becomes A1 02 80 00. Another value leaves the
  // 0xA1 element empty, which decodeGetNameListRequest reads as scope 0.
  switch (r.ObjectScope) {
    case 0: os.Write(0x00), os.Write(0x80); break;
    case 1: writeText(os, 0x81, r.DomainName); break;
    case 2: os.Write(0x00), os.Write(0x82); break;
    default: break;
  }
  closeElement(os, scope, 0xA1);
  std::size_t cls = os.size();
  writeInteger(os, 0x80, r.ObjectClass);
  closeElement(os, cls, 0xA0);
}

GetNameListResponse decodeGetNameListResponse(Reader& in) {
  GetNameListResponse resp;
  Tag t;
  if (in.readTag(t) && t.is(0xA0)) {
    std::int64_t n = 0;
    in.readLength(n);
    std::int64_t r = static_cast<std::int64_t>(in.remaining());
    // The list's end is kept as a count of octets still unread after it. With 10 remaining and a
    // list length of 6, endPos is 4 and the loop stops once 4 octets are left for MoreFollows.
    std::int64_t endPos = r - n;
    if (n < 0) endPos = 0;  // indefinite: the list runs to the end
    for (int i = 0; static_cast<std::int64_t>(in.remaining()) > endPos; ++i) {
      Tag e;
      // A list length larger than the input makes endPos negative, so the loop condition stays
      // true and this failed read is what ends the loop.
      if (!in.readTag(e)) {
        logDebugf("[MMS DECODE] GetNameListResponse: decode error at iter %d: %s", i, "unexpected end of input");
        break;
      }
      std::int64_t c = 0;
      if (!in.readLength(c)) c = 0;
      // An empty string does not become an identifier; it falls through to the skip path below,
      // where a zero length moves nothing.
      if (e.is(0x1A) && c >= 1) {
        resp.ListOfIdentifier.push_back(text(in.content(c)));
        continue;
      }
      std::int64_t remaining = static_cast<std::int64_t>(in.remaining());
      // Logs the first three skipped positions and then those divisible by 100, so a long list of
      // unexpected elements does not flood the log. `i` counts elements read, not identifiers
      // kept.
      if (i < 3 || i % 100 == 0) {
        logDebugf("[MMS DECODE] GetNameListResponse iter=%d tag=%s len=%lld \u2014 SKIPPED (not VisibleString), remaining=%lld",
                  i, e.String().c_str(), static_cast<long long>(c), static_cast<long long>(remaining));
      }
      if (c >= 1 && c <= remaining) {
        in.skip(static_cast<std::size_t>(c));
      } else if (c > remaining) {
        logErrorf("[MMS DECODE] GetNameListResponse iter=%d: impossible length %lld > remaining %lld", i,
                  static_cast<long long>(c), static_cast<long long>(remaining));
      }
    }
  }
  logDebugf("[MMS DECODE] GetNameListResponse: decoded %zu identifiers, MoreFollows will be read next (remaining bytes=%zu)",
            resp.ListOfIdentifier.size(), in.remaining());
  if (!in.empty()) {
    Tag m;
    std::int64_t len = 0;
    // When the element is absent or empty, MoreFollows keeps the value the record was created
    // with.
    if (in.readTag(m) && m.is(0x81) && in.readLength(len) && len > 0) {
      std::uint8_t b = 0;
      if (in.readByte(b)) resp.MoreFollows = b != 0;
    }
  }
  logDebugf("[MMS DECODE] GetNameListResponse: returning %zu identifiers, MoreFollows=%s",
            resp.ListOfIdentifier.size(), resp.MoreFollows ? "true" : "false");
  return resp;
}

GetNameListRequest decodeGetNameListRequest(Reader& in) {
  GetNameListRequest req;
  Tag t;
  core::ByteView c;
  // Elements are matched by identifier, not by position, and unknown ones are skipped. A repeated
  // element overwrites the earlier value.
  while (in.readElement(t, c)) {
    if (t.is(0xA0)) {
      Reader inner(c);
      Tag e;
      core::ByteView ec;
      if (!c.empty() && inner.readElement(e, ec) && !ec.empty()) {
        req.ObjectClass = static_cast<int>(signedInt(ec));
      }
    } else if (t.is(0xA1)) {
      Reader inner(c);
      Tag e;
      core::ByteView ec;
      // Scope 0 is the fallback once 0xA1 is present: it stays for an unreadable or unknown
      // choice, and for 0x81 with an empty domain name.
      req.ObjectScope = 0;
      if (inner.readElement(e, ec)) {
        if (e.is(0x81) && !ec.empty()) {
          req.ObjectScope = 1;
          req.DomainName = text(ec);
        } else if (e.is(0x82)) {
          req.ObjectScope = 2;
        }
      }
    } else if (t.is(0x82) && !c.empty()) {
      req.ContinueAfter = text(c);
    }
  }
  return req;
}

void encodeGetNameListResponse(ReverseByteArrayOutputStream& os, const GetNameListResponse& r) {
  // Written first so that it follows the list on the wire. It is sent even when false, so the peer
  // need not assume a default.
  writeBool(os, 0x81, r.MoreFollows);
  std::size_t mark = os.size();
  // Reverse iteration, because the stream is built from the back; the identifiers then read in
  // their original order.
  for (auto it = r.ListOfIdentifier.rbegin(); it != r.ListOfIdentifier.rend(); ++it) writeText(os, 0x1A, *it);
  closeElement(os, mark, 0xA0);
}

// ---------------------------------------------------------------------------------------------
// GetVariableAccessAttributes

void encodeGetVariableAccessAttributesRequest(ReverseByteArrayOutputStream& os,
                                              const GetVariableAccessAttributesRequest& r) {
  std::size_t mark = os.size();
  EncodeObjectName(os, r.Name.Domain, r.Name.Item);
  closeElement(os, mark, 0xA0);
}

GetVariableAccessAttributesResponse decodeGetVariableAccessAttributesResponse(Reader& in) {
  GetVariableAccessAttributesResponse resp;
  // The context is local, so the nesting flag covers this one response.
  DecodeContext ctx;
  Tag t;
  core::ByteView c;
  while (in.readElement(t, c)) {
    if (t.is(0x80)) {
      resp.MMSDeletable = !c.empty() && c[0] != 0;
    } else if (t.is(0xA2)) {
      // A type that cannot be decoded leaves this field without a value; the response is still
      // returned, including MMSDeletable.
      resp.TypeSpecification = decodeTypeSpecification(c, 1, ctx);
    }
  }
  return resp;
}

core::Result<GetVariableAccessAttributesRequest> decodeGetVariableAccessAttributesRequest(Reader& in) {
  GetVariableAccessAttributesRequest req;
  while (!in.empty()) {
    Tag t;
    std::int64_t len = 0;
    // Only an unreadable identifier or length fails the request. An 0xA0 element without a
    // decodable name leaves req.Name as it was.
    if (!in.readTag(t)) return core::fail(core::Error("GetVariableAccessAttributes request: cannot read identifier", core::ErrorKind::Malformed));
    if (!in.readLength(len)) return core::fail(core::Error("GetVariableAccessAttributes request: cannot read length", core::ErrorKind::Malformed));
    core::ByteView c = in.content(len);
    if (t.is(0xA0)) {
      if (auto name = objectNameInRun(c)) req.Name = *name;
    }
  }
  return req;
}

void encodeGetVariableAccessAttributesResponse(ReverseByteArrayOutputStream& os,
                                               const GetVariableAccessAttributesResponse& r) {
  std::size_t mark = os.size();
  // A missing type is passed as null, which EncodeTypeSpecification writes as a Boolean.
  EncodeTypeSpecification(os, r.TypeSpecification ? &*r.TypeSpecification : nullptr);
  closeElement(os, mark, 0xA2);
  writeBool(os, 0x80, r.MMSDeletable);
}

// ---------------------------------------------------------------------------------------------
// Type descriptions

namespace {

// Reads the element count, then the element type. `ok` turns false only when the nesting limit was
// passed; the caller then rejects the array as a whole.
TypeSpecification arrayFrom(core::ByteView c, int depth, DecodeContext& ctx, bool& ok) {
  TypeSpecification ts;
  ts.Type = DataType::Array;
  Reader in(c);
  Tag t;
  core::ByteView count;
  if (!in.readElement(t, count)) return ts;
  ts.ElementCount = static_cast<std::uint32_t>(signedInt(count));
  core::ByteView rest = in.rest();
  std::optional<TypeSpecification> elem;
  Reader er(rest);
  Tag et;
  std::int64_t len = 0;
  // The element type may sit inside an 0xA2 wrapper, as EncodeTypeSpecification writes it, or
  // follow the count directly. `er` is a second reader, so `rest` is still whole for the direct
  // form.
  if (er.readTag(et) && et.is(0xA2) && er.readLength(len)) {
    elem = decodeTypeSpecification(er.content(len), depth + 1, ctx);
  } else {
    elem = decodeTypeSpecification(rest, depth + 1, ctx);
  }
  if (!elem) {
    // An element type that is merely not understood is replaced by Boolean so the array stays
    // usable. Passing the nesting limit is not covered up this way. The flag lives in the shared
    // context and is not reset between types.
    if (ctx.tooDeep) {
      ok = false;
      return ts;
    }
    elem.emplace();
    elem->Type = DataType::Boolean;
  }
  ts.ElementType = std::move(*elem);
  return ts;
}

// Returns a structure even for broken input: reading stops at the first component that does not
// parse, and those collected before it are kept.
TypeSpecification structureFrom(core::ByteView c, int depth, DecodeContext& ctx) {
  TypeSpecification ts;
  ts.Type = DataType::Structure;
  Reader outer(c);
  Tag t;
  if (!outer.readTag(t)) return ts;
  core::ByteView list = c;
  // The component list may be wrapped in 0xA1 or start directly. In the direct form `list` is
  // still all of `c`, including the identifier just read.
  if (t.is(0xA1)) {
    std::int64_t len = 0;
    if (!outer.readLength(len)) return ts;
    list = outer.content(len);
  }
  Reader in(list);
  for (;;) {
    Tag ct;
    core::ByteView comp;
    if (!in.readTag(ct) || !ct.is(0x30)) break;
    std::int64_t len = 0;
    if (!in.readLength(len)) break;
    comp = in.content(len);
    Reader cr(comp);
    Tag first;
    std::int64_t flen = 0;
    // Reader state is copied so that an unnamed component can be rewound. The first element has to
    // be opened to learn whether it is a name, and without the rewind the type would lose its
    // identifier and length.
    const Reader before = cr;
    if (!cr.readTag(first) || !cr.readLength(flen)) break;
    std::string name;
    if (first.is(0x80)) {
      core::ByteView nc = cr.content(flen);
      if (flen > 0) name = text(nc);
    } else {
      cr = before;  // no name: the element is the type itself
    }
    core::ByteView rest = cr.rest();
    std::optional<TypeSpecification> type;
    Reader tr(rest);
    Tag tt;
    std::int64_t tlen = 0;
    if (tr.readTag(tt) && tt.is(0xA1) && tr.readLength(tlen)) {
      type = decodeTypeSpecification(tr.content(tlen), depth + 1, ctx);
    } else {
      type = decodeTypeSpecification(rest, depth + 1, ctx);
    }
    // A component whose type does not decode is left out and reading goes on with the next one.
    if (type) ts.Components.push_back(TypeComponent{std::move(name), std::move(*type)});
  }
  return ts;
}

}  // namespace

// Decodes the first element of `octets`. Arrays and structures call back here with depth + 1, so
// an array of arrays of Boolean uses depths 1, 2 and 3. High-form and unknown identifiers give no
// value.
std::optional<TypeSpecification> decodeTypeSpecification(core::ByteView octets, int depth, DecodeContext& ctx) {
  if (depth > kMaxNestingDepth) {
    ctx.tooDeep = true;
    return std::nullopt;
  }
  Reader in(octets);
  Tag t;
  core::ByteView c;
  if (!in.readElement(t, c)) return std::nullopt;
  if (t.high) return std::nullopt;
  TypeSpecification ts;
  switch (t.first) {
    case 0x83: ts.Type = DataType::Boolean; break;
    case 0x84:
      ts.Type = DataType::BitString;
      // Read as signed, so a negative size is kept; EncodeTypeSpecification writes it back with
      // its sign.
      ts.Size = static_cast<int>(signedInt(c));
      break;
    case 0x85:
    case 0x86:
      ts.Type = t.first == 0x85 ? DataType::Integer : DataType::Unsigned;
      // Taken as one unsigned octet: 0x80 means 128 here, while signedInt would make it -128.
      ts.Size = c.empty() ? 0 : c[0];
      break;
    case 0x87:
      ts.Type = DataType::FloatingPoint;
      // Short form with two raw octets, format width first and then exponent width. The 0xA7 form
      // below holds the same pair as two nested integers and is the one EncodeTypeSpecification
      // writes.
      if (c.size() >= 1) ts.FormatWidth = c[0];
      if (c.size() >= 2) ts.ExponentWidth = c[1];
      break;
    case 0xA7: {
      ts.Type = DataType::FloatingPoint;
      Reader inner(c);
      Tag e;
      core::ByteView ec;
      if (inner.readElement(e, ec)) {
        ts.FormatWidth = static_cast<int>(signedInt(ec));
        if (inner.readElement(e, ec)) ts.ExponentWidth = static_cast<int>(signedInt(ec));
      }
      break;
    }
    case 0x89:
      ts.Type = DataType::OctetString;
      ts.Size = static_cast<int>(signedInt(c));
      break;
    case 0x8A:
      ts.Type = DataType::VisibleString;
      ts.Size = static_cast<int>(signedInt(c));
      break;
    case 0x8C: ts.Type = DataType::BinaryTime; break;
    case 0x91: ts.Type = DataType::UtcTime; break;
    case 0xA1: {
      bool ok = true;
      ts = arrayFrom(c, depth, ctx, ok);
      if (!ok) return std::nullopt;
      break;
    }
    case 0xA2: ts = structureFrom(c, depth, ctx); break;
    default: return std::nullopt;
  }
  return ts;
}

}  // namespace detail

void EncodeTypeSpecification(asn1ber::ReverseByteArrayOutputStream& os, const TypeSpecification* t) {
  using detail::closeElement;
  using detail::writeInteger;
  // Stands in for a type that is absent, so an element or component without one still encodes as a
  // complete type, 83 00.
  if (t == nullptr) {
    os.Write(0x00), os.Write(0x83);
    return;
  }
  switch (t->Type) {
    // Size 0 counts as unset and is written as 32, giving 84 01 20. Negative sizes go out
    // unchanged.
    case DataType::BitString: writeInteger(os, 0x84, t->Size == 0 ? 32 : t->Size); return;
    case DataType::Integer:
    case DataType::Unsigned:
      // Content, length and identifier are written in that order, so an unset Integer size reads
      // 85 01 20 on the wire.
      os.Write(static_cast<std::uint8_t>(t->Size <= 0 ? 32 : t->Size));
      os.Write(0x01);
      os.Write(t->Type == DataType::Integer ? 0x85 : 0x86);
      return;
    case DataType::FloatingPoint: {
      std::size_t mark = os.size();
      // The exponent width goes first so that the format width precedes it on the wire. With both
      // unset the result is A7 06 02 01 20 02 01 08.
      writeInteger(os, 0x02, t->ExponentWidth <= 0 ? 8 : t->ExponentWidth);
      writeInteger(os, 0x02, t->FormatWidth <= 0 ? 32 : t->FormatWidth);
      closeElement(os, mark, 0xA7);
      return;
    }
    // Zero is written as 0 here, without the default of 32 that the bit and visible strings use.
    case DataType::OctetString: writeInteger(os, 0x89, t->Size < 0 ? 0 : t->Size); return;
    case DataType::VisibleString: writeInteger(os, 0x8A, t->Size == 0 ? 32 : t->Size); return;
    case DataType::BinaryTime: os.Write(0x00), os.Write(0x01), os.Write(0x8C); return;
    case DataType::UtcTime: os.Write(0x00), os.Write(0x91); return;
    case DataType::Array: {
      std::size_t mark = os.size();
      // Both marks hold the same position because the element type is the last part of the array.
      // `elem` closes around the type alone, `mark` around type and count. Three Booleans give A1
      // 07 81 01 03 A2 02 83 00.
      std::size_t elem = os.size();
      EncodeTypeSpecification(os, t->ElementType ? &*t->ElementType : nullptr);
      closeElement(os, elem, 0xA2);
      writeInteger(os, 0x81, static_cast<std::int64_t>(t->ElementCount));
      closeElement(os, mark, 0xA1);
      return;
    }
    case DataType::Structure: {
      std::size_t mark = os.size();
      // Components run in reverse to keep their order on the wire. Within one, the type is written
      // before the name so that the name comes first, where structureFrom looks for it. An empty
      // name is omitted.
      for (auto it = t->Components.rbegin(); it != t->Components.rend(); ++it) {
        std::size_t comp = os.size();
        std::size_t type = os.size();
        EncodeTypeSpecification(os, it->Type ? &*it->Type : nullptr);
        closeElement(os, type, 0xA1);
        if (!it->Name.empty()) detail::writeText(os, 0x80, it->Name);
        closeElement(os, comp, 0x30);
      }
      closeElement(os, mark, 0xA1);
      // Closing twice from the same mark nests the list: the second length also counts the 0xA1
      // header. One Boolean component named "q" gives A2 0B A1 09 30 07 80 01 71 A1 02 83 00.
      closeElement(os, mark, 0xA2);
      return;
    }
    // Boolean has no case of its own and is written here, as is a type without a case above.
    default: os.Write(0x00), os.Write(0x83); return;
  }
}

}  // namespace mms
