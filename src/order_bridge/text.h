#pragma once
// Byte-level text helpers for the bridge: strict UTF-8 and Unicode white-space trimming.
#include <string_view>

namespace tovik::order_bridge {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Removes characters with the Unicode White_Space property from both ends. `s` must be valid
// UTF-8 (callers check first).
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tovik::order_bridge
