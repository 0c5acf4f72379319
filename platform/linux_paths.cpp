// DOS paths as Linux paths.
//
// A DOS path is first parsed, which looks at nothing but its text: an optional drive letter, a
// root, and its components with . and .. taken as DOS takes them. It is then resolved against
// this machine: a drive is the directory named by KIV_DRIVE_<letter> (a drive without one names
// nothing), and each component is the entry of that name in letter case as written, or else the
// entry whose name differs from it only in ASCII letter case, so that a board written on DOS in
// capitals is found whatever case its files have here. A component that exists nowhere stays as
// written: a file is created under that name, or reported missing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "linux.h"

namespace dos {
namespace {

// A DOS path as its text says it: which drive, whether it starts at a root, and its components.
struct DosPath {
  char drive = '\0';  // the drive's letter in capitals, or none
  bool rooted = false;
  std::vector<std::string> components;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Adds a component to a path's list, with . and .. taken as DOS takes them: . stays where it is,
// and .. goes up one directory, except at the root of a drive (or of \), where nothing lies
// above and it stays. A relative path keeps a leading .. for the host to resolve.
void AddComponent(std::string component, bool rooted, std::vector<std::string>& components) {
  if (component == ".") return;
  if (component != "..") {
    components.push_back(std::move(component));
  } else if (!components.empty() && components.back() != "..") {
    components.pop_back();
  } else if (!rooted) {
    components.push_back(std::move(component));
  }
}

DosPath Parse(const char* text) {
  DosPath path;
  if (IsLetter(text[0]) && text[1] == ':') {
    path.drive = AsciiUpper(text[0]);
    text += 2;
  }
  path.rooted = path.drive != '\0' || IsSeparator(text[0]);
  while (*text != '\0') {
    while (IsSeparator(*text)) ++text;
    const char* end = text;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    if (end == text) break;
    AddComponent(std::string(text, end), path.rooted, path.components);
    text = end;
  }
  return path;
}

bool EqualsIgnoringCase(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return a[i] == '\0' && i == b.size();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entry of `directory` whose name equals `name` but for ASCII letter case; the smallest
// such name when there are several, so every node picks the same one.
std::optional<std::string> FindIgnoringCase(const std::string& directory, const std::string& name) {
  host::Descriptor handle = host::AboveStandard(
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  DIR* dir = handle.valid() ? fdopendir(handle.get()) : nullptr;
  if (dir == nullptr) return std::nullopt;
  handle.release();  // the directory stream owns it now
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    if (EqualsIgnoringCase(entry->d_name, name) && (!found || *found > entry->d_name)) {
      found = entry->d_name;
    }
  }
  closedir(dir);
  return found;
}

std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + '/' + name;
}

// Where the path starts on this machine: the drive's directory, /, or the current directory
// (""); nothing for a drive that is not mapped.
std::optional<std::string> RootOf(const DosPath& path) {
  if (path.drive == '\0') return std::string(path.rooted ? "/" : "");
  const char variable[] = {'K', 'I', 'V', '_', 'D', 'R', 'I', 'V', 'E', '_', path.drive, '\0'};
  const char* root = std::getenv(variable);
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::string(root);
}

std::optional<std::string> Resolve(const DosPath& path) {
  auto root = RootOf(path);
  if (!root) return std::nullopt;
  // Most paths name a file that exists as written: one look settles them, where a walk would
  // look at every directory on the way.
  std::string direct = *root;
  for (const std::string& component : path.components) direct = Join(direct, component);
  if (Exists(direct)) return direct;

  std::string resolved = std::move(*root);
  bool found = true;  // every component so far exists as resolved
  for (const std::string& component : path.components) {
    std::string candidate = Join(resolved, component);
    if (found && !Exists(candidate)) {
      if (auto match = FindIgnoringCase(resolved, component)) {
        candidate = Join(resolved, *match);
      } else {
        found = false;  // created under the name as written, or reported missing
      }
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

}  // namespace

std::optional<std::string> HostPath(const char* dosPath) { return Resolve(Parse(dosPath)); }

bool NamesOpenFile(const char* dosPath, int handle) {
  const auto hostPath = HostPath(dosPath);
  struct stat named, opened;
  if (!hostPath || stat(hostPath->c_str(), &named) != 0 || fstat(handle, &opened) != 0) return false;
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool NamesOpenFileItself(const char* dosPath, int handle) {
  const auto hostPath = HostPath(dosPath);
  struct stat named, opened;
  if (!hostPath || lstat(hostPath->c_str(), &named) != 0 || fstat(handle, &opened) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace dos
