// The argument conversion of PRIVLVL over any text, against a model of its rule: the level is
// the written number modulo 65,536 as a signed 16-bit number, reached here by arithmetic
// modulo 65,536 all the way instead of the command's wrap modulo 2^32. The argument is a heap
// copy of exactly its length and NUL, so that a read past its end is seen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "level.h"

namespace {

bool IsWhiteSpace(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }

int16_t ModelLevel(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsWhiteSpace(text[at])) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  long value = 0;  // the number modulo 65,536
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) value = (value * 10 + (text[at] - '0')) % 65536;
  if (negative) value = (65536 - value) % 65536;
  return int16_t(value >= 32768 ? value - 65536 : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A command-line argument ends at its first NUL.
  const std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<char[]> argument(new char[length + 1]);
  std::memcpy(argument.get(), data, length);
  argument[length] = '\0';
  const int16_t level = privlvl::ConvertLevel(argument.get());
  const int16_t expected = ModelLevel(std::string_view(argument.get(), length));
  if (level != expected) {
    std::fprintf(stderr, "level_fuzz: \"%s\" converts to %d, the model gives %d\n", argument.get(), level, expected);
    std::abort();
  }
  return 0;
}
