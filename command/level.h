// The argument of PRIVLVL as a security level (not installed: the command's own).
#pragma once

#include <cstdint>
#include <optional>

namespace privlvl {

// The level that `text` writes: optional leading white space, an optional sign, one or more
// decimal digits and nothing after them, whose value (taken whole, never wrapped) lies from 0
// to 999. Anything else is no level.
std::optional<std::int16_t> ConvertLevel(const char* text);

}  // namespace privlvl
