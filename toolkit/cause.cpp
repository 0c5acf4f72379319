// The cause of a refused open, told beneath its fixed message: which host file, why, and what the
// operator can do about it. Standard output keeps the fixed message as it stands; the cause goes
// to standard error, one line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "dos.h"
#include "internal.h"

namespace {

// The refused open that the toolkit reported last in this thread, and the message that reported it.
struct KeptCause {
  std::string message;
  dos::OpenOutcome open;
};
thread_local KeptCause kept;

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
constexpr Explanation kExplanations[] = {
    {ENOENT, nullptr, nullptr},
    {ENAMETOOLONG, nullptr, nullptr},
    {EPERM, "Permission denied", "the user who runs it needs permission to read and write the file"},
    {EROFS, nullptr, "the board's files must be on a file system that may be written"},
    {EACCES, "Held open by another node in a mode that excludes this open", "try again once it has closed the file"},
    {EISDIR, nullptr, "the name must be that of a regular file"},
    {ENXIO, nullptr, "the name must be that of a regular file"},
    {ELOOP, nullptr, "the name must be that of a regular file"},
};

}  // namespace

namespace kiv {

void KeepCauseOfRefusedOpen(const char* message) {
  kept.message = message;
  kept.open = dos::LastOpen();
}

void PrintCauseOf(const char* message, std::FILE* to) {
  if (kept.open.error == 0 || kept.message != message) return;
  const auto hostPath = dos::HostPath(kept.open.dosPath.c_str());
  if (!hostPath) {  // a drive with no directory: only a variable names one
    const char drive = dos::AsciiUpper(kept.open.dosPath[0]);
    std::fprintf(to, "kiv: %s: no directory stands for drive %c:; set KIV_DRIVE_%c to it\n",
                 kept.open.dosPath.c_str(), drive, drive);
    return;
  }
  std::string cause = std::strerror(kept.open.error), advice;
  for (const Explanation& explanation : kExplanations) {
    if (explanation.error != kept.open.error) continue;
    if (explanation.cause != nullptr) cause = explanation.cause;
    advice = explanation.advice != nullptr ? explanation.advice : WhereThePathComesFrom(kept.open.dosPath);
  }
  std::error_code unknown;  // a current directory that cannot be had leaves the path as it is
  const std::filesystem::path absolute = std::filesystem::absolute(*hostPath, unknown);
  std::fprintf(to, "kiv: %s: %s%s%s\n", (unknown ? *hostPath : absolute.string()).c_str(), cause.c_str(),
               advice.empty() ? "" : "; ", advice.c_str());
}

}  // namespace kiv
