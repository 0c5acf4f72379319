// Joining a directory and a file name into a DOS path.
#include <cstring>

#include <kiv/sfiles.h>

char* KivMakePathName(char* destination, const char* directory, const char* fileName) {
  // Only the backslash separates: after "D:" or a directory ending in '/' one is still added.
  std::size_t length = std::strlen(directory);
  std::memmove(destination, directory, length);  // NOLINT(bugprone-not-null-terminated-result): ended below
  if (length == 0 || directory[length - 1] != '\\') destination[length++] = '\\';
  std::strcpy(destination + length, fileName);
  return destination;
}
