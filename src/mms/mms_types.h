// The MMS vocabulary shared by every layer above the codec: data values and their types,
// object names, access results, the request and response records of the confirmed services
// we use, the information report and the PDU records.
//
// Records are plain data with public fields. Optional fields are std::optional (absent and
// present-with-zero differ), or Boxed<T> where the field is recursive or rarely set and should
// not make every record large.
//
// DataValue representation (reports carry thousands of values and are decoded on the receive
// thread, and the app caches many, so a value must cost about what it holds):
//   - a value holds one payload alternative in 32 inline octets: a scalar, a SmallBytes, a
//     std::string, a list or a keyed structure; a value is 56 octets whatever its kind;
//   - OctetStringVal and BitStringVal are SmallBytes: up to 16 octets are held inline (a flags
//     octet or a short octet string costs no allocation), longer contents go to the heap;
//   - VisibleStringVal is a std::string (short texts stay in its inline buffer);
//   - a list or a structure is one allocation for its components;
//   - QualityVal is Boxed (set only by the layers above, one pointer when absent);
//   - a Structure has two forms. The keyed form StructVal is a StructMap: the components in a
//     vector, in wire order, with their keys. Decoded structures use positional keys
//     "0", "1", ... which are not stored at all (lookup by key text parses the number), so a
//     decoded structure costs exactly one allocation for its components. Any other key turns
//     on explicit keys. The ordered form StructFields (name + value pairs) is what builders
//     use; when it is non-empty it alone is encoded. A value holds one form at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/short_copy.h"

namespace mms {

// ---------------------------------------------------------------------------------------------
// Helper containers.

// An optional value held behind a pointer: for recursive fields (a type's element type) and
// for fields that are rarely set. Copies are deep. The interface follows std::optional.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    p_ = std::make_unique<T>(v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  void reset() { p_.reset(); }
  void swap(Boxed& o) noexcept { p_.swap(o.p_); }
  template <typename... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_{};
};

// A byte string that keeps up to 16 octets inline. Converts to and from core::Bytes and views
// as a span; otherwise behaves like a small vector of octets.
class SmallBytes {
 public:
  static constexpr std::uint32_t kInline = 16;

  SmallBytes() = default;
  SmallBytes(const core::Bytes& b) { assign(b.data(), b.size()); }
  SmallBytes(core::ByteView b) { assign(b.data(), b.size()); }
  SmallBytes(std::initializer_list<std::uint8_t> il) { assign(il.begin(), il.size()); }
  SmallBytes(const SmallBytes& o) { assign(o.data(), o.size()); }
  SmallBytes(SmallBytes&& o) noexcept;
  SmallBytes& operator=(const SmallBytes& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& o) noexcept;
  SmallBytes& operator=(const core::Bytes& b) {
    assign(b.data(), b.size());
    return *this;
  }
  SmallBytes& operator=(std::initializer_list<std::uint8_t> il) {
    assign(il.begin(), il.size());
    return *this;
  }
  ~SmallBytes() {
    if (cap_ != 0) delete[] heap_;
  }

  void assign(const std::uint8_t* p, std::size_t n) {
    // Short contents into inline storage, the common case of a decoded value, without a call.
    if (cap_ == 0 && n <= kInline) {
      core::CopyShort(inline_, p, n);
      size_ = static_cast<std::uint32_t>(n);
      return;
    }
    assignSlow(p, n);
  }
  void push_back(std::uint8_t b);
  void clear() { size_ = 0; }

