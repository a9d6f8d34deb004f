// A protobuf wire-format writer, enough to encode messages by hand from their field numbers:
// varints, 64- and 32-bit fixed fields, doubles, length-delimited texts and bytes, and nested
// messages. It writes what it is told, field by field: leaving out proto3 default values is the
// caller's choice, since some replies must carry an empty message all the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::protobuf {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

class Writer {
 public:
  // A varint field: uint32/uint64/bool/enum values as they are, int32/int64 as their two's
  // complement in 64 bits (a negative one takes ten bytes, as the format says).
  void varint(uint32_t field, uint64_t value);
  void int64(uint32_t field, int64_t value) { varint(field, static_cast<uint64_t>(value)); }
  void boolean(uint32_t field, bool value) { varint(field, value ? 1 : 0); }
  void fixed64(uint32_t field, uint64_t value);
  void fixed32(uint32_t field, uint32_t value);
  void float64(uint32_t field, double value);
  // A string or bytes field.
  void bytes(uint32_t field, std::string_view value);

  // A nested message: what is written between begin and end becomes its body. Nesting is
  // bounded only by memory; each level's end moves the bytes written inside it once.
  void begin(uint32_t field);
  void end();

  const std::string& str() const { return out_; }
  // The message; every begin must have had its end.
  std::string take();

 private:
  void tag(uint32_t field, WireType type);
  void rawVarint(uint64_t value);

  std::string out_;
  std::vector<size_t> open_;  // where each open nested message's body starts
};

}  // namespace platform::protobuf
