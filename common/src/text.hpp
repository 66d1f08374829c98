// Text checks and renderings shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace vantu::text {

// Strict UTF-8: no overlong forms, surrogates or code points beyond U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;
// Debug-style quoting for messages: double quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view text);

}  // namespace vantu::text