  const std::uint8_t* data() const { return cap_ != 0 ? heap_ : inline_; }
  std::uint8_t* data() { return cap_ != 0 ? heap_ : inline_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  core::ByteView view() const { return core::ByteView(data(), size_); }
  operator core::ByteView() const { return view(); }
  core::Bytes toBytes() const { return core::Bytes(begin(), end()); }

  friend bool operator==(const SmallBytes& a, const SmallBytes& b);
  friend bool operator==(const SmallBytes& a, const core::Bytes& b);

 private:
  void assignSlow(const std::uint8_t* p, std::size_t n);

  union {
    std::uint8_t* heap_;
    std::uint8_t inline_[kInline];
  };
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;  // 0: contents inline
};

// ---------------------------------------------------------------------------------------------
// Data kinds and values.

// The MMS data kinds we handle. The numbers are ours, not MMS tag numbers; 0 is unset.
enum class DataType : std::int32_t {
  Boolean = 1,
  BitString = 2,
  Integer = 3,
  Unsigned = 4,
  FloatingPoint = 5,
  OctetString = 7,
  VisibleString = 9,
  BinaryTime = 12,
  MmsString = 16,  // named only: no wire form
  UtcTime = 17,
  Array = 100,
  Structure = 101,
};

// "Boolean", "Integer", ...; any other value "Unknown(%d)".
std::string String(DataType t);

// A time of day from a BinaryTime value: whole seconds since midnight and the milliseconds
// within that second. Decoded values have TimeOfDay set (no date on the wire).
struct Timestamp {
  std::uint32_t Seconds = 0;
  std::uint32_t Fraction = 0;
  bool TimeOfDay = false;
  bool operator==(const Timestamp&) const = default;
};

// A UtcTime value: seconds since 1970-01-01 00:00 UTC, the fraction of that second in units of
// 2^-24 s (24 bits), and the time quality octet (leap seconds known, clock failure, clock not
// synchronised, accuracy bits) as sent.
struct UtcTime {
  std::uint32_t Seconds = 0;
  std::uint32_t Fraction = 0;
  std::uint8_t Quality = 0;
  bool operator==(const UtcTime&) const = default;
};

// A quality attached to a value by the ICCP interpretation; the codec never sets it.
struct Quality {
  std::string Validity{};  // "good", "questionable", "invalid"
  std::string Source{};    // "process", "substituted"
  std::uint32_t Detail = 0;
  bool operator==(const Quality&) const = default;
};

struct DataValue;
struct NamedDataValue;

// The keyed form of a Structure: components in insertion order (wire order for decoded
// values) with text keys. Positional keys ("0", "1", ... in order) are implied and not stored;
// inserting any other key stores keys explicitly. Iteration yields pairs (key text, value
// reference) by value, so write `for (const auto& [key, value] : v.StructVal)`.
class StructMap {
 public:
  // The special members are defined once DataValue is complete (below it).
  StructMap();
  StructMap(const StructMap&);
  StructMap(StructMap&&) noexcept;
  StructMap& operator=(const StructMap&);
  StructMap& operator=(StructMap&&) noexcept;
  ~StructMap();
  StructMap(std::initializer_list<std::pair<std::string, DataValue>> entries);

  std::size_t size() const;
  bool empty() const;
  void clear();

  // The value under `key`, or nullptr.
  const DataValue* get(std::string_view key) const;
  DataValue* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is missing.
  const DataValue& at(std::string_view key) const;
  DataValue& at(std::string_view key);
  // The value under `key`, appended as an unset value when missing.
  DataValue& operator[](std::string_view key);
  // Sets the value under `key` (appends when missing).
  DataValue& set(std::string_view key, DataValue v);
  // Appends a component under the next positional key (its index).
  DataValue& append(DataValue v);
  // Appends an unset component under the next positional key and returns it.
  DataValue& appendEmpty();
  void removeLast();

  // Components in insertion order, and the key of the i-th.
  const std::vector<DataValue>& values() const { return values_; }
  std::vector<DataValue>& values() { return values_; }
  std::string keyAt(std::size_t i) const;
  // True when the keys are the positions "0", "1", ... in order.
  bool positional() const { return !keys_.has_value(); }

  template <bool Const>
  class Iter {
   public:
    using V = std::conditional_t<Const, const DataValue, DataValue>;
    using M = std::conditional_t<Const, const StructMap, StructMap>;
    using value_type = std::pair<std::string, V&>;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(M* m, std::size_t i) : m_(m), i_(i) {}
    value_type operator*() const;
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    M* m_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  iterator begin() { return iterator(this, 0); }
  iterator end();
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const;

  friend bool operator==(const StructMap& a, const StructMap& b);
  // Exchanges the components' storage and the keys; no component is touched.
  friend void swap(StructMap& a, StructMap& b) noexcept {
    a.values_.swap(b.values_);
    a.keys_.swap(b.keys_);
  }

