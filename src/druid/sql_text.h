// Text placed into a Druid SQL statement. Every statement builder, of either API family and of
// the span schema's conditions, quotes request text through this one function.
#pragma once

#include <string>
#include <string_view>

namespace druid {

// A SQL string literal: the text in single quotes, every single quote in it doubled, so that no
// request value can end the literal and change what the statement does.
std::string sqlString(std::string_view text);

}  // namespace druid
