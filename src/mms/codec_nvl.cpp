// Named variable lists: Define, GetAttributes and Delete.
#include "mms/codec_internal.h"

namespace mms::detail {

namespace {
// Joins a reference into a single string: domain "LD0" with item "ds1" gives "LD0/ds1", and an
// empty domain gives "ds1" with no slash.
std::string listName(const ObjectRef& r) { return r.Domain.empty() ? r.Item : r.Domain + "/" + r.Item; }

// Members as SEQUENCE { [0] objectName } entries inside a list element.
void encodeMembers(ReverseByteArrayOutputStream& os, const std::vector<ObjectRef>& members, std::uint8_t listTag) {
  // The stream grows towards the front, so what is written last is read first. A mark taken before
  // the content tells closeElement where the element it wraps begins.
  std::size_t mark = os.size();
  // Walking backwards keeps the given order in the output: for a, b the loop writes b, then a. An
  // empty vector still yields the list element, with nothing in it.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    std::size_t entry = os.size();
    EncodeObjectName(os, it->Domain, it->Item);
    // The inner wrapper must close first; with the shared mark the result reads 0x30 { 0xA0 { name
    // } }.
    closeElement(os, entry, 0xA0);
    closeElement(os, entry, 0x30);
  }
  closeElement(os, mark, listTag);
}
}  // namespace

void encodeDefineNamedVariableListRequest(ReverseByteArrayOutputStream& os, const DefineNamedVariableListRequest& r) {
  // Written before the name because it follows the name in the finished request, the order
  // decodeDefineNamedVariableListRequest expects.
  encodeMembers(os, r.ListOfVariable, 0xA0);
  ObjectRef name = ParseVariableListName(r.VariableListName);
  EncodeObjectName(os, name.Domain, name.Item);
}

void encodeGetNamedVariableListAttributesRequest(ReverseByteArrayOutputStream& os,
                                                 const GetNamedVariableListAttributesRequest& r) {
  ObjectRef name = ParseVariableListName(r.VariableListName);
  EncodeObjectName(os, name.Domain, name.Item);
}

void encodeDeleteNamedVariableListRequest(ReverseByteArrayOutputStream& os, const DeleteNamedVariableListRequest& r) {
  // Taken before the name so that 0xA1 wraps the name alone; the scope, written last, lands in
  // front of it.
  std::size_t mark = os.size();
  ObjectRef name = ParseVariableListName(r.VariableListName);
  EncodeObjectName(os, name.Domain, name.Item);
  closeElement(os, mark, 0xA1);
  writeInteger(os, 0x80, 0);  // scope of delete: specific
}

// Takes members in two shapes: under 0xA1 each name sits in an entry and a wrapper, under 0xA0 the
// names follow each other bare.
GetNamedVariableListAttributesResponse decodeGetNamedVariableListAttributesResponse(Reader& in) {
  GetNamedVariableListAttributesResponse resp;
  Tag t;
  while (in.readTag(t)) {
    std::int64_t len = 0;
    // An unreadable length counts as zero, which keeps what was decoded so far.
    if (!in.readLength(len)) len = 0;
    if (t.is(0x80)) {
      if (len >= 1) {
        core::ByteView c = in.content(len);
        resp.MMSDeletable = !c.empty() && c[0] != 0;
      }
    } else if (t.is(0xA1)) {
      Reader list(in.content(len));
      Tag et;
      core::ByteView entry;
      while (list.readTag(et)) {
        std::int64_t elen = 0;
        if (!list.readLength(elen)) elen = 0;
        entry = list.content(elen);
        Reader er(entry);
        Tag inner;
        core::ByteView ic;
        if (!er.readTag(inner)) continue;  // an entry with nothing in it is dropped
        std::int64_t ilen = 0;
        if (!er.readLength(ilen)) ilen = 0;
        ic = er.content(ilen);
        Reader nr(ic);
        Tag nt;
        core::ByteView nc;
        std::optional<ObjectRef> name;
        if (nr.readElement(nt, nc)) name = objectNameFrom(nt, nc);
        // A name that does not decode still takes its place as an empty reference, so later
        // members keep their positions.
        resp.ListOfVariable.push_back(name.value_or(ObjectRef{}));
      }
    } else if (t.is(0xA0)) {
      Reader list(in.content(len));
      while (!list.empty()) {
        Tag nt;
        core::ByteView nc;
        if (!list.readElement(nt, nc)) {
          // One empty reference stands for a remainder that cannot be split into elements, and the
          // list ends there.
          resp.ListOfVariable.push_back(ObjectRef{});
          break;
        }
        resp.ListOfVariable.push_back(objectNameFrom(nt, nc).value_or(ObjectRef{}));
      }
    } else if (len >= 1) {
      // Passes over an unknown element's content, which would otherwise be read as the next tag.
      in.content(len);
    }
  }
  return resp;
}

