/*
 * Encodes protobuf fields by appending to one growing string: each field method writes its tag,
 * then its payload. A nested message gets its length only when it closes, so open_ keeps the body
 * starts as a stack. Messages close innermost first, so an insertion never shifts a start still
 * waiting there.
 */
#include "platform/protobuf/writer.h"

#include <bit>
#include <stdexcept>

namespace platform::protobuf {

namespace {

// At most ten bytes; returns how many.
size_t encodeVarint(uint64_t value, char* out) {
  size_t n = 0;
  // Seven bits go out per byte, lowest first, and the top bit says more follow: 300 becomes AC 02.
  while (value >= 0x80) {
    out[n++] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<char>(value);
  return n;
}

template <class T>
void appendLittleEndian(std::string& out, T value) {
  char bytes[sizeof(T)];
  // Shifting fixes the byte order whatever the host's own order is.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, sizeof(T));
}

}  // namespace

void Writer::rawVarint(uint64_t value) {
  char bytes[10];
  out_.append(bytes, encodeVarint(value, bytes));
}

void Writer::tag(uint32_t field, WireType type) {
  // Field 1 with LengthDelimited gives 1 << 3 | 2, the byte 0A. Widening first keeps the field's
  // high bits from being shifted out.
  rawVarint((static_cast<uint64_t>(field) << 3) | static_cast<uint8_t>(type));
}

void Writer::varint(uint32_t field, uint64_t value) {
  tag(field, WireType::Varint);
  rawVarint(value);
}

void Writer::fixed64(uint32_t field, uint64_t value) {
  tag(field, WireType::Fixed64);
  appendLittleEndian(out_, value);
}

void Writer::fixed32(uint32_t field, uint32_t value) {
  tag(field, WireType::Fixed32);
  appendLittleEndian(out_, value);
}

void Writer::float64(uint32_t field, double value) {
  fixed64(field, std::bit_cast<uint64_t>(value));
}

void Writer::bytes(uint32_t field, std::string_view value) {
  tag(field, WireType::LengthDelimited);
  rawVarint(value.size());
  out_.append(value);
}

void Writer::begin(uint32_t field) {
  tag(field, WireType::LengthDelimited);
  open_.push_back(out_.size());
}

void Writer::end() {
  if (open_.empty()) throw std::logic_error("protobuf::Writer::end without begin");
  const size_t start = open_.back();
  open_.pop_back();
  // The length goes before the body, now that the body is known.
  char length[10];
  const size_t n = encodeVarint(out_.size() - start, length);
  out_.insert(start, length, n);
}

std::string Writer::take() {
  if (!open_.empty()) throw std::logic_error("protobuf::Writer::take inside a nested message");
  // The buffer is moved out, so str() has no specified content afterwards.
  return std::move(out_);
}

}  // namespace platform::protobuf
