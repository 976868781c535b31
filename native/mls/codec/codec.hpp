// The one codec for every RFC 9420 structure: the TLS presentation language with the variable-length
// integers of RFC 9420 section 2.1.2 (minimal encoding required, prefix 0b11 refused).
//
// A structure is a plain value type that lists its fields once with MLS_FIELDS(a, b, c); the generic
// Codec<T> below encodes and decodes all of them:
//   unsigned integers and enums   fixed width, big-endian
//   std::array<uint8_t, N>        opaque[N]
//   std::vector<T> (and Bytes)    T v<V>: variable-length byte count, then the elements
//   ByteView                      opaque v<V> of bytes held elsewhere (encoding only)
//   std::optional<T>              optional<T>: presence octet 0/1, then the value
//   Boxed<T>                      optional<T> as well, the value held on the heap
//   Select<TagList<...>, A, B>    select on an enum written just before the body (one tag per alternative)
//   when(optional, predicate)     a field whose presence depends on fields read earlier (no marker)
//   select_body(select, tag)      a Select's body alone, its tag known from elsewhere
//   a nested field list           MLS_FIELD_GROUP(name, ...) embedded inline (signed content)
//
// Usage:
//   struct Lifetime { uint64_t not_before; uint64_t not_after; MLS_FIELDS(not_before, not_after) };
//   Result<Bytes> wire = mls::encode(lifetime);
//   Result<Lifetime> back = mls::decode<Lifetime>(wire.value());  // all bytes must be consumed
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"

namespace mls {

// Largest length a variable-length integer may carry (30 bits; 0b11 prefix is reserved).
inline constexpr std::uint64_t kMaxVarint = (1u << 30) - 1;

// Decoding refuses input whose decoded form would outgrow it: vector elements and boxed values, counted at
// their in-memory size, may take at most this many bytes per input byte (plus a floor for small inputs).
// A wire element can be one byte while its value in memory is hundreds.
inline constexpr std::size_t kDecodedBytesPerInputByte = 16;
inline constexpr std::size_t kDecodedBytesFloor = 64 << 10;

class Writer {
 public:
  Writer() = default;
  // Room for `expected_size` bytes up front: a large encoding then never copies what it wrote so far to a
  // grown buffer.
  explicit Writer(std::size_t expected_size) { bytes_.reserve(expected_size); }

  void write_uint(std::uint64_t value, int width);
  void write_varint(std::uint64_t value);
  void write_raw(ByteView bytes);
  void fail(std::string message);

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

  // Writes body(writer) preceded by its byte length as a variable-length integer. The body is written in
  // place after room for a one-octet length, which is widened once its length is known: nested vectors
  // are not copied level by level.
  template <class Body>
  void write_prefixed(Body&& body) {
    const std::size_t start = bytes_.size();
    bytes_.push_back(0);
    body(*this);
    if (failed()) return;
    put_length(start, bytes_.size() - start - 1);
  }
  // A byte string preceded by its length.
  void write_prefixed_raw(ByteView bytes);

 private:
  // Puts the variable-length integer `length` at `start`, where one octet was left for it.
  void put_length(std::size_t start, std::size_t length);

  Bytes bytes_;
  std::optional<Error> error_;
};

class Reader {
 public:
  explicit Reader(ByteView data)
      : data_(data),
        error_(&own_error_),
        own_budget_(kDecodedBytesFloor + data.size() * kDecodedBytesPerInputByte),
        budget_(&own_budget_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t read_uint(int width);
  std::uint64_t read_varint();
  ByteView read_raw(std::size_t size);
  // A reader over the next `size` bytes that reports its errors into this one and shares its budget.
  Reader read_sub(std::size_t size);
  void fail(std::string message);
  // Counts `size` bytes of decoded memory against the budget of the whole input; false (and failed) past it.
  bool charge(std::size_t size);

  bool failed() const { return error_->has_value(); }
  const Error& error() const { return **error_; }
  bool empty() const { return position_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - position_; }
  std::size_t position() const { return position_; }
  // The bytes read since `start` (a position of this reader).
  ByteView read_since(std::size_t start) const { return data_.subspan(start, position_ - start); }

 private:
  Reader(ByteView data, std::optional<Error>* error, std::size_t* budget)
      : data_(data), error_(error), budget_(budget) {}

  ByteView data_;
  std::size_t position_ = 0;
  std::optional<Error> own_error_;
  std::optional<Error>* error_;
  std::size_t own_budget_ = 0;
  std::size_t* budget_;
};

// An optional value kept on the heap: an absent one costs one pointer. Used where the wire lets an absent
// value take one byte but the value itself is large (the blank nodes of a ratchet tree), so that decoded
// memory stays within a small multiple of the input. Copies share the value: copying a ratchet tree copies
// pointers, and the epochs of a group hold the nodes they have in common once. Non-const access first gives
// the copy a value of its own when another copy shares it (copy on write), so no change shows in another
// copy; a reference from it is good until this Boxed is next copied. The value's encoding is kept beside it
// once made, for as long as the value stays unchanged: a large tree is encoded again (for every GroupInfo,
// Welcome and stored state) by copying the kept bytes of the nodes it did not change.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}                                   // NOLINT: converts like std::optional
  Boxed(T value) : shared_(new Shared{std::move(value)}) {}  // NOLINT: converts like std::optional
  Boxed(const Boxed& other) : shared_(other.shared_) { retain(); }
  Boxed(Boxed&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  Boxed& operator=(const Boxed& other) {
    if (shared_ != other.shared_) {
      release();
      shared_ = other.shared_;
      retain();
    }
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::exchange(other.shared_, nullptr);
    }
    return *this;
  }
  ~Boxed() { release(); }