 private:
  std::size_t indexOf(std::string_view key) const;  // size() when missing
  void makeExplicit();

  std::vector<DataValue> values_;
  Boxed<std::vector<std::string>> keys_{};  // absent: positional keys
};

// The fields of a DataValue are empty views that share the value's address.
#if defined(_MSC_VER) && !defined(__clang__)
#define MMS_FIELD_VIEW [[msvc::no_unique_address]]
#else
#define MMS_FIELD_VIEW [[no_unique_address]]
#endif

namespace detail {

// Which alternative a DataValue's payload holds.
enum class Held : std::uint8_t {
  None,
  Bool,
  Int,
  Unsigned,
  Float,
  Octets,
  Text,
  Bits,
  BinaryTime,
  Utc,
  Array,
  Struct,
  Fields,
};

// The element type of a container alternative (what push_back takes).
template <typename T>
struct ElementOf {
  using type = typename T::value_type;
};
template <>
struct ElementOf<SmallBytes> {
  using type = std::uint8_t;
};
template <>
struct ElementOf<StructMap> {
  using type = DataValue;
};

template <typename T, Held K, typename V>
class ScalarField;
template <typename T, Held K, typename V>
class ObjectField;

// A scalar field of a DataValue (V), read and set like std::optional<T>. It holds nothing of
// its own: it is a view of the value it is a member of (every field sits at the value's own
// address).
template <typename T, Held K, typename V>
class ScalarField {
 public:
  ScalarField() = default;
  ScalarField(const ScalarField&) = delete;
  ScalarField& operator=(const ScalarField& o) {
    if (const T* p = o.get()) {
      *this = *p;
    } else {
      reset();
    }
    return *this;
  }
  ScalarField& operator=(const T& v) {
    owner().template hold<T, K>() = v;
    return *this;
  }
  ScalarField& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  ScalarField& operator=(const std::optional<T>& v) {
    if (v) {
      *this = *v;
    } else {
      reset();
    }
    return *this;
  }

  bool has_value() const { return get() != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *get(); }
  T& operator*() { return *owner().template held<T, K>(); }
  const T* operator->() const { return get(); }
  T* operator->() { return owner().template held<T, K>(); }
  const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return *get();
  }
  template <typename U>
  T value_or(U&& d) const {
    const T* p = get();
    return p != nullptr ? *p : static_cast<T>(std::forward<U>(d));
  }
  template <typename... A>
  T& emplace(A&&... a) {
    T& t = owner().template hold<T, K>();
    t = T(std::forward<A>(a)...);
    return t;
  }
  void reset() {
    if (has_value()) owner().ClearPayload();
  }
  operator std::optional<T>() const {
    const T* p = get();
    return p != nullptr ? std::optional<T>(*p) : std::nullopt;
  }

  friend bool operator==(const ScalarField& a, const ScalarField& b) {
    return std::optional<T>(a) == std::optional<T>(b);
  }
  friend bool operator==(const ScalarField& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const ScalarField& a, const std::optional<T>& b) { return std::optional<T>(a) == b; }
  template <typename U>
    requires(!std::is_same_v<U, ScalarField> && !std::is_same_v<U, std::nullopt_t> &&
             !std::is_same_v<U, std::optional<T>>)
  friend bool operator==(const ScalarField& a, const U& b) {
    const T* p = a.get();
    return p != nullptr && *p == b;
  }

 private:
  const T* get() const { return owner().template held<T, K>(); }
  const V& owner() const { return *reinterpret_cast<const V*>(this); }
  V& owner() { return *reinterpret_cast<V*>(this); }
};

// A container field of a DataValue (V): reads as the container T (empty when the value holds
// another kind), and changing it makes the value hold T. Like ScalarField it is a view of the
// value it is a member of.
template <typename T, Held K, typename V>
class ObjectField {
 public:
  using value_type = typename ElementOf<T>::type;

  ObjectField() = default;
  ObjectField(const ObjectField&) = delete;
  ObjectField& operator=(const ObjectField& o) {
    if (this != &o) ref() = o.cref();
    return *this;
  }
  ObjectField& operator=(T v) {
    ref() = std::move(v);
    return *this;
  }

