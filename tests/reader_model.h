// The rules of the buffered text reader as a reference model, for its unit test and its fuzz
// target: the text that a file's bytes give, and what one bgets takes of it.
#pragma once

#include <algorithm>
#include <string>

namespace readermodel {

// Byte by byte over the whole file: a Ctrl-Z ends the text; a run of CRs that ends in LF is one
// LF; any other CR is a CR; every other byte is itself.
inline std::string Text(const std::string& bytes) {
  std::string text;
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at] != '\x1A') {
    if (bytes[at] != '\r') {
      text += bytes[at++];
      continue;
    }
    const std::size_t runEnd = std::min(bytes.find_first_not_of('\r', at), bytes.size());
    if (runEnd < bytes.size() && bytes[runEnd] == '\n') {
      text += '\n';
      at = runEnd + 1;
    } else {
      text.append(runEnd - at, '\r');
      at = runEnd;
    }
  }
  return text;
}

// What bgets with size n takes of the text from `from`: up to n - 1 characters, ending after an
// LF. REQUIRES: n >= 1.
inline std::string Line(const std::string& text, std::size_t from, int n) {
  const std::size_t lf = text.find('\n', from);
  const std::size_t length = std::min(std::size_t(n - 1), (lf == std::string::npos ? text.size() : lf + 1) - from);
  return text.substr(from, length);
}

}  // namespace readermodel