  bool has_value() const { return shared_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return shared_->value; }
  T& operator*() { return own().value; }
  const T* operator->() const { return &shared_->value; }
  T* operator->() { return &own().value; }
  T& emplace() {
    release();
    shared_ = new Shared{T{}};
    return shared_->value;
  }
  void reset() {
    release();
    shared_ = nullptr;
  }
  // Whether the two hold the very same value (not merely equal ones).
  bool shares_with(const Boxed& other) const { return shared_ == other.shared_; }

  // The value's encoding kept by keep_encoding; null when none is kept (or no value held).
  const Bytes* kept_encoding() const {
    return shared_ != nullptr ? shared_->encoding.load(std::memory_order_acquire) : nullptr;
  }
  // Keeps `encoding` as the value's and returns the kept one: copies of this Boxed that share the value may
  // encode it on other threads at once, and the first kept stays.
  const Bytes& keep_encoding(Bytes encoding) const {
    auto* made = new Bytes(std::move(encoding));
    const Bytes* kept = nullptr;
    if (shared_->encoding.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *kept;
  }

  bool operator==(const Boxed& other) const {
    return has_value() == other.has_value() && (!has_value() || shared_ == other.shared_ || **this == *other);
  }

 private:
  struct Shared {
    T value;
    std::atomic<std::uint32_t> copies{1};
    std::atomic<const Bytes*> encoding{nullptr};
    ~Shared() { delete encoding.load(std::memory_order_relaxed); }
  };

  void retain() {
    if (shared_ != nullptr) shared_->copies.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (shared_ != nullptr && shared_->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  }
  // The value for changing: no longer shared, and its kept encoding dropped.
  Shared& own() {
    if (shared_->copies.load(std::memory_order_acquire) != 1) {
      auto* alone = new Shared{shared_->value};
      release();
      shared_ = alone;
    } else {
      delete shared_->encoding.exchange(nullptr, std::memory_order_relaxed);
    }
    return *shared_;
  }

  Shared* shared_ = nullptr;
};

// ---- field declaration ----------------------------------------------------------------------------------

// Holds lvalue fields by reference and helper wrappers (when) by value.
template <class... Fields>
auto field_list(Fields&&... fields) {
  return std::tuple<Fields...>(std::forward<Fields>(fields)...);
}

#define MLS_FIELDS(...) MLS_FIELD_GROUP(fields, __VA_ARGS__)

// A named run of fields that other field lists (or a signature's to-be-signed content) embed inline.
#define MLS_FIELD_GROUP(name, ...)                       \
  auto name() { return ::mls::field_list(__VA_ARGS__); } \
  auto name() const { return ::mls::field_list(__VA_ARGS__); }

template <class T>
concept HasFields = requires(T& value) {
  value.fields();
};

template <class Optional, class Predicate>
struct When {
  Optional& field;
  Predicate present;
};

// A field that is on the wire exactly when present() holds, judged from fields decoded before it.
template <class T, class Predicate>
auto when(std::optional<T>& field, Predicate present) {
  return When<std::optional<T>, Predicate>{field, present};
}
template <class T, class Predicate>
auto when(const std::optional<T>& field, Predicate present) {
  return When<const std::optional<T>, Predicate>{field, present};
}

template <auto... Tags>
struct TagList {};

// The name of a selector enum in decoding errors; specialised beside each enum.
template <class Enum>
inline constexpr const char* kSelectorName = "selector";

// A tagged union: the enum value of the alternative held, then that alternative.
template <class Tags, class... Alternatives>
struct Select;

template <auto... Tags, class... Alternatives>
struct Select<TagList<Tags...>, Alternatives...> : std::variant<Alternatives...> {
  static_assert(sizeof...(Tags) == sizeof...(Alternatives), "one tag per alternative");
  using Variant = std::variant<Alternatives...>;
  using Tag = std::common_type_t<decltype(Tags)...>;
  static constexpr std::array<Tag, sizeof...(Tags)> kTags{Tags...};

  using Variant::Variant;
  Select() = default;

  Tag tag() const { return kTags[this->index()]; }
  const Variant& variant() const { return *this; }
  Variant& variant() { return *this; }
  template <class T>
  bool holds() const {
    return std::holds_alternative<T>(variant());
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&variant());
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&variant());
  }
  bool operator==(const Select& other) const { return variant() == other.variant(); }
};

// ---- the generic codec ----------------------------------------------------------------------------------

template <class T>
struct Codec;

template <class T>
void encode_value(Writer& writer, const T& value) {
  Codec<std::remove_cvref_t<T>>::encode(writer, value);
}
template <class T>
void decode_value(Reader& reader, T& value) {
  Codec<std::remove_cvref_t<T>>::decode(reader, value);
}

template <class T>
requires(std::unsigned_integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  static void encode(Writer& writer, T value) { writer.write_uint(value, sizeof(T)); }
  static void decode(Reader& reader, T& value) { value = static_cast<T>(reader.read_uint(sizeof(T))); }
};

template <class T>
requires std::is_enum_v<T>
struct Codec<T> {
  using Underlying = std::underlying_type_t<T>;
  static void encode(Writer& writer, T value) { encode_value(writer, static_cast<Underlying>(value)); }
  static void decode(Reader& reader, T& value) {
    Underlying raw{};
    decode_value(reader, raw);
    value = static_cast<T>(raw);
  }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(Writer& writer, const std::array<std::uint8_t, N>& value) { writer.write_raw(value); }
  static void decode(Reader& reader, std::array<std::uint8_t, N>& value) {
    auto bytes = reader.read_raw(N);
    if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), value.begin());
  }
};

