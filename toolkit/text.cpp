// Text helpers: a line feed stripped, spaces trimmed, words given initial capitals.
//
// Only the space separates words and only the ASCII letters change case: the board's texts are
// 8-bit, and the bytes above 0x7F are whatever the caller's code page makes of them.
#include <cstring>

#include <kiv/general.h>

#include "dos.h"

namespace {

constexpr char kSpace = ' ';
constexpr char kLineFeed = '\n';

}  // namespace

void KivStripNewline(char* string) {
  const std::size_t length = std::strlen(string);
  if (length > 0 && string[length - 1] == kLineFeed) string[length - 1] = '\0';
}

void KivStripSpaces(char* string) {
  // The text stays at the address of the buffer: the rest moves forward over leading spaces.
  std::size_t leading = 0;
  while (string[leading] == kSpace) ++leading;
  std::size_t length = std::strlen(string + leading);
  std::memmove(string, string + leading, length + 1);
  while (length > 0 && string[length - 1] == kSpace) string[--length] = '\0';
}

char* KivInitialCaps(char* string) {
  bool inWord = false;
  for (char* c = string; *c != '\0'; ++c) {
    if (*c == kSpace) {
      inWord = false;
    } else {
      *c = inWord ? dos::AsciiLower(*c) : dos::AsciiUpper(*c);
      inWord = true;
    }
  }
  return string;
}
