// The pure pieces of the /tempo family: the raw bytes OTLP carries for a stored id.
#include <gtest/gtest.h>

#include <string>

#include "tempo/otlp.h"

namespace {

TEST(TempoOtlpTest, IdBytesLeftPadsHexAndKeepsOtherTextWithinTheWidth) {
  struct Case {
    const char* stored;
    size_t width;
    std::string bytes;
  };
  const Case cases[] = {
      {"00f067aa0ba902b7", 8, std::string("\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 8)},
      {"ABC", 8, std::string("\0\0\0\0\0\0\x0a\xbc", 8)},  // odd count, upper case
      {"a1b2c3d4e5f60718", 16, std::string(8, '\0') + "\xa1\xb2\xc3\xd4\xe5\xf6\x07\x18"},
      {"", 8, std::string(8, '\0')},
      // Not hex, or longer than the width holds: its last bytes of text.
      {"t1", 8, std::string(6, '\0') + "t1"},
      {"0123456789abcdef01", 8, "abcdef01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(tempo::otlp::IdBytes(c.stored, c.width), c.bytes);
  }
}

}  // namespace