  // The container as it reads (a shared empty one when the value holds another kind).
  const T& cref() const {
    const T* p = owner().template held<T, K>();
    return p != nullptr ? *p : none();
  }
  // The container to change: the value holds T from now on.
  T& ref() { return owner().template hold<T, K>(); }

  operator const T&() const { return cref(); }
  operator core::ByteView() const
    requires std::is_same_v<T, SmallBytes>
  {
    return cref().view();
  }
  operator std::string_view() const
    requires std::is_same_v<T, std::string>
  {
    return cref();
  }

  // Reading.
  std::size_t size() const { return cref().size(); }
  bool empty() const { return cref().empty(); }
  auto begin() const { return cref().begin(); }
  auto end() const { return cref().end(); }
  auto begin() { return live().begin(); }
  auto end() { return live().end(); }
  auto rbegin() const { return cref().rbegin(); }
  auto rend() const { return cref().rend(); }
  decltype(auto) data() const { return cref().data(); }
  decltype(auto) data() { return live().data(); }
  decltype(auto) front() const { return cref().front(); }
  decltype(auto) back() const { return cref().back(); }
  decltype(auto) back() { return live().back(); }
  template <typename I>
  decltype(auto) operator[](const I& i) const {
    return cref()[i];
  }
  template <typename I>
  decltype(auto) operator[](const I& i) {
    if constexpr (std::is_same_v<T, StructMap>) {
      return ref()[i];  // a missing key is added
    } else {
      return live()[i];
    }
  }
  template <typename I>
  decltype(auto) at(const I& i) const {
    return cref().at(i);
  }
  template <typename I>
  decltype(auto) at(const I& i) {
    return live().at(i);
  }
  // SmallBytes and StructMap.
  core::ByteView view() const { return cref().view(); }
  core::Bytes toBytes() const { return cref().toBytes(); }
  decltype(auto) get(std::string_view key) const { return cref().get(key); }
  decltype(auto) get(std::string_view key) { return live().get(key); }
  bool contains(std::string_view key) const { return cref().contains(key); }
  std::size_t count(std::string_view key) const { return cref().count(key); }
  std::string keyAt(std::size_t i) const { return cref().keyAt(i); }
  bool positional() const { return cref().positional(); }
  decltype(auto) values() const { return cref().values(); }

  // Changing.
  void clear() { live().clear(); }
  void push_back(const value_type& v) { ref().push_back(v); }
  void push_back(value_type&& v) { ref().push_back(std::move(v)); }
  template <typename... A>
  decltype(auto) emplace_back(A&&... a) {
    return ref().emplace_back(std::forward<A>(a)...);
  }
  template <typename... A>
  void resize(A&&... a) {
    ref().resize(std::forward<A>(a)...);
  }
  void reserve(std::size_t n) { ref().reserve(n); }
  template <typename... A>
  decltype(auto) assign(A&&... a) {
    return ref().assign(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) erase(A&&... a) {
    return live().erase(std::forward<A>(a)...);
  }
  void pop_back() { live().pop_back(); }
  decltype(auto) append(V v) { return ref().append(std::move(v)); }
  decltype(auto) appendEmpty() { return ref().appendEmpty(); }
  decltype(auto) set(std::string_view key, V v) { return ref().set(key, std::move(v)); }
  void removeLast() { live().removeLast(); }

  friend bool operator==(const ObjectField& a, const ObjectField& b) { return a.cref() == b.cref(); }
  template <typename U>
    requires(!std::is_same_v<U, ObjectField>)
  friend bool operator==(const ObjectField& a, const U& b) {
    return a.cref() == b;
  }

 private:
  static const T& none() {
    static const T empty{};
    return empty;
  }
  // The container held, or an empty scratch one to read or clear (nothing written to it
  // stays).
  T& live() {
    if (T* p = owner().template held<T, K>()) return *p;
    thread_local T scratch{};
    scratch.clear();
    return scratch;
  }
  const V& owner() const { return *reinterpret_cast<const V*>(this); }
  V& owner() { return *reinterpret_cast<V*>(this); }
};

}  // namespace detail

// An MMS data value: Type says which field is meaningful; the fields of other kinds read as
// their zero values (an empty optional, an empty string or list).
//
// A value holds one payload alternative at a time, so it costs what it holds: the scalars sit
// inline, and a list, a structure, a long text or a long octet string is one allocation of
// its own. The fields below are views of that payload with the interface of the type they
// name (std::optional<T> for the scalars, the container itself for the rest): reading a field
// of another kind gives its zero value, and setting a field (assigning it, or changing a
// container field in place) replaces what the value held before, so a value never holds two
// kinds at once. Fields are views into their value and cannot be copied out with `auto`;
// copy the value they read (`std::optional<double> f = v.FloatVal;`).
struct DataValue {
  DataType Type{};
  int FloatFormatWidth = 0;  // 32 or 64: width of the number on the wire
  int BitStringUnused = 0;   // unused bits in the last octet, 0..7
  bool BitStringMaxSize = false;

