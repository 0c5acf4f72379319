// The argument conversion of PRIVLVL over any text, against a model of its rule: after optional
// white space and one optional sign, the rest is all decimal digits, at least one; without its
// leading zeros it is a number of at most three digits, and only a zero may carry a minus sign.
// The model reads the digits as text, where the command accumulates a value. The argument is a
// heap copy of exactly its length and NUL, so that a read past its end is seen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "level.h"

namespace {

std::optional<int16_t> ModelLevel(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t significant = text.find_first_not_of('0');
  if (significant == std::string_view::npos) return int16_t(0);  // zeros only, with any sign
  text.remove_prefix(significant);
  if (negative || text.size() > 3) return std::nullopt;
  return int16_t(std::stoi(std::string(text)));
}

std::string Shown(const std::optional<int16_t>& level) { return level ? std::to_string(*level) : "no level"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A command-line argument ends at its first NUL.
  const std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<char[]> argument(new char[length + 1]);
  std::memcpy(argument.get(), data, length);
  argument[length] = '\0';
  const std::optional<int16_t> level = privlvl::ConvertLevel(argument.get());
  const std::optional<int16_t> expected = ModelLevel(std::string_view(argument.get(), length));
  if (level != expected) {
    std::fprintf(stderr, "level_fuzz: \"%s\" converts to %s, the model gives %s\n", argument.get(),
                 Shown(level).c_str(), Shown(expected).c_str());
    std::abort();
  }
  return 0;
}
