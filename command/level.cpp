// The argument of PRIVLVL as a security level.
#include "level.h"

#include <algorithm>

namespace privlvl {
namespace {

constexpr int kHighestLevel = 999;

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int16_t> ConvertLevel(const char* text) {
  while (IsWhiteSpace(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!IsDigit(*text)) return std::nullopt;
  // The value stops growing once it is out of range, so that no number of digits can wrap it
  // back into the range.
  int value = 0;
  for (; IsDigit(*text); ++text) value = std::min(value * 10 + (*text - '0'), kHighestLevel + 1);
  if (*text != '\0' || value > kHighestLevel || (negative && value != 0)) return std::nullopt;
  return std::int16_t(value);
}

}  // namespace privlvl