 private:
  detail::Held held_ = detail::Held::None;
  alignas(8) unsigned char store_[32];

 public:
  template <typename T, detail::Held K>
  using Scalar = detail::ScalarField<T, K, DataValue>;
  template <typename T, detail::Held K>
  using Object = detail::ObjectField<T, K, DataValue>;

  MMS_FIELD_VIEW Scalar<bool, detail::Held::Bool> BoolVal;
  MMS_FIELD_VIEW Scalar<std::int64_t, detail::Held::Int> IntVal;
  MMS_FIELD_VIEW Scalar<std::uint64_t, detail::Held::Unsigned> UnsignedVal;
  // Single-precision numbers are held widened.
  MMS_FIELD_VIEW Scalar<double, detail::Held::Float> FloatVal;
  MMS_FIELD_VIEW Object<SmallBytes, detail::Held::Octets> OctetStringVal;
  MMS_FIELD_VIEW Object<std::string, detail::Held::Text> VisibleStringVal;
  // First bit in the top bit of the first octet.
  MMS_FIELD_VIEW Object<SmallBytes, detail::Held::Bits> BitStringVal;
  MMS_FIELD_VIEW Scalar<Timestamp, detail::Held::BinaryTime> BinaryTimeVal;
  // Absent on a UtcTime of the wrong length.
  MMS_FIELD_VIEW Scalar<mms::UtcTime, detail::Held::Utc> UtcTimeVal;
  MMS_FIELD_VIEW Object<std::vector<DataValue>, detail::Held::Array> ArrayVal;
  // Structure, keyed form (decoded values).
  MMS_FIELD_VIEW Object<StructMap, detail::Held::Struct> StructVal;
  // Structure, ordered form (built values).
  MMS_FIELD_VIEW Object<std::vector<NamedDataValue>, detail::Held::Fields> StructFields;

  Boxed<Quality> QualityVal{};  // set by the layers above (on a value of any kind), never by the codec

  DataValue() noexcept {}
  DataValue(const DataValue& o);
  DataValue(DataValue&& o) noexcept;
  DataValue& operator=(const DataValue& o);
  DataValue& operator=(DataValue&& o) noexcept;
  ~DataValue() {
    if (held_ != detail::Held::None) drop();
  }

  // The text form ("true", "42", "1.500000", "Array{3 elements}", "Struct{2 fields}", ...).
  std::string String() const;
  bool operator==(const DataValue& o) const;

  // Drops the payload (every field then reads as its zero value); Type and the width and
  // bit-string fields are kept.
  void ClearPayload() { drop(); }

  // Exchanges two values, neither of which may be part of the other. Values of one kind
  // exchange their payloads in place (a list or a structure by its storage, without touching
  // the components), so a value can be handed on and the one taken back refilled later.
  friend void swap(DataValue& a, DataValue& b) noexcept { a.swapWith(b); }

 private:
  void swapWith(DataValue& o) noexcept;

  template <typename T, detail::Held K, typename V>
  friend class detail::ScalarField;
  template <typename T, detail::Held K, typename V>
  friend class detail::ObjectField;

