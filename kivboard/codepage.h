// Text of the board's records, in DOS code page 437, as the host shows and takes it (UTF-8).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kivboard {

// The text of a character field up to its NUL (or its whole width), decoded from code page 437
// to UTF-8: bytes below 0x80 are ASCII, control characters among them.
std::string DecodeText(const unsigned char* bytes, std::size_t width);

// The code page 437 bytes of UTF-8 text; nothing, with `problem` set, when the text is not valid
// UTF-8, holds a NUL, or holds a character that the code page lacks.
std::optional<std::string> EncodeText(const std::string& utf8, std::string* problem);

// UTF-8 text in double quotes for a terminal: quotes, backslashes, control characters (C0, DEL,
// C1) and bytes that are no part of UTF-8 text escaped, so that text from a board's file can
// never act on the terminal.
std::string Quoted(const std::string& utf8);

// Text for a terminal as it stands but for its control characters and the bytes that are no
// part of UTF-8 text, escaped as \xNN: a path or a message that carries bytes of a board's file
// can never act on the terminal.
std::string Printable(const std::string& text);

// Text as a JSON string, valid UTF-8 whatever the bytes: a control character as \u00NN, a byte
// that is no part of UTF-8 text as the text \xNN (as Printable shows it).
std::string JsonString(const std::string& utf8);

}  // namespace kivboard
