// The argument of PRIVLVL as a security level.
#include "level.h"

namespace privlvl {
namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::int16_t ConvertLevel(const char* text) {
  while (IsWhiteSpace(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + std::uint32_t(*text - '0');
  if (negative) value = 0u - value;
  return std::int16_t(std::uint16_t(value));
}

}  // namespace privlvl
