// The protobuf wire writer against byte strings worked out by hand from the format's rules
// (and the format's own documented examples: field 1 = 150 is 08 96 01, field 2 = "testing" is
// 12 07 74 65 73 74 69 6e 67).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "platform/protobuf/writer.h"

namespace {

using platform::protobuf::Writer;

// Each row makes a fresh writer emit one or more fields, then compares the taken bytes, printed as
// lowercase hex pairs with single spaces, against an expected string. Nested messages are opened
// with begin and closed with end, and the calls must balance before take. Two further tests cover
// a nested body whose length needs two bytes and the error raised when nesting is unbalanced.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up positive; as a negative char they would
  // index before the digits array.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ProtobufWriterTest, EachFieldFormGivesItsKnownBytes) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
    const char* bytes;
  };
  // A tag is the field number shifted left by three, plus the wire type. Field 16 as fixed32 gives
  // 16 * 8 + 5 = 133, past the 127 that fits in one varint byte, hence 85 01.
  const Case cases[] = {
      {"varint of one byte", [](Writer& w) { w.varint(1, 1); }, "08 01"},
      {"varint 150", [](Writer& w) { w.varint(1, 150); }, "08 96 01"},
      {"varint zero is written when asked", [](Writer& w) { w.varint(3, 0); }, "18 00"},
      {"largest uint64", [](Writer& w) { w.varint(1, std::numeric_limits<uint64_t>::max()); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"negative int64 takes ten bytes", [](Writer& w) { w.int64(3, -1); },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"bool", [](Writer& w) { w.boolean(2, true); }, "10 01"},
      {"field 16 needs a two-byte tag", [](Writer& w) { w.fixed32(16, 1); }, "85 01 01 00 00 00"},
      {"fixed64 little-endian", [](Writer& w) { w.fixed64(7, 0x0102030405060708ULL); },
       "39 08 07 06 05 04 03 02 01"},
      {"double 1.5", [](Writer& w) { w.float64(4, 1.5); }, "21 00 00 00 00 00 00 f8 3f"},
      {"string", [](Writer& w) { w.bytes(2, "testing"); }, "12 07 74 65 73 74 69 6e 67"},
      {"empty bytes", [](Writer& w) { w.bytes(1, ""); }, "0a 00"},
      {"bytes holding zeros", [](Writer& w) { w.bytes(2, std::string("\0\xff", 2)); },
       "12 02 00 ff"},
      {"empty nested message",
       [](Writer& w) {
         w.begin(1);
         w.end();
       },
       "0a 00"},
      {"nested twice, fields after",
       [](Writer& w) {
         w.begin(1);
         w.begin(2);
         // This field is 3 bytes (08 96 01), so field 2 takes 5 with its tag and length. With the
         // 3 bytes of field 3 the outer length is 8.
         w.varint(1, 150);
         w.end();
         w.bytes(3, "a");
         w.end();
         w.varint(2, 1);
       },
       "0a 08 12 03 08 96 01 1a 01 61 10 01"},
      {"field number past one tag byte", [](Writer& w) { w.varint(1000, 1); }, "c0 3e 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Writer w;
    c.write(w);
    EXPECT_EQ(hex(w.take()), c.bytes);
  }
}

TEST(ProtobufWriterTest, NestedBodyOf128BytesTakesATwoByteLength) {
  Writer w;
  w.begin(1);
  w.bytes(1, std::string(125, 'x'));  // 1 tag + 1 length + 125 = 127 bytes
  w.varint(2, 1);                     // 2 more: 129 in all
  w.end();
  const std::string out = w.take();
  // Stops the test on a wrong size, so the substr calls below work on the expected layout.
  ASSERT_EQ(out.size(), 1 + 2 + 129u);
  // 129 is 1 in its low seven bits with the continuation bit set (81), then 129 >> 7 = 1 (01).
  EXPECT_EQ(hex(out.substr(0, 3)), "0a 81 01");
  EXPECT_EQ(hex(out.substr(out.size() - 2)), "10 01");
}

TEST(ProtobufWriterTest, UnbalancedNestingIsAProgrammingError) {
  Writer open;
  open.begin(1);
  // The message begun above is still open, so its length is not settled and take throws.
  EXPECT_THROW(open.take(), std::logic_error);
  Writer closed;
  EXPECT_THROW(closed.end(), std::logic_error);
}

}  // namespace