  template <typename T, detail::Held K>
  const T* heldAs() const {
    return std::launder(reinterpret_cast<const T*>(&store_));
  }
  template <typename T, detail::Held K>
  T* heldAs() {
    return std::launder(reinterpret_cast<T*>(&store_));
  }
  template <typename T, detail::Held K>
  const T* held() const {
    return held_ == K ? std::launder(reinterpret_cast<const T*>(&store_)) : nullptr;
  }
  template <typename T, detail::Held K>
  T* held() {
    return held_ == K ? std::launder(reinterpret_cast<T*>(&store_)) : nullptr;
  }
  // The payload as alternative K, created empty (dropping what was held) when it holds
  // another.
  template <typename T, detail::Held K>
  T& hold() {
    if (held_ != K) {
      drop();
      ::new (static_cast<void*>(&store_)) T();
      held_ = K;
    }
    return *std::launder(reinterpret_cast<T*>(&store_));
  }
  template <typename Value, typename F>
  static void withHeld(Value& v, detail::Held h, F&& f);
  void drop() noexcept;
  void copyFrom(const DataValue& o);
  void moveFrom(DataValue& o) noexcept;

};

// One component of the ordered structure form.
struct NamedDataValue {
  std::string Name{};
  DataValue Value{};
  bool operator==(const NamedDataValue&) const = default;
};

inline StructMap::StructMap() = default;
inline StructMap::StructMap(const StructMap&) = default;
inline StructMap::StructMap(StructMap&&) noexcept = default;
inline StructMap& StructMap::operator=(const StructMap&) = default;
inline StructMap& StructMap::operator=(StructMap&&) noexcept = default;
inline StructMap::~StructMap() = default;

// The text form of a value, "nil" for a null pointer.
std::string String(const DataValue* v);

DataValue NewBooleanValue(bool v);
DataValue NewIntegerValue(std::int64_t v);
DataValue NewUnsignedValue(std::uint64_t v);
DataValue NewFloat32Value(float v);
DataValue NewVisibleStringValue(std::string v);

// ---------------------------------------------------------------------------------------------
// Type descriptions.

struct TypeSpecification;

// One component of a structure type. Defined before TypeSpecification so that a structure's
// component list holds a complete type.
struct TypeComponent {
  std::string Name{};  // may be empty
  Boxed<TypeSpecification> Type;
  bool operator==(const TypeComponent&) const = default;
};

// The type of a variable as GetVariableAccessAttributes describes it.
struct TypeSpecification {
  DataType Type{};
  int Size = 0;           // BitString/Integer/Unsigned: bits; OctetString/VisibleString: octets
  int FormatWidth = 0;    // FloatingPoint: total width in bits
  int ExponentWidth = 0;  // FloatingPoint: exponent width in bits
  std::vector<TypeComponent> Components{};  // Structure
  std::uint32_t ElementCount = 0;         // Array
  Boxed<TypeSpecification> ElementType = std::nullopt;  // Array
  bool operator==(const TypeSpecification& o) const;
};

// ---------------------------------------------------------------------------------------------
// Names and access results.

// An MMS object name. An empty Domain means VMD scope.
struct ObjectRef {
  std::string Domain{};
  std::string Item{};
  // "Domain/Item", or Item alone when Domain is empty.
  std::string String() const;
  bool operator==(const ObjectRef&) const = default;
};

struct DataAccessError {
  int ErrorClass = 0;  // the decoder leaves it 0
  int ErrorCode = 0;   // the MMS DataAccessError code
  bool operator==(const DataAccessError&) const = default;
};

// One result of a read or a report: a value or a failure. A decoded result whose value did
// not decode has neither. When encoding, Failure wins when both are set.
struct AccessResult {
  std::optional<DataValue> Success{};
  std::optional<DataAccessError> Failure{};
  bool operator==(const AccessResult&) const = default;
};

// One variable of a list of variables. Domain repeats Name.Domain and is the one the encoder
// writes, so builders set both. ComponentName is filled by the decoder from an alternate
// access when one is present and ignored by the encoder.
struct VariableSpec {
  ObjectRef Name{};
  std::string Domain{};
  std::string ComponentName{};
  bool operator==(const VariableSpec&) const = default;
};

// A list of variables, or (when VariableListName is present) a named variable list; the list
// is then ignored on encoding.
struct VariableAccessSpecification {
  std::vector<VariableSpec> ListOfVariable{};
  std::optional<ObjectRef> VariableListName{};
  bool operator==(const VariableAccessSpecification&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Service records.

struct ReadRequest {
  bool SpecificationWithResult = false;
  std::optional<mms::VariableAccessSpecification> VariableAccessSpecification{};
  bool operator==(const ReadRequest&) const = default;
};

struct ReadResponse {
  std::optional<mms::VariableAccessSpecification> VariableAccessSpecification{};
  std::vector<AccessResult> ListOfAccessResult{};
  bool operator==(const ReadResponse&) const = default;
};

struct WriteRequest {
  std::optional<mms::VariableAccessSpecification> VariableAccessSpecification{};
  std::vector<DataValue> ListOfData{};
  bool operator==(const WriteRequest&) const = default;
};

// One entry of a Write response: empty, the failure of that item, or a value (an unset
// DataValue is the success marker the decoder produces).
using WriteResult = std::variant<std::monostate, DataAccessError, DataValue>;

struct WriteResponse {
  std::vector<WriteResult> Results{};
  bool operator==(const WriteResponse&) const = default;
};

struct GetNameListRequest {
  int ObjectClass = 0;  // 0 named variables, 2 named variable lists, 9 domains
  int ObjectScope = 0;  // 0 VMD-specific, 1 domain-specific, 2 association-specific
  std::string DomainName{};
  std::string ContinueAfter{};  // empty: from the start
  bool operator==(const GetNameListRequest&) const = default;
};

// Identify: the request carries nothing; the answer names the server's implementation.
struct IdentifyRequest {
  bool operator==(const IdentifyRequest&) const = default;
};
struct IdentifyResponse {
  std::string VendorName{};
  std::string ModelName{};
  std::string Revision{};
  bool operator==(const IdentifyResponse&) const = default;
};

struct GetNameListResponse {
  std::vector<std::string> ListOfIdentifier{};
  bool MoreFollows = false;
  bool operator==(const GetNameListResponse&) const = default;
};

struct GetVariableAccessAttributesRequest {
  ObjectRef Name{};
  bool operator==(const GetVariableAccessAttributesRequest&) const = default;
};

struct GetVariableAccessAttributesResponse {
  bool MMSDeletable = false;
  std::optional<mms::TypeSpecification> TypeSpecification{};
  bool operator==(const GetVariableAccessAttributesResponse&) const = default;
};

struct DefineNamedVariableListRequest {
  std::string VariableListName{};  // "domain/name", or the bare name
  std::vector<ObjectRef> ListOfVariable{};
  bool operator==(const DefineNamedVariableListRequest&) const = default;
};

struct DefineNamedVariableListResponse {
  bool operator==(const DefineNamedVariableListResponse&) const = default;
};

struct GetNamedVariableListAttributesRequest {
  std::string VariableListName{};
  bool operator==(const GetNamedVariableListAttributesRequest&) const = default;
};

struct GetNamedVariableListAttributesResponse {
  bool MMSDeletable = false;
  std::vector<ObjectRef> ListOfVariable{};
  bool operator==(const GetNamedVariableListAttributesResponse&) const = default;
};

struct DeleteNamedVariableListRequest {
  std::string VariableListName{};
  std::vector<ObjectRef> ListOfVariableListName{};  // not written: the encoder deletes one list
  int ScopeOfDelete = 0;
  std::string DomainName{};
  bool operator==(const DeleteNamedVariableListRequest&) const = default;
};

struct DeleteNamedVariableListResponse {
  int NumberMatched = 0;
  int NumberDeleted = 0;
  bool operator==(const DeleteNamedVariableListResponse&) const = default;
};

struct InformationReport {
  std::optional<mms::VariableAccessSpecification> VariableAccessSpecification{};
  std::vector<AccessResult> ListOfAccessResult{};
  bool operator==(const InformationReport&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Service choices and PDUs. Exactly one service field is meant to be set; the encoder takes
// the first present one in declaration order.

struct ConfirmedServiceRequest {
  std::optional<ReadRequest> Read{};
  std::optional<WriteRequest> Write{};
  std::optional<GetNameListRequest> GetNameList{};
  std::optional<GetVariableAccessAttributesRequest> GetVariableAccessAttributes{};
  std::optional<DefineNamedVariableListRequest> DefineNamedVariableList{};
  std::optional<GetNamedVariableListAttributesRequest> GetNamedVariableListAttributes{};
  std::optional<DeleteNamedVariableListRequest> DeleteNamedVariableList{};
  std::optional<IdentifyRequest> Identify{};
  bool operator==(const ConfirmedServiceRequest&) const = default;
};

struct ConfirmedServiceResponse {
  std::optional<ReadResponse> Read{};
  std::optional<WriteResponse> Write{};
  std::optional<GetNameListResponse> GetNameList{};
  std::optional<GetVariableAccessAttributesResponse> GetVariableAccessAttributes{};
  std::optional<DefineNamedVariableListResponse> DefineNamedVariableList{};
  std::optional<GetNamedVariableListAttributesResponse> GetNamedVariableListAttributes{};
  std::optional<DeleteNamedVariableListResponse> DeleteNamedVariableList{};
  std::optional<IdentifyResponse> Identify{};
  bool operator==(const ConfirmedServiceResponse&) const = default;
};

struct UnconfirmedService {
  std::optional<mms::InformationReport> InformationReport{};
  bool operator==(const UnconfirmedService&) const = default;
};

struct ConfirmedRequestPDU {
  std::uint32_t InvokeID = 0;
  std::optional<ConfirmedServiceRequest> Service{};
  bool operator==(const ConfirmedRequestPDU&) const = default;
};

struct ConfirmedResponsePDU {
  std::uint32_t InvokeID = 0;
  std::optional<ConfirmedServiceResponse> Service{};
  bool operator==(const ConfirmedResponsePDU&) const = default;
};

struct ConfirmedErrorPDU {
  std::uint32_t InvokeID = 0;
  std::string Error{};  // "errorClass=%d errorCode=%d" when decoded with a service error
  int ErrorClass = 0;
  int ErrorCode = 0;
  bool operator==(const ConfirmedErrorPDU&) const = default;
};

struct RejectPDU {
  std::optional<std::uint32_t> OriginalInvokeID{};
  int RejectReason = 0;
  // Which kind of PDU was rejected: the reason's tag number (1 confirmed request, 5 pdu-error …).
  int RejectType = 5;
  bool operator==(const RejectPDU&) const = default;
};

struct UnconfirmedPDU {
  std::optional<UnconfirmedService> Service{};
  bool operator==(const UnconfirmedPDU&) const = default;
};

// The end of the MMS environment: conclude-RequestPDU [11] and conclude-ResponsePDU [12], both
// NULL, and conclude-ErrorPDU [13], a service error (class 9, conclude: 0 other,
// 1 further-communication-required). They carry no invoke id: one conclude at a time.
struct ConcludeRequestPDU {
  bool operator==(const ConcludeRequestPDU&) const = default;
};
struct ConcludeResponsePDU {
  bool operator==(const ConcludeResponsePDU&) const = default;
};
struct ConcludeErrorPDU {
  int ErrorClass = 9;
  int ErrorCode = 0;
  bool operator==(const ConcludeErrorPDU&) const = default;
};

// One MMS PDU: exactly one of the eight records, or nothing (std::monostate, which the encoder
// refuses).
using MMSPDU = std::variant<std::monostate, ConfirmedRequestPDU, ConfirmedResponsePDU, ConfirmedErrorPDU,
                            RejectPDU, UnconfirmedPDU, ConcludeRequestPDU, ConcludeResponsePDU, ConcludeErrorPDU>;

// The record's type name for messages ("mms.ConfirmedRequestPDU"; "<nil>" for nothing).
std::string TypeName(const MMSPDU& pdu);

// ---------------------------------------------------------------------------------------------
// StructMap members that need DataValue complete.

inline std::size_t StructMap::size() const { return values_.size(); }
inline bool StructMap::empty() const { return values_.empty(); }
inline StructMap::iterator StructMap::end() { return iterator(this, values_.size()); }
inline StructMap::const_iterator StructMap::end() const { return const_iterator(this, values_.size()); }
inline DataValue& StructMap::appendEmpty() {
  if (keys_) keys_->push_back(std::to_string(values_.size()));
  return values_.emplace_back();
}
template <bool Const>
typename StructMap::Iter<Const>::value_type StructMap::Iter<Const>::operator*() const {
  return value_type(m_->keyAt(i_), m_->values_[i_]);
}

}  // namespace mms
