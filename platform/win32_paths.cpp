// DOS paths on Windows.
//
// DOS paths are native: drive letters, backslashes and letter case mean here what they meant
// under DOS, and nothing is translated. Whether a path names an open file is told by the identity
// of the file (its volume and its index), never by comparing names.
#include <windows.h>

#include "win32.h"

namespace dos {

std::optional<std::string> HostPath(const char* dosPath) { return std::string(dosPath); }

bool NamesOpenFile(const char* dosPath, int handle) {
  HANDLE named = CreateFileA(dosPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool known = GetFileInformationByHandle(named, &a) && GetFileInformationByHandle(host::HandleOf(handle), &b);
  CloseHandle(named);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Links need rights that a board's owner seldom has on Windows; the name is taken as it opens.
bool NamesOpenFileItself(const char* dosPath, int handle) { return NamesOpenFile(dosPath, handle); }

}  // namespace dos
