// The cause of a refused open or of a failed transfer, told beneath its fixed message: which file,
// why, and what the operator can do about it. Standard output keeps the fixed message as it
// stands; the cause goes to standard error, one line. A path comes from the board (the main
// directory of SYSDAT2.DAT) and may hold any bytes: the line shows each control character, and
// each byte that is no part of UTF-8 text, as \xNN, so that none acts on the operator's terminal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "dos.h"
#include "internal.h"

namespace {

// The refused open or the failed transfer that the toolkit reported last in this thread, and the
// message that reported it.
struct KeptCause {
  std::string message;
  dos::OpenOutcome open;          // a refused open: its DOS path and errno
  const char* transferred = "";  // a failed transfer: the file as the message names it
  int transferError = 0;          // and the host's errno
};
thread_local KeptCause kept;

// The bytes of the UTF-8 character at `at` when it is a printable one; 0 for a control character
// (C0, DEL, C1) and for a byte that starts no valid UTF-8 sequence.
std::size_t PrintableLength(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid = c >= kShortest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) && (c < 0x80 || c > 0x9F);
  return valid ? length : 0;
}

// The text with each byte that PrintableLength refuses written as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = PrintableLength(text, at);
    if (length > 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at++]));
    out += escape;
  }
  return out;
}

bool HasDrive(const std::string& dosPath) {
  return dosPath.size() >= 2 && dosPath[1] == ':' &&
         ((dosPath[0] >= 'A' && dosPath[0] <= 'Z') || (dosPath[0] >= 'a' && dosPath[0] <= 'z'));
}

bool IsRelative(const std::string& dosPath) {
  return !HasDrive(dosPath) && (dosPath.empty() || (dosPath[0] != '\\' && dosPath[0] != '/'));
}

// Where a path comes from, for the advice: the node's directory (a bare name), the main
// directory of SYSDAT2.DAT, and on a POSIX host the variable that maps its drive.
std::string WhereThePathComesFrom(const std::string& dosPath) {
  if (IsRelative(dosPath)) return "run from node 1's directory";
  const std::string mainDirectory = "the main directory in SYSDAT2.DAT";
#ifndef _WIN32
  if (HasDrive(dosPath)) return std::string("check KIV_DRIVE_") + dos::AsciiUpper(dosPath[0]) + " and " + mainDirectory;
#endif
  return "check " + mainDirectory;
}

// What the line says of each cause: its own words where the host's would mislead (EPERM reads
// "Operation not permitted", EACCES "Permission denied"), and what to do; null advice for a
// cause whose remedy lies where the path comes from.
struct Explanation {
  int error;
  const char* cause;   // null: the host's text for the errno
  const char* advice;  // null: WhereThePathComesFrom
};
constexpr Explanation kOpenExplanations[] = {
    {ENOENT, nullptr, nullptr},
    {ENAMETOOLONG, nullptr, nullptr},
    {EPERM, "Permission denied", "the user who runs it needs permission to read and write the file"},
    {EROFS, nullptr, "the board's files must be on a file system that may be written"},
    {EACCES, "Held open by another node in a mode that excludes this open", "try again once it has closed the file"},
    {EISDIR, nullptr, "the name must be that of a regular file"},
    {ENXIO, nullptr, "the name must be that of a regular file"},
    {ELOOP, nullptr, "the name must be that of a regular file"},
};
// A transfer's cause is the host's text; the file is named as the message names it, and a cause
// not listed here has no advice.
constexpr Explanation kTransferExplanations[] = {
    {EFBIG, nullptr, "the limit on the size of the files that it writes (ulimit -f) must allow the file's length"},
    {ENOSPC, nullptr, "the file system that holds it needs free space"},
#ifdef EDQUOT
    {EDQUOT, nullptr, "the user's disk quota must allow the file's length"},
#endif
};

template <std::size_t N>
const Explanation* ExplanationOf(const Explanation (&table)[N], int error) {
  for (const Explanation& explanation : table) {
    if (explanation.error == error) return &explanation;
  }
  return nullptr;
}

void PrintCauseOfTransfer(std::FILE* to) {
  const Explanation* explanation = ExplanationOf(kTransferExplanations, kept.transferError);
  std::fprintf(to, "kiv: %s: %s%s%s\n", kept.transferred, std::strerror(kept.transferError),
               explanation != nullptr ? "; " : "", explanation != nullptr ? explanation->advice : "");
}

}  // namespace

namespace kiv {

// Each field is assigned on its own, so that a string keeps the memory it has: a fatal path
// taken again and again takes no more of the heap.
void KeepCauseOfRefusedOpen(const char* message) {
  kept.message = message;
  kept.open = dos::LastOpen();
  kept.transferError = 0;
}

void KeepCauseOfFailedTransfer(const char* message, const char* name, int error) {
  kept.message = message;
  kept.open.error = 0;
  kept.transferred = name;
  kept.transferError = error;
}

void PrintCauseOf(const char* message, std::FILE* to) {
  if (kept.message != message) return;
  if (kept.transferError != 0) return PrintCauseOfTransfer(to);
  if (kept.open.error == 0) return;
  const auto hostPath = dos::HostPath(kept.open.dosPath.c_str());
  if (!hostPath) {  // a drive with no directory: only a variable names one
    const char drive = dos::AsciiUpper(kept.open.dosPath[0]);
    std::fprintf(to, "kiv: %s: no directory stands for drive %c:; set KIV_DRIVE_%c to it\n",
                 Printable(kept.open.dosPath).c_str(), drive, drive);
    return;
  }
  std::string cause = std::strerror(kept.open.error), advice;
  if (const Explanation* explanation = ExplanationOf(kOpenExplanations, kept.open.error)) {
    if (explanation->cause != nullptr) cause = explanation->cause;
    advice = explanation->advice != nullptr ? explanation->advice : WhereThePathComesFrom(kept.open.dosPath);
  }
  std::error_code unknown;  // a current directory that cannot be had leaves the path as it is
  const std::filesystem::path absolute = std::filesystem::absolute(*hostPath, unknown);
  std::fprintf(to, "kiv: %s: %s%s%s\n", Printable(unknown ? *hostPath : absolute.string()).c_str(), cause.c_str(),
               advice.empty() ? "" : "; ", advice.c_str());
}

}  // namespace kiv
