// What the files of the JSON layer share among themselves, outside the public json.h.
#pragma once

#include <string>
#include <string_view>

namespace json_oracle::internal {

// The double of a number literal that the grammar accepted (reader.cpp). Too large keeps its
// sign as an infinity; too small is zero.
double NumberValue(std::string_view literal);

// The shortest text that reads back as the same number, laid out as ECMAScript writes numbers
// (number_text.cpp).
void AppendShortest(std::string& out, double d);
void AppendShortest(std::string& out, float f);

}  // namespace json_oracle::internal
