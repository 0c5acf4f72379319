// The buffered text reader over any bytes, read with any mix of bgetc (the header's macro and
// the library's slow path) and bgets of any size, against a model of its rules: the same
// characters come out, PlainEnd covers only bytes that need no rule, and no byte is read or
// written outside the reader's buffer or the caller's (each bgets buffer is exactly n bytes, so
// that AddressSanitizer sees the first byte beyond it).
//
// The input, as FuzzedDataProvider takes it: from its end, where the text goes (at the start of
// the file, or just before the end of the first 30,720-byte chunk, so that line ends and
// Ctrl-Z meet the chunk boundary) and up to 255 reads; from its front, the text itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <kiv/sfiles.h>

#include "reader_model.h"
#include "scratch.h"

namespace {

constexpr std::size_t kChunk = 30720;
constexpr unsigned char kUntouched = 0xA5;

[[noreturn]] void Fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "reader_fuzz: %s (text offset %zu)\n", what, at);
  std::abort();
}

// The reader and the model side by side: `at` is how much of the model's text is out.
struct Run {
  BFILE* reader;
  std::string text;
  std::size_t at = 0;

  void Getc(bool slow = false) {
    const int expected = at < text.size() ? int(static_cast<unsigned char>(text[at++])) : -1;
    if ((slow ? bgetcslow(reader) : bgetc(reader)) != expected) Fail("bgetc differs from the model", at);
  }

  // What the header promises of PlainEnd to a program's bgetc.
  void CheckPlainEnd() const {
    const unsigned char* const end = reader->PlainEnd;
    if (end <= reader->NextChar) return;
    if (end - reader->NextChar > reader->BytesLeft) Fail("PlainEnd lies past the buffer's text", at);
    for (const unsigned char* next = reader->NextChar; next < end; ++next) {
      if (*next == '\r' || *next == '\n' || *next == 0x1A) Fail("PlainEnd lies past a byte with a rule", at);
    }
  }

  void Gets(int16_t n) {
    const std::size_t size = n > 0 ? std::size_t(n) : 1;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    std::memset(buffer.get(), kUntouched, size);
    char* const line = reinterpret_cast<char*>(buffer.get());
    char* const got = bgets(line, n, reader);
    if (n < 1 || (n > 1 && at == text.size())) {  // nothing to give: null, buffer untouched
      if (got != nullptr) Fail("bgets gave a line where the model has none", at);
      for (std::size_t i = 0; i < size; ++i) {
        if (buffer[i] != kUntouched) Fail("bgets changed the buffer and gave null", at);
      }
      return;
    }
    const std::string expected = readermodel::Line(text, at, n);  // then a NUL
    const std::size_t length = expected.size();
    if (got != line) Fail("bgets did not give its buffer", at);
    if (std::memcmp(line, expected.data(), length) != 0 || line[length] != '\0') {
      Fail("bgets differs from the model", at);
    }
    at += length;
  }
};

// A bgets size: mostly small, sometimes up to the largest, now and then below 1.
int16_t GetsSize(uint16_t choice) {
  switch (choice & 3) {
    case 1: return int16_t(choice >> 2 & 7);
    case 2: return int16_t(choice >> 2 & 511);
    default: return int16_t(uint16_t(choice << 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t place = input.ConsumeIntegral<uint8_t>();
  const uint8_t reads = input.ConsumeIntegral<uint8_t>();
  std::vector<uint16_t> choices(reads);
  for (uint16_t& choice : choices) choice = input.ConsumeIntegral<uint16_t>();
  const std::string filler(place < 128 ? 0 : kChunk - (place & 15), 'f');
  const std::string bytes = filler + input.ConsumeRemainingBytesAsString();

  const std::string path = (kivfuzz::ScratchDirectory() / "TEXT.TXT").string();
  kivfuzz::WriteFile(path, bytes);
  IsShare = 1;  // each refill under a lock of its bytes, as on a board with sharing
  Run run{bopen(path.c_str()), readermodel::Text(bytes)};
  if (run.reader == nullptr) Fail("bopen failed", 0);
  if (run.reader->FileLength != int32_t(bytes.size())) Fail("bopen took a wrong length", 0);

  for (const uint16_t choice : choices) {
    run.CheckPlainEnd();
    if ((choice & 3) == 0) {
      run.Getc((choice & 4) != 0);
    } else {
      run.Gets(GetsSize(choice));
    }
  }
  // The rest of the text, then the end for good.
  while (run.at < run.text.size()) run.Getc();
  run.Getc();
  run.Gets(80);
  bclose(run.reader);
  return 0;
}
