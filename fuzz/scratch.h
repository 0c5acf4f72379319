// What the fuzz targets share: a scratch directory for the files of one input at a time.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kivfuzz {

// A directory of the target's own under the system's temporary directory, made at the first
// call and removed with everything in it when the target ends (not when a child that it forked
// ends).
inline const std::filesystem::path& ScratchDirectory() {
  struct Directory {
    std::filesystem::path path;
    pid_t owner = getpid();
    Directory() {
      std::string pattern = (std::filesystem::temp_directory_path() / "kiv-fuzz-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = pattern;
    }
    ~Directory() {
      if (getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Directory directory;
  return directory.path;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out.flush()) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace kivfuzz
