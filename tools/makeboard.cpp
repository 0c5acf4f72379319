// makeboard DIRECTORY [--users N] [--conferences N] [--file-areas N] [--level N] [--no-aliases]
// Makes a sample board in DIRECTORY and prints node 1's directory, from which privlvl runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "board.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: makeboard DIRECTORY [--users N] [--conferences N] [--file-areas N] [--level N] "
               "[--no-aliases]\n");
  return 2;
}

bool ParseCount(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  kivboard::BoardSize size;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-aliases") {
      size.aliases = false;
      continue;
    }
    long value = 0;
    if (i + 1 >= argc) return Usage();
    const char* text = argv[++i];
    if (option == "--users" && ParseCount(text, 0, 32767, &value)) size.users = int(value);
    else if (option == "--conferences" && ParseCount(text, 0, 32767, &value)) size.conferences = int(value);
    else if (option == "--file-areas" && ParseCount(text, 0, 32767, &value)) size.fileAreas = int(value);
    else if (option == "--level" && ParseCount(text, -32768, 32767, &value)) size.level = std::int16_t(value);
    else return Usage();
  }
  try {
    std::printf("%s\n", kivboard::MakeBoard(argv[1], size).node.string().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "makeboard: %s\n", error.what());
    return 1;
  }
  return 0;
}
