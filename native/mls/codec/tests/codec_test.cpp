#include "mls/codec/codec.hpp"

#include <gtest/gtest.h>

#include "mls/codec/tests/hex.hpp"

namespace mls {
namespace {

struct Point {
  std::uint16_t x = 0;
  std::uint8_t y = 0;
  MLS_FIELDS(x, y)
  bool operator==(const Point&) const = default;
};

enum class Kind : std::uint8_t { point = 1, blob = 2, nothing = 3 };
struct Nothing {
  MLS_FIELDS()
  bool operator==(const Nothing&) const = default;
};
using Shape = Select<TagList<Kind::point, Kind::blob, Kind::nothing>, Point, Bytes, Nothing>;

struct Framed {
  Kind kind = Kind::point;
  std::optional<Bytes> extra;
  std::optional<std::uint32_t> tag;
  MLS_FIELDS(kind, extra, when(tag, [this] { return kind == Kind::blob; }))
  bool operator==(const Framed&) const = default;
};

TEST(Varint, EncodesMinimallyAndRoundTrips) {
  struct Case {
    std::uint64_t value;
    const char* wire;
  };
  for (auto [value, wire] : {Case{0, "00"}, Case{37, "25"}, Case{63, "3f"}, Case{64, "4040"},
                             Case{15293, "7bbd"}, Case{16383, "7fff"}, Case{16384, "80004000"},
                             Case{494878333, "9d7f3e7d"}, Case{kMaxVarint, "bfffffff"}}) {
    Writer writer;
    writer.write_varint(value);
    EXPECT_EQ(to_hex(writer.bytes()), wire) << value;
    auto bytes = hex(wire);
    Reader reader(bytes);
    EXPECT_EQ(reader.read_varint(), value) << wire;
    EXPECT_FALSE(reader.failed()) << wire;
  }
}

TEST(Varint, RefusesNonMinimalReservedAndOversized) {
  struct Case {
    const char* wire;
    const char* error;
  };
  for (auto [wire, error] : {Case{"4025", "non-minimal variable-length integer"},
                             Case{"80000025", "non-minimal variable-length integer"},
                             Case{"80003fff", "non-minimal variable-length integer"},
                             Case{"c000000000000000", "invalid variable-length integer prefix 0b11"},
                             Case{"40", "truncated: 2 bytes expected, 1 left"},
                             Case{"", "truncated: variable-length integer expected, no bytes left"}}) {
    auto bytes = hex(wire);
    Reader reader(bytes);
    reader.read_varint();
    ASSERT_TRUE(reader.failed()) << wire;
    EXPECT_EQ(reader.error().message, error) << wire;
  }
  Writer writer;
  writer.write_varint(kMaxVarint + 1);
  EXPECT_TRUE(writer.failed());
}

TEST(Codec, StructsVectorsAndOptionalsRoundTrip) {
  std::vector<Point> points{{1, 2}, {0x0304, 5}};
  auto wire = encode(points).value();
  EXPECT_EQ(to_hex(wire), "06000102030405");
  EXPECT_EQ(decode<std::vector<Point>>(wire).value(), points);

  std::optional<Bytes> some = hex("abcd");
  EXPECT_EQ(to_hex(encode(some).value()), "0102abcd");
  EXPECT_EQ(to_hex(encode(std::optional<Bytes>{}).value()), "00");
  EXPECT_EQ(decode<std::optional<Bytes>>(hex("0102abcd")).value(), some);
  EXPECT_EQ(decode<std::optional<Bytes>>(hex("02")).error().message, "optional presence octet is 2");

  std::array<std::uint8_t, 3> fixed{7, 8, 9};
  EXPECT_EQ(to_hex(encode(fixed).value()), "070809");
}

// Lengths are written in front of a body already written, widened as the body requires: nested vectors
// whose lengths cross each width, inside an outer vector whose own length does too.
TEST(Codec, NestedLengthsTakeTheirMinimalWidth) {
  for (std::size_t inner : {std::size_t{62}, std::size_t{63}, std::size_t{16382}, std::size_t{16383}}) {
    SCOPED_TRACE(inner);
    const std::vector<std::vector<Point>> nested{std::vector<Point>(inner / 3, Point{0x0102, 3}),
                                                 std::vector<Point>(inner / 3 + 1, Point{4, 5})};
    const Bytes wire = encode(nested).value();
    Reader reader(wire);
    const std::uint64_t outer = reader.read_varint();
    EXPECT_EQ(outer, wire.size() - (outer < 64 ? 1 : outer < 16384 ? 2 : 4));
    EXPECT_EQ(decode<std::vector<std::vector<Point>>>(wire).value(), nested);
    const Bytes bytes(inner, 0x5a);
    EXPECT_EQ(encode(std::vector<Bytes>{bytes, bytes}).value(),
              [&] {
                Writer writer;
                const Bytes one = encode(bytes).value();
                writer.write_varint(2 * one.size());
                writer.write_raw(one);
                writer.write_raw(one);
                return writer.take();
              }());
  }
}

// A boxed value's encoding is kept once made: every change after it, to a copy that shared the value or to
// the value held alone, shows in the next encoding, and a copy that did not change keeps its own.
TEST(Codec, BoxedValuesEncodeAsTheyAreNow) {
  std::vector<Boxed<Point>> boxes{Point{1, 2}, std::nullopt};
  EXPECT_EQ(to_hex(encode(boxes).value()), "050100010200");
  std::vector<Boxed<Point>> copy = boxes;
  copy[0]->x = 0x0304;  // shared: the copy takes a value of its own
  EXPECT_EQ(to_hex(encode(copy).value()), "050103040200");
  EXPECT_EQ(to_hex(encode(boxes).value()), "050100010200");
  boxes[0]->y = 9;  // held alone: changed in place
  EXPECT_EQ(to_hex(encode(boxes).value()), "050100010900");
  (*copy[0]).y = 7;
  copy[1] = Point{5, 6};
  EXPECT_EQ(to_hex(encode(copy).value()), "080103040701000506");
  EXPECT_EQ(decode<std::vector<Boxed<Point>>>(encode(copy).value()).value(), copy);
  // A decoded value keeps the bytes it came from as its encoding, until it changes.
  auto decoded = decode<std::vector<Boxed<Point>>>(hex("080103040701000506")).value();
  ASSERT_NE(decoded[1].kept_encoding(), nullptr);
  EXPECT_EQ(to_hex(*decoded[1].kept_encoding()), "000506");
  decoded[1]->y = 8;
  EXPECT_EQ(to_hex(encode(decoded).value()), "080103040701000508");
}

TEST(Codec, DecodingRefusesTrailingAndTruncatedData) {
  EXPECT_EQ(decode<Point>(hex("00010203")).error().message, "trailing data: 1 bytes after the structure");
  EXPECT_EQ(decode<Point>(hex("0001")).error().message, "truncated: 1 bytes expected, 0 left");
  // A vector whose length runs past the end, and one whose last element is cut short by its length.
  EXPECT_FALSE(decode<std::vector<Point>>(hex("06000102")).ok());
  EXPECT_EQ(decode<std::vector<Point>>(hex("04000102030405")).error().message,
            "truncated: 2 bytes expected, 1 left");
  EXPECT_EQ(decode<Bytes>(hex("4003616263")).error().message, "non-minimal variable-length integer");
}

TEST(Codec, SelectWritesTheTagOfTheHeldAlternative) {
  Shape shape = Point{0x0102, 3};
  EXPECT_EQ(to_hex(encode(shape).value()), "01010203");
  shape = hex("beef");
  EXPECT_EQ(to_hex(encode(shape).value()), "0202beef");
  EXPECT_EQ(decode<Shape>(hex("0202beef")).value(), shape);
  EXPECT_TRUE(decode<Shape>(hex("03")).value().holds<Nothing>());
  EXPECT_EQ(decode<Shape>(hex("09")).error().message, "unknown selector value 9");
  // An alternative of zero length can not repeat forever inside a vector.
  EXPECT_EQ(decode<std::vector<Nothing>>(hex("0100")).error().message, "vector element of zero length");
}

TEST(Codec, ConditionalFieldFollowsTheEarlierSelector) {
  Framed blob{Kind::blob, std::nullopt, 0x0a0b0c0d};
  EXPECT_EQ(to_hex(encode(blob).value()), "02000a0b0c0d");
  EXPECT_EQ(decode<Framed>(hex("02000a0b0c0d")).value(), blob);
  Framed point{Kind::point, hex("ff"), std::nullopt};
  EXPECT_EQ(decode<Framed>(hex("010101ff")).value(), point);
  EXPECT_EQ(decode<Framed>(hex("010101ff0a0b0c0d")).error().message,
            "trailing data: 4 bytes after the structure");
  point.tag = 1;
  EXPECT_EQ(encode(point).error().message, "field present where its selector excludes it");
  blob.tag.reset();
  EXPECT_EQ(encode(blob).error().message, "field missing where its selector requires it");
}

}  // namespace
}  // namespace mls
