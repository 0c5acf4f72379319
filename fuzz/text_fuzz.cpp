// The text and path helpers over any strings, against models of their rules. Every string is
// a heap copy of exactly its length and NUL, and every path destination exactly the size that
// the join needs, so that AddressSanitizer sees a read or write one byte beyond.
//
// The input: the string for the three text helpers is the input up to its first NUL; the
// directory and the file name of the path join are the input's first two NUL-ended pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <kiv/general.h>
#include <kiv/sfiles.h>

namespace {

struct HeapString {
  std::unique_ptr<char[]> bytes;
  explicit HeapString(std::string_view text, std::size_t room = 0) : bytes(new char[text.size() + 1 + room]) {
    std::memcpy(bytes.get(), text.data(), text.size());
    bytes[text.size()] = '\0';
  }
  char* get() const { return bytes.get(); }
};

void Expect(const char* helper, std::string_view input, std::string_view got, std::string_view expected) {
  if (got == expected) return;
  std::fprintf(stderr, "text_fuzz: %s(\"%.*s\") gives \"%.*s\", the model \"%.*s\"\n", helper, int(input.size()),
               input.data(), int(got.size()), got.data(), int(expected.size()), expected.data());
  std::abort();
}

std::string ModelStripNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string ModelStripSpaces(std::string s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string ModelInitialCaps(std::string s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool startsWord = i == 0 || s[i - 1] == ' ';
    char& c = s[i];
    if (startsWord && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!startsWord && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string ModelMakePathName(const std::string& directory, const std::string& fileName) {
  return directory + (directory.empty() || directory.back() != '\\' ? "\\" : "") + fileName;
}

void CheckTextHelpers(const std::string& text) {
  const HeapString newline(text), spaces(text), caps(text);
  KivStripNewline(newline.get());
  Expect("KivStripNewline", text, newline.get(), ModelStripNewline(text));
  KivStripSpaces(spaces.get());
  Expect("KivStripSpaces", text, spaces.get(), ModelStripSpaces(text));
  if (KivInitialCaps(caps.get()) != caps.get()) Expect("KivInitialCaps", text, "a pointer of its own", "the string");
  Expect("KivInitialCaps", text, caps.get(), ModelInitialCaps(text));
}

// Into a destination of its own, and in place over the directory as the header allows.
void CheckMakePathName(const std::string& directory, const std::string& fileName) {
  const std::string expected = ModelMakePathName(directory, fileName);
  const HeapString destination("", expected.size());
  const HeapString directoryCopy(directory), fileNameCopy(fileName);
  if (KivMakePathName(destination.get(), directoryCopy.get(), fileNameCopy.get()) != destination.get()) {
    Expect("KivMakePathName", directory, "a pointer of its own", "the destination");
  }
  Expect("KivMakePathName", directory + "|" + fileName, destination.get(), expected);
  const HeapString inPlace(directory, expected.size() - directory.size());
  KivMakePathName(inPlace.get(), inPlace.get(), fileNameCopy.get());
  Expect("KivMakePathName in place", directory + "|" + fileName, inPlace.get(), expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string first(input.substr(0, input.find('\0')));
  const std::string_view rest = first.size() < input.size() ? input.substr(first.size() + 1) : std::string_view();
  CheckTextHelpers(first);
  CheckMakePathName(first, std::string(rest.substr(0, rest.find('\0'))));
  return 0;
}