// Encoding only: a byte string held elsewhere, written as opaque v<V> without a copy of its own.
template <>
struct Codec<ByteView> {
  static void encode(Writer& writer, ByteView value) { writer.write_prefixed_raw(value); }
};

// Encoding only: elements held elsewhere (a run of a vector), written as a vector of them without a copy.
template <class T>
struct Codec<std::span<const T>> {
  static void encode(Writer& writer, std::span<const T> value) {
    writer.write_prefixed([&](Writer& inner) {
      for (const auto& element : value) {
        encode_value(inner, element);
        if (inner.failed()) return;
      }
    });
  }
};

template <class T, class Allocator>
struct Codec<std::vector<T, Allocator>> {
  static void encode(Writer& writer, const std::vector<T, Allocator>& value) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      writer.write_prefixed_raw(value);
    } else {
      Codec<std::span<const T>>::encode(writer, value);
    }
  }
  static void decode(Reader& reader, std::vector<T, Allocator>& value) {
    value.clear();
    auto size = reader.read_varint();
    if (reader.failed()) return;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      auto bytes = reader.read_raw(size);
      if (reader.charge(bytes.size())) value.assign(bytes.begin(), bytes.end());
    } else {
      Reader inner = reader.read_sub(size);
      while (!inner.failed() && !inner.empty()) {
        auto before = inner.remaining();
        if (!inner.charge(sizeof(T))) break;
        decode_value(inner, value.emplace_back());
        if (!inner.failed() && inner.remaining() == before) inner.fail("vector element of zero length");
      }
    }
  }
};

// optional<T> on the wire, std::optional or Boxed in memory.
template <class O>
inline constexpr bool kOnHeap = false;
template <class T>
inline constexpr bool kOnHeap<Boxed<T>> = true;

template <class T>
concept OptionalLike = requires(T& value) {
  value.has_value();
  value.reset();
  value.emplace();
};

template <OptionalLike O>
struct Codec<O> {
  static void encode(Writer& writer, const O& value) {
    writer.write_uint(value ? 1 : 0, 1);
    if (!value) return;
    if constexpr (kOnHeap<O>) {
      if (const Bytes* kept = value.kept_encoding()) return writer.write_raw(*kept);
      Writer alone;
      encode_value(alone, *value);
      if (alone.failed()) return writer.fail(alone.error().message);
      writer.write_raw(value.keep_encoding(alone.take()));
    } else {
      encode_value(writer, *value);
    }
  }
  static void decode(Reader& reader, O& value) {
    auto present = reader.read_uint(1);
    if (reader.failed()) return;
    if (present > 1) return reader.fail("optional presence octet is " + std::to_string(present));
    if (present == 0) {
      value.reset();
      return;
    }
    if constexpr (kOnHeap<O>) {
      if (!reader.charge(sizeof(*value))) return;
      // The bytes it came from are its encoding: a value decodes from one encoding only (minimal lengths,
      // presence and tags checked), so a tree read from a Welcome or from storage is written again by
      // copying them.
      const std::size_t start = reader.position();
      decode_value(reader, value.emplace());
      if (!reader.failed()) {
        const ByteView encoding = reader.read_since(start);
        value.keep_encoding(Bytes(encoding.begin(), encoding.end()));
      }
    } else {
      decode_value(reader, value.emplace());
    }
  }
};

