// The counters of the coverage instrumentation that libFuzzer reads after each input.
#pragma once

#include <cstdint>
#include <span>

namespace kivfuzz {

// All of the program's counters, or none when it is not instrumented.
std::span<std::uint8_t> CoverageCounters();

}  // namespace kivfuzz
