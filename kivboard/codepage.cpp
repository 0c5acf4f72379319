#include "codepage.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kivboard {
namespace {

// Code page 437 from 0x80 to 0xFF, as Unicode.
constexpr char32_t kUpperHalf[] =
    U"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    U"αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
static_assert(sizeof kUpperHalf / sizeof kUpperHalf[0] == 129, "128 characters and the NUL");

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The next code point of UTF-8 text at `at`, which moves past it; nothing when the bytes there
// are no valid UTF-8.
std::optional<char32_t> NextCodePoint(const std::string& text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || at + std::size_t(extra) >= text.size() + (extra == 0 ? 1 : 0)) return std::nullopt;
  char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[at + std::size_t(i)]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  static constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
  if (c < kShortest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  at += std::size_t(extra) + 1;
  return c;
}

std::optional<unsigned char> CodePageByte(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(c);
  for (std::size_t i = 0; i < 128; ++i) {
    if (kUpperHalf[i] == c) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

// Escapes what a terminal or a JSON reader must not take as it stands, the rest unchanged; in
// quotes, the quote and the backslash too. A control character (C0, DEL, C1) is \xNN of each of
// its bytes for a terminal, \u00NN in JSON; a byte that is no part of UTF-8 text, as a host path
// may hold, is \xNN for both, in JSON as that text, so that the document stays UTF-8.
std::string Escaped(const std::string& utf8, bool json, bool quoted = true) {
  std::string out = quoted ? "\"" : "";
  const auto escape = [&](const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
  };
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> c = NextCodePoint(utf8, at);
    if (!c) {
      escape(json ? "\\\\x%02x" : "\\x%02x", static_cast<unsigned char>(utf8[at++]));
    } else if (quoted && (*c == '"' || *c == '\\')) {
      out += '\\';
      out += char(*c);
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
      if (json) {
        escape("\\u%04x", unsigned(*c));
      } else {
        for (std::size_t i = start; i < at; ++i) escape("\\x%02x", static_cast<unsigned char>(utf8[i]));
      }
    } else {
      out.append(utf8, start, at - start);
    }
  }
  return quoted ? out + "\"" : out;
}

}  // namespace

std::string DecodeText(const unsigned char* bytes, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < width && bytes[i] != 0; ++i) {
    AppendUtf8(out, bytes[i] < 0x80 ? char32_t(bytes[i]) : kUpperHalf[bytes[i] - 0x80]);
  }
  return out;
}

std::optional<std::string> EncodeText(const std::string& utf8, std::string* problem) {
  std::string out;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> c = NextCodePoint(utf8, at);
    if (!c) {
      *problem = "is not valid UTF-8 text";
      return std::nullopt;
    }
    const std::optional<unsigned char> byte = CodePageByte(*c);
    if (!byte || *c == 0) {
      *problem = "holds '" + utf8.substr(start, at - start) + "', which code page 437 lacks";
      return std::nullopt;
    }
    out += char(*byte);
  }
  return out;
}

std::string Quoted(const std::string& utf8) { return Escaped(utf8, false); }

std::string Printable(const std::string& text) { return Escaped(text, false, false); }

std::string JsonString(const std::string& utf8) { return Escaped(utf8, true); }

}  // namespace kivboard
