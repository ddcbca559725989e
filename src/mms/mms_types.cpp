/*
 * Implements the storage behind MMS data values: a byte string with inline room, a structure whose
 * position keys may be implied, and a tagged value whose payload lives in a fixed inline buffer.
 * Copying, moving, swapping and destroying a DataValue go through withHeld, which turns the tag
 * held_ into a typed pointer, so the tag must match the object constructed in store_. StructMap
 * keeps keys_, when present, at the same length as values_. The rest builds common values and
 * renders values, kinds and PDUs as text.
 */
#include "mms/mms_types.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "core/strf.h"

namespace mms {

// ---------------------------------------------------------------------------------------------
// SmallBytes

SmallBytes::SmallBytes(SmallBytes&& o) noexcept {
  // heap_ and inline_ share storage, and cap_ alone tells which one is live. A heap buffer changes
  // owner and leaves the source an empty inline string; without zeroing o.cap_ both destructors
  // would free the buffer.
  if (o.cap_ != 0) {
    heap_ = o.heap_;
    cap_ = o.cap_;
    size_ = o.size_;
    o.cap_ = 0;
    o.size_ = 0;
  } else {
    // Inline contents cannot be handed over, so they are copied, and the source keeps its octets
    // and size.
    std::memcpy(inline_, o.inline_, o.size_);
    size_ = o.size_;
  }
}

SmallBytes& SmallBytes::operator=(SmallBytes&& o) noexcept {
  if (this == &o) return *this;
  if (cap_ != 0) delete[] heap_;
  // Return to inline mode first: the inline branch below does not touch cap_, and a stale one
  // would make data() read the copied octets as a pointer.
  cap_ = 0;
  if (o.cap_ != 0) {
    heap_ = o.heap_;
    cap_ = o.cap_;
    size_ = o.size_;
    o.cap_ = 0;
    o.size_ = 0;
  } else {
    std::memcpy(inline_, o.inline_, o.size_);
    size_ = o.size_;
  }
  return *this;
}

// Reached when the contents are already on the heap or n exceeds 16. The buffer is sized exactly
// to n and never shrinks: starting inline, 40 octets give cap_ 40, and 10 octets assigned later
// reuse that buffer.
void SmallBytes::assignSlow(const std::uint8_t* p, std::size_t n) {
  if (n > 0xFFFFFFFFu) throw std::length_error("SmallBytes: too long");
  std::uint32_t capacity = cap_ != 0 ? cap_ : kInline;
  if (n > capacity) {
    // The old buffer is freed only after the copy, so p may point into it, and a failed allocation
    // leaves the string as it was.
    auto* fresh = new std::uint8_t[n];
    if (n > 0) std::memcpy(fresh, p, n);
    if (cap_ != 0) delete[] heap_;
    heap_ = fresh;
    cap_ = static_cast<std::uint32_t>(n);
  } else if (n > 0) {
    // memmove, because p may overlap this string's own contents.
    std::memmove(data(), p, n);
  }
  size_ = static_cast<std::uint32_t>(n);
}

void SmallBytes::push_back(std::uint8_t b) {
  std::uint32_t capacity = cap_ != 0 ? cap_ : kInline;
  if (size_ == capacity) {
    // Doubling keeps repeated appends cheap: from 16 inline octets the capacity goes to 32, then
    // 64.
    std::uint32_t grown = capacity * 2;
    auto* fresh = new std::uint8_t[grown];
    // Copy before heap_ is written, as heap_ overlays the first octets of inline_.
    std::memcpy(fresh, data(), size_);
    if (cap_ != 0) delete[] heap_;
    heap_ = fresh;
    cap_ = grown;
  }
  data()[size_++] = b;
}

bool operator==(const SmallBytes& a, const SmallBytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

bool operator==(const SmallBytes& a, const core::Bytes& b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
}

// ---------------------------------------------------------------------------------------------
// StructMap

namespace {
// The position named by a canonical decimal key ("0", "17"; not "01" or "+1"), or -1.
std::ptrdiff_t positionOf(std::string_view key) {
  // At most 18 digits, so the largest accepted number, 999999999999999999, still fits in an int64.
  if (key.empty() || key.size() > 18 || (key.size() > 1 && key[0] == '0')) return -1;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  // from_chars stops at the first character it cannot use, so "1a" parses as 1 and is turned away
  // by the end check; "-5" parses whole and is turned away by its sign.
  if (ec != std::errc() || p != key.data() + key.size() || v < 0) return -1;
  return static_cast<std::ptrdiff_t>(v);
}
}  // namespace

StructMap::StructMap(std::initializer_list<std::pair<std::string, DataValue>> entries) {
  // Going through set means a repeated key overwrites the earlier value and keeps its place in the
  // order.
  for (const auto& e : entries) set(e.first, e.second);
}

void StructMap::clear() {
  values_.clear();
  // Dropping the keys returns the map to implied positions, so the next append needs no stored
  // text.
  keys_.reset();
}

std::size_t StructMap::indexOf(std::string_view key) const {
  if (!keys_) {
    std::ptrdiff_t p = positionOf(key);
    // With three values "2" gives index 2, while "3" and "name" both give size(), the mark for a
    // missing key.
    return p >= 0 && static_cast<std::size_t>(p) < values_.size() ? static_cast<std::size_t>(p) : values_.size();
  }
  for (std::size_t i = 0; i < keys_->size(); ++i) {
    if ((*keys_)[i] == key) return i;
  }
  return values_.size();
}

const DataValue* StructMap::get(std::string_view key) const {
  std::size_t i = indexOf(key);
  return i < values_.size() ? &values_[i] : nullptr;
}

DataValue* StructMap::get(std::string_view key) {
  std::size_t i = indexOf(key);
  return i < values_.size() ? &values_[i] : nullptr;
}

const DataValue& StructMap::at(std::string_view key) const {
  const DataValue* v = get(key);
  if (v == nullptr) throw std::out_of_range("StructMap::at: no such key");
  return *v;
}

DataValue& StructMap::at(std::string_view key) {
  DataValue* v = get(key);
  if (v == nullptr) throw std::out_of_range("StructMap::at: no such key");
  return *v;
}

void StructMap::makeExplicit() {
  if (keys_) return;
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  // Spells out the keys that were implied so far: three values get "0", "1", "2". Callers do this
  // before adding the new component, so both vectors stay aligned.
  for (std::size_t i = 0; i < values_.size(); ++i) keys.push_back(std::to_string(i));
  keys_ = std::move(keys);
}

// The reference points into values_, so a later insertion may reallocate the vector and leave it
// dangling.
DataValue& StructMap::operator[](std::string_view key) {
  if (DataValue* v = get(key)) return *v;
  return set(key, DataValue{});
}

DataValue& StructMap::set(std::string_view key, DataValue v) {
  if (DataValue* old = get(key)) {
    *old = std::move(v);
    return *old;
  }
  // The map stays positional only while keys arrive in order: with two values, "2" is appended
  // without stored text, but "5" or "name" makes every key explicit.
  if (!keys_ && positionOf(key) == static_cast<std::ptrdiff_t>(values_.size())) {
    return values_.emplace_back(std::move(v));
  }
  makeExplicit();
  keys_->emplace_back(key);
  return values_.emplace_back(std::move(v));
}

DataValue& StructMap::append(DataValue v) {
  // The key is taken before the value is added, so the size is the new component's index.
  if (keys_) keys_->push_back(std::to_string(values_.size()));
  return values_.emplace_back(std::move(v));
}

void StructMap::removeLast() {
  if (values_.empty()) return;
  values_.pop_back();
  if (keys_) keys_->pop_back();
}

std::string StructMap::keyAt(std::size_t i) const {
  // Here i must be below size(); the positional form simply formats the index it is given.
  if (keys_) return (*keys_)[i];
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  return std::string(buf, p);
}

bool operator==(const StructMap& a, const StructMap& b) {
  if (a.values_.size() != b.values_.size()) return false;
  for (std::size_t i = 0; i < a.values_.size(); ++i) {
    // Components are matched by key, so order does not matter, and implied keys equal stored ones
    // with the same text. With stored keys each lookup is a scan, making the cost quadratic.
    const DataValue* other = b.get(a.keyAt(i));
    if (other == nullptr || !(*other == a.values_[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Values, types and names

// Every field of a value is a view placed at the value's own address.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DataValue, BoolVal) == 0 && offsetof(DataValue, IntVal) == 0 &&
              offsetof(DataValue, UnsignedVal) == 0 && offsetof(DataValue, FloatVal) == 0 &&
              offsetof(DataValue, OctetStringVal) == 0 && offsetof(DataValue, VisibleStringVal) == 0 &&
              offsetof(DataValue, BitStringVal) == 0 && offsetof(DataValue, BinaryTimeVal) == 0 &&
              offsetof(DataValue, UtcTimeVal) == 0 && offsetof(DataValue, ArrayVal) == 0 &&
              offsetof(DataValue, StructVal) == 0 && offsetof(DataValue, StructFields) == 0);
#pragma GCC diagnostic pop
// Payloads are built by placement new in the 32 octets of store_, so a larger alternative would
// write past it. Extend this check when adding one.
static_assert(sizeof(SmallBytes) <= 32 && sizeof(std::string) <= 32 && sizeof(StructMap) <= 32 &&
              sizeof(std::vector<DataValue>) <= 32 && sizeof(Timestamp) <= 32 && sizeof(UtcTime) <= 32);

using detail::Held;

// Calls f with a pointer to the payload of `v` as its alternative's type (nothing for None).
template <typename Value, typename F>
void DataValue::withHeld(Value& v, Held h, F&& f) {
  // The alternative is passed separately from held_ because drop clears the tag first. heldAs does
  // not check the tag, so h must name what store_ really holds.
  switch (h) {
    case Held::None: return;
    case Held::Bool: f(v.template heldAs<bool, Held::Bool>()); return;
    case Held::Int: f(v.template heldAs<std::int64_t, Held::Int>()); return;
    case Held::Unsigned: f(v.template heldAs<std::uint64_t, Held::Unsigned>()); return;
    case Held::Float: f(v.template heldAs<double, Held::Float>()); return;
    case Held::Octets: f(v.template heldAs<SmallBytes, Held::Octets>()); return;
    case Held::Text: f(v.template heldAs<std::string, Held::Text>()); return;
    // Octets and Bits share the type SmallBytes, so the pointer type given to f does not tell them
    // apart; only held_ does.
    case Held::Bits: f(v.template heldAs<SmallBytes, Held::Bits>()); return;
    case Held::BinaryTime: f(v.template heldAs<Timestamp, Held::BinaryTime>()); return;
    case Held::Utc: f(v.template heldAs<UtcTime, Held::Utc>()); return;
    case Held::Array: f(v.template heldAs<std::vector<DataValue>, Held::Array>()); return;
    case Held::Struct: f(v.template heldAs<StructMap, Held::Struct>()); return;
    case Held::Fields: f(v.template heldAs<std::vector<NamedDataValue>, Held::Fields>()); return;
  }
}

void DataValue::drop() noexcept {
  Held h = held_;
  // The tag is cleared before the destructor runs, so the value already reads as empty while its
  // payload is torn down. On an empty value this does nothing.
  held_ = Held::None;
  withHeld(*this, h, [](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    p->~T();
  });
}

namespace {
// Everything of a value beside the alternative it holds.
void copyHeader(DataValue& to, const DataValue& from) {
  // held_ is left out on purpose: the callers set it, or already have it equal. QualityVal is
  // copied deeply.
  to.Type = from.Type;
  to.FloatFormatWidth = from.FloatFormatWidth;
  to.BitStringUnused = from.BitStringUnused;
  to.BitStringMaxSize = from.BitStringMaxSize;
  to.QualityVal = from.QualityVal;
}
}  // namespace

// Requires that no payload is held, as the placement new overwrites store_ without destroying
// anything.
void DataValue::copyFrom(const DataValue& o) {
  copyHeader(*this, o);
  withHeld(o, o.held_, [&](const auto* p) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    ::new (static_cast<void*>(&store_)) T(*p);
  });
  // Set last: if copying the payload throws, the tag still says None and no destructor runs on a
  // half-built object.
  held_ = o.held_;
}

// Like copyFrom, requires that this value holds no payload. The source keeps its Type and width
// fields, but its payload and quality are gone afterwards.
void DataValue::moveFrom(DataValue& o) noexcept {
  Type = o.Type;
  FloatFormatWidth = o.FloatFormatWidth;
  BitStringUnused = o.BitStringUnused;
  BitStringMaxSize = o.BitStringMaxSize;
  QualityVal = std::move(o.QualityVal);
  withHeld(o, o.held_, [&](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    ::new (static_cast<void*>(&store_)) T(std::move(*p));
  });
  // Read the tag before o.drop() resets it; drop then destroys the moved-from object.
  held_ = o.held_;
  o.drop();
}

DataValue::DataValue(const DataValue& o) { copyFrom(o); }
DataValue::DataValue(DataValue&& o) noexcept { moveFrom(o); }

DataValue& DataValue::operator=(const DataValue& o) {
  if (this == &o) return *this;
  if (held_ == o.held_ && held_ != Held::None && held_ != Held::Array && held_ != Held::Struct &&
      held_ != Held::Fields) {
    // Same scalar or byte alternative: assign in place, keeping this value's storage. (A
    // value with components may be assigned one of its own components, so it is copied first.)
    copyHeader(*this, o);
    // The tags are equal, so store_ already holds a live T and plain assignment is right;
    // placement new would leak what it owns.
    withHeld(o, o.held_, [&](const auto* p) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
      *std::launder(reinterpret_cast<T*>(&store_)) = *p;
    });
    return *this;
  }
  // True when the components of `v` hold no components of their own and none of them is
  // `other`: then neither value can be part of the other.
  auto flatApart = [](const DataValue& v, const DataValue* other) {
    auto leaf = [other](const DataValue& c) {
      return &c != other && c.held_ != Held::Array && c.held_ != Held::Struct && c.held_ != Held::Fields;
    };
    // An empty list counts as flat, as all_of is true for it; a scalar or an empty value takes the
    // default and goes through the copy below.
    switch (v.held_) {
      case Held::Array: {
        const auto& list = *v.heldAs<std::vector<DataValue>, Held::Array>();
        return std::all_of(list.begin(), list.end(), leaf);
      }
      case Held::Struct: {
        const auto& list = v.heldAs<StructMap, Held::Struct>()->values();
        return std::all_of(list.begin(), list.end(), leaf);
      }
      case Held::Fields: {
        const auto& list = *v.heldAs<std::vector<NamedDataValue>, Held::Fields>();
        return std::all_of(list.begin(), list.end(), [&](const NamedDataValue& f) { return leaf(f.Value); });
      }
      default: return false;
    }
  };
  if (held_ == o.held_ && flatApart(*this, &o) && flatApart(o, this)) {
    // Structures and lists of scalars of one kind (a stream of reports) are refilled element by
    // element, keeping their storage. Anything deeper is copied first, as one value may be part
    // of the other.
    copyHeader(*this, o);
    withHeld(o, o.held_, [&](const auto* p) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
      *std::launder(reinterpret_cast<T*>(&store_)) = *p;
    });
    return *this;
  }
  // The copy is complete before drop, since dropping may destroy o when it is a component of this
  // value. If the copy throws, this value is unchanged.
  DataValue copy(o);
  drop();
  moveFrom(copy);
  return *this;
}

DataValue& DataValue::operator=(DataValue&& o) noexcept {
  if (this == &o) return *this;
  // `o` may live inside this value's payload (a component moved up): take it out first.
  DataValue taken(std::move(o));
  drop();
  moveFrom(taken);
  return *this;
}

void DataValue::swapWith(DataValue& o) noexcept {
  if (this == &o) return;
  // Different kinds cannot be exchanged in place, so they go through three moves.
  if (held_ != o.held_) {
    DataValue t(std::move(o));
    o = std::move(*this);
    *this = std::move(t);
    return;
  }
  std::swap(Type, o.Type);
  std::swap(FloatFormatWidth, o.FloatFormatWidth);
  std::swap(BitStringUnused, o.BitStringUnused);
  std::swap(BitStringMaxSize, o.BitStringMaxSize);
  QualityVal.swap(o.QualityVal);
  withHeld(*this, held_, [&](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    using std::swap;
    // o holds the same T, as checked above. The unqualified call picks the swap of StructMap or of
    // the standard containers, which exchanges buffers, not components.
    swap(*p, *std::launder(reinterpret_cast<T*>(&o.store_)));
  });
}

// Fields of other kinds read as empty on both sides, so comparing them all is harmless. An absent
// integer differs from 0, yet a held empty string equals no payload when the Type is the same. A
// NaN makes a value unequal even to itself.
bool DataValue::operator==(const DataValue& o) const {
  return Type == o.Type && BoolVal == o.BoolVal && IntVal == o.IntVal && UnsignedVal == o.UnsignedVal &&
         FloatVal == o.FloatVal && FloatFormatWidth == o.FloatFormatWidth && OctetStringVal == o.OctetStringVal &&
         VisibleStringVal == o.VisibleStringVal && BitStringVal == o.BitStringVal &&
         BitStringUnused == o.BitStringUnused && BitStringMaxSize == o.BitStringMaxSize &&
         BinaryTimeVal == o.BinaryTimeVal && UtcTimeVal == o.UtcTimeVal && QualityVal == o.QualityVal && ArrayVal == o.ArrayVal &&
         StructVal == o.StructVal && StructFields == o.StructFields;
}

// Recurses through Components and ElementType, as Boxed compares the boxed types and not their
// pointers.
bool TypeSpecification::operator==(const TypeSpecification& o) const {
  return Type == o.Type && Size == o.Size && FormatWidth == o.FormatWidth && ExponentWidth == o.ExponentWidth &&
         Components == o.Components && ElementCount == o.ElementCount && ElementType == o.ElementType;
}

std::string String(DataType t) {
  switch (t) {
    case DataType::Boolean: return "Boolean";
    case DataType::BitString: return "BitString";
    case DataType::Integer: return "Integer";
    case DataType::Unsigned: return "Unsigned";
    case DataType::FloatingPoint: return "FloatingPoint";
    case DataType::OctetString: return "OctetString";
    case DataType::VisibleString: return "VisibleString";
    case DataType::BinaryTime: return "BinaryTime";
    case DataType::MmsString: return "MmsString";
    case DataType::UtcTime: return "UtcTime";
    case DataType::Array: return "Array";
    case DataType::Structure: return "Structure";
  }
  // Numbers without an enumerator end here; an unset type gives "Unknown(0)".
  return core::strf("Unknown(%d)", static_cast<int>(t));
}

std::string DataValue::String() const {
  // Goes by Type, not by the payload held: a value marked Integer that holds an unsigned number
  // prints "nil".
  switch (Type) {
    case DataType::Boolean: return BoolVal ? (*BoolVal ? "true" : "false") : "nil";
    case DataType::BitString: return core::hexString(BitStringVal.view());
    case DataType::Integer: return IntVal ? core::strf("%lld", static_cast<long long>(*IntVal)) : "nil";
    case DataType::Unsigned:
      return UnsignedVal ? core::strf("%llu", static_cast<unsigned long long>(*UnsignedVal)) : "nil";
    case DataType::FloatingPoint: return FloatVal ? core::strf("%f", *FloatVal) : "nil";
    case DataType::OctetString: return core::hexString(OctetStringVal.view());
    case DataType::VisibleString: return VisibleStringVal;
    case DataType::Array: return core::strf("Array{%zu elements}", ArrayVal.size());
    case DataType::Structure:
      // At most one form is held, so the other reads as size 0 and the sum of both cases is
      // covered by this choice.
      return core::strf("Struct{%zu fields}", StructVal.size() != 0 ? StructVal.size() : StructFields.size());
    // Qualified, because the member String hides the free function of that name. A BinaryTime
    // value prints as "<BinaryTime>".
    default: return "<" + mms::String(Type) + ">";
  }
}

std::string String(const DataValue* v) { return v == nullptr ? "nil" : v->String(); }

DataValue NewBooleanValue(bool v) {
  DataValue d;
  // Setting a field switches the payload but leaves Type alone, so builders set both.
  d.Type = DataType::Boolean;
  d.BoolVal = v;
  return d;
}

DataValue NewIntegerValue(std::int64_t v) {
  DataValue d;
  d.Type = DataType::Integer;
  d.IntVal = v;
  return d;
}

DataValue NewUnsignedValue(std::uint64_t v) {
  DataValue d;
  d.Type = DataType::Unsigned;
  d.UnsignedVal = v;
  return d;
}

DataValue NewFloat32Value(float v) {
  DataValue d;
  d.Type = DataType::FloatingPoint;
  // Widening is exact but keeps the float's rounding: 0.1f is held as about 0.100000001, which
  // does not equal the double 0.1.
  d.FloatVal = static_cast<double>(v);
  d.FloatFormatWidth = 32;
  return d;
}

DataValue NewVisibleStringValue(std::string v) {
  DataValue d;
  d.Type = DataType::VisibleString;
  d.VisibleStringVal = std::move(v);
  return d;
}

std::string ObjectRef::String() const { return Domain.empty() ? Item : Domain + "/" + Item; }

std::string TypeName(const MMSPDU& pdu) {
  // The numbers are positions in the MMSPDU variant, so reordering its alternatives means changing
  // these cases too. Index 0, the empty state, falls to the default.
  switch (pdu.index()) {
    case 1: return "mms.ConfirmedRequestPDU";
    case 2: return "mms.ConfirmedResponsePDU";
    case 3: return "mms.ConfirmedErrorPDU";
    case 4: return "mms.RejectPDU";
    case 5: return "mms.UnconfirmedPDU";
    case 6: return "mms.ConcludeRequestPDU";
    case 7: return "mms.ConcludeResponsePDU";
    case 8: return "mms.ConcludeErrorPDU";
    default: return "<nil>";
  }
}

}  // namespace mms
