// Text checks and renderings shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantu::text {

// Strict UTF-8: no overlong forms, surrogates or code points beyond U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;
// Debug-style quoting for messages: double quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view text);

// A byte count in binary units, the form sizes are configured in: "512 B", "4 KiB", "4 MiB",
// "1.5 GiB". A count that is not a whole number of its unit shows one decimal, truncated, so a
// figure never appears to reach a bound it falls short of ("1023.9 MiB" for 1 GiB - 1).
std::string binary_size(std::uint64_t bytes);

}  // namespace vantu::text