DefineNamedVariableListRequest decodeDefineNamedVariableListRequest(Reader& in) {
  DefineNamedVariableListRequest req;
  Tag t;
  core::ByteView c;
  if (!in.readElement(t, c)) return req;
  if (auto name = objectNameFrom(t, c)) req.VariableListName = listName(*name);
  std::int64_t len = 0;
  // Without a list right after the name, the request comes back with the name and no members.
  if (!in.readTag(t) || !in.readLength(len) || !t.is(0xA0)) return req;
  Reader list(in.content(len));
  Tag et;
  core::ByteView entry;
  while (list.readElement(et, entry)) {
    Reader er(entry);
    Tag inner;
    core::ByteView ic;
    // Entries of another shape are dropped here, not replaced by empty references as in the
    // response decoder.
    if (!er.readElement(inner, ic) || !inner.is(0xA0)) continue;
    Reader nr(ic);
    Tag nt;
    core::ByteView nc;
    if (!nr.readElement(nt, nc)) continue;
    if (auto name = objectNameFrom(nt, nc)) req.ListOfVariable.push_back(*name);
  }
  return req;
}

GetNamedVariableListAttributesRequest decodeGetNamedVariableListAttributesRequest(Reader& in) {
  GetNamedVariableListAttributesRequest req;
  Tag t;
  core::ByteView c;
  if (!in.readElement(t, c)) return req;
  if ((t.is(0x80) || t.is(0x82)) && !c.empty()) {
    req.VariableListName = text(c);
  } else if (t.is(0xA1)) {
    Reader inner(c);
    std::string parts[2];
    for (int i = 0; i < 2; ++i) {
      Tag e;
      core::ByteView ec;
      if (!inner.readElement(e, ec)) break;
      // An element of another type uses up its slot and leaves that part empty.
      if (e.is(0x1A) && !ec.empty()) parts[i] = text(ec);
    }
    req.VariableListName = parts[0].empty() ? parts[1] : parts[0] + "/" + parts[1];
  } else if (t.is(0xA0)) {
    Reader inner(c);
    Tag e;
    core::ByteView ec;
    if (inner.readElement(e, ec) && e.is(0x1A) && !ec.empty()) req.VariableListName = text(ec);
  }
  return req;
}

DeleteNamedVariableListRequest decodeDeleteNamedVariableListRequest(Reader& in) {
  DeleteNamedVariableListRequest req;
  Tag t;
  core::ByteView c;
  while (in.readElement(t, c)) {
    if (t.is(0x80)) {
      req.ScopeOfDelete = static_cast<int>(signedInt(c));
    } else if (t.is(0xA1)) {
      Reader names(c);
      Tag nt;
      core::ByteView nc;
      while (names.readElement(nt, nc)) {
        if (auto name = objectNameFrom(nt, nc)) req.ListOfVariableListName.push_back(*name);
      }
    } else if (t.is(0x82)) {
      req.DomainName = text(c);
    }
  }
  // The single name mirrors the first list entry only; further names are found in
  // ListOfVariableListName.
  if (!req.ListOfVariableListName.empty()) req.VariableListName = listName(req.ListOfVariableListName.front());
  return req;
}

void encodeGetNamedVariableListAttributesResponse(ReverseByteArrayOutputStream& os,
                                                  const GetNamedVariableListAttributesResponse& r) {
  // Members go first so that the deletable flag precedes them in the output.
  encodeMembers(os, r.ListOfVariable, 0xA1);
  writeBool(os, 0x80, r.MMSDeletable);
}

}  // namespace mms::detail