template <class Optional, class Predicate>
struct Codec<When<Optional, Predicate>> {
  static void encode(Writer& writer, const When<Optional, Predicate>& when) {
    if (when.present() != when.field.has_value())
      return writer.fail(when.field ? "field present where its selector excludes it"
                                    : "field missing where its selector requires it");
    if (when.field) encode_value(writer, *when.field);
  }
  static void decode(Reader& reader, const When<Optional, Predicate>& when) {
    if (!when.present()) {
      when.field.reset();
      return;
    }
    decode_value(reader, when.field.emplace());
  }
};

template <auto... Tags, class... Alternatives>
struct Codec<Select<TagList<Tags...>, Alternatives...>> {
  using Type = Select<TagList<Tags...>, Alternatives...>;
  static void encode(Writer& writer, const Type& value) {
    encode_value(writer, value.tag());
    std::visit([&](const auto& alternative) { encode_value(writer, alternative); }, value.variant());
  }
  static void decode(Reader& reader, Type& value) {
    typename Type::Tag tag{};
    decode_value(reader, tag);
    decode_body(reader, value, tag);
  }
  static void decode_body(Reader& reader, Type& value, typename Type::Tag tag) {
    if (reader.failed()) return;
    if (!decode_matching<0>(reader, value, tag))
      reader.fail("unknown " + std::string(kSelectorName<typename Type::Tag>) + " value " +
                  std::to_string(
                      static_cast<std::uint64_t>(static_cast<std::underlying_type_t<decltype(tag)>>(tag))));
  }

 private:
  template <std::size_t I>
  static bool decode_matching(Reader& reader, Type& value, typename Type::Tag tag) {
    if constexpr (I == sizeof...(Alternatives)) {
      return false;
    } else {
      if (Type::kTags[I] != tag) return decode_matching<I + 1>(reader, value, tag);
      decode_value(reader, value.variant().template emplace<I>());
      return true;
    }
  }
};

// A field list: its fields one after the other, with no framing of its own.
template <class... Fields>
struct Codec<std::tuple<Fields...>> {
  static void encode(Writer& writer, const std::tuple<Fields...>& fields) {
    std::apply([&](const auto&... field) { ((writer.failed() ? void() : encode_value(writer, field)), ...); },
               fields);
  }
  static void decode(Reader& reader, const std::tuple<Fields...>& fields) {
    // The tuple holds references (and wrappers of references): decoding writes through them.
    auto& writable = const_cast<std::tuple<Fields...>&>(fields);
    std::apply([&](auto&... field) { ((reader.failed() ? void() : decode_value(reader, field)), ...); },
               writable);
  }
};

template <HasFields T>
struct Codec<T> {
  static void encode(Writer& writer, const T& value) { encode_value(writer, value.fields()); }
  static void decode(Reader& reader, T& value) {
    auto fields = value.fields();
    decode_value(reader, fields);
  }
};

// The body of a Select whose tag is not written before it but known from elsewhere (PrivateMessageContent
// takes its content type from the enclosing PrivateMessage).
template <class SelectType, class TagFunction>
struct SelectBody {
  SelectType& select;
  TagFunction tag;
};
template <class SelectType, class TagFunction>
auto select_body(SelectType& select, TagFunction tag) {
  return SelectBody<SelectType, TagFunction>{select, tag};
}

template <class SelectType, class TagFunction>
struct Codec<SelectBody<SelectType, TagFunction>> {
  using Select = std::remove_const_t<SelectType>;
  static void encode(Writer& writer, const SelectBody<SelectType, TagFunction>& body) {
    if (body.select.tag() != body.tag()) return writer.fail("content does not match its selector");
    std::visit([&](const auto& alternative) { encode_value(writer, alternative); }, body.select.variant());
  }
  static void decode(Reader& reader, const SelectBody<SelectType, TagFunction>& body) {
    Codec<Select>::decode_body(reader, body.select, body.tag());
  }
};

// ---- entry points ---------------------------------------------------------------------------------------

template <class T>
Result<Bytes> encode(const T& value, std::size_t expected_size = 0) {
  Writer writer(expected_size);
  encode_value(writer, value);
  if (writer.failed()) return writer.error();
  return writer.take();
}

// Decodes one T from `bytes`, which it must consume entirely.
template <class T>
Result<T> decode(ByteView bytes) {
  Reader reader(bytes);
  T value{};
  decode_value(reader, value);
  if (!reader.failed() && !reader.empty())
    reader.fail("trailing data: " + std::to_string(reader.remaining()) + " bytes after the structure");
  if (reader.failed()) return reader.error();
  return value;
}

}  // namespace mls
