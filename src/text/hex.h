#pragma once
// The one hexadecimal digit reader.
namespace tovik::text {

// 0-15 for a hexadecimal digit (either case), -1 for anything else.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex(char c) { return hex_value(c) >= 0; }

}  // namespace tovik::text
