// The argument of PRIVLVL as a security level (not installed: the command's own).
#pragma once

#include <cstdint>

namespace privlvl {

// Optional white space, an optional sign and decimal digits, the value wrapping modulo 2^32
// and its low 16 bits kept as a signed number. Text that is not a number gives 0.
std::int16_t ConvertLevel(const char* text);

}  // namespace privlvl
