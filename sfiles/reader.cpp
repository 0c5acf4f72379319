// The buffered text reader: chunks of the file under a lock of their bytes, handed out with
// CR LF as LF and Ctrl-Z as the end.
//
// Runs of CRs. A run of CRs that ends in LF is handed out as one LF; CRs followed by anything
// else (another byte, a Ctrl-Z, the end of the file, a chunk that cannot be read) are each
// handed out as CR. Whether a CR is an LF is known only once the run has been read to its end,
// which may lie many chunks further on. The reader therefore walks the run once, counting its
// CRs in `pendingCRs`, and then hands them out from the count: a run of any length costs time in
// proportion to its length and no stack, and a run that crosses a chunk boundary reads exactly as
// if the boundary were not there. When the chunk after a run cannot be read, the first CR goes
// out as CR and the run stays open (`runOpen`): the next call tries that chunk again, and an LF
// at its start still makes the CRs that are left one LF.
//
// Speed. `PlainEnd` bounds the bytes from NextChar on that go out as they stand: it stands on
// the next CR, LF or Ctrl-Z of the chunk, or at the chunk's end, found by one scan per line; it is
// Buffer (nothing) while CRs are pending. The header's bgetc macro hands out a byte below it in the
// caller, without a call into the library, as getc does from its buffer; every other byte goes
// through bgetcslow, and so every rule stays here. bgets copies the whole stretch below it at
// once. PlainEnd lies in the caller's BFILE, whose layout the header therefore fixes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#if defined(KIV_SPEED_TRICKS) && defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <kiv/sfiles.h>

#include "dos.h"

namespace {

constexpr std::size_t kBufferSize = 32000;
constexpr std::int32_t kRefillSize = 30720;  // the buffer's last 1,280 bytes are never filled
constexpr unsigned char kCtrlZ = 26;
constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;
constexpr int kEnd = -1;

// A reader as bopen allocates it: the caller's BFILE first, then what only this file uses.
struct Reader {
  BFILE block;
  const unsigned char* chunkText;  // end of the chunk's text: its first Ctrl-Z, or its end
  std::int32_t pendingCRs;         // CRs taken from the buffer and not yet handed out
  bool runOpen;                    // whether what follows the pending CRs is still unread
};
static_assert(std::is_standard_layout_v<Reader> && offsetof(Reader, block) == 0);

Reader& ReaderOf(BFILE* block) { return *reinterpret_cast<Reader*>(block); }

// The first CR or LF in [from, from + count), or from + count.
#if defined(KIV_SPEED_TRICKS) && defined(__SSE2__)
// Speed, by reader_bench ("ratio bgets/fgets"): sixteen bytes at a time, where the two memchr
// of the plain fallback below walk a line twice. It may read up to 15 bytes past the end,
// harmlessly: the buffer holds that many bytes more than the largest chunk.
static_assert(kBufferSize >= kRefillSize + 15);
const unsigned char* FindLineEnd(const unsigned char* from, std::size_t count) {
  const __m128i cr = _mm_set1_epi8(char(kCR));
  const __m128i lf = _mm_set1_epi8(char(kLF));
  for (std::size_t at = 0; at < count; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf));
    const unsigned mask = unsigned(_mm_movemask_epi8(hits));
    if (mask != 0) return from + std::min(count, at + unsigned(__builtin_ctz(mask)));
  }
  return from + count;
}
#else
const unsigned char* FindLineEnd(const unsigned char* from, std::size_t count) {
  const void* cr = std::memchr(from, kCR, count);
  if (cr) count = std::size_t(static_cast<const unsigned char*>(cr) - from);
  const void* lf = std::memchr(from, kLF, count);
  return lf ? static_cast<const unsigned char*>(lf) : from + count;
}
#endif

void FindPlainEnd(Reader& reader) {
  const unsigned char* next = reader.block.NextChar;
  reader.block.PlainEnd = FindLineEnd(next, std::size_t(reader.chunkText - next));
}

// The open readers, each in the slot that bopen gave it; a free slot is null, and one that a bopen
// has taken while it opens the file is kOpening. Slots change hands by atomic exchanges alone, so
// that threads may open and close readers at once and a fork finds no lock of the table held.
BFILE opening;
BFILE* const kOpening = &opening;
std::array<std::atomic<BFILE*>, 20> BFileTable{};

// Takes the slot that holds `from` for `to`; false when no slot holds it.
bool Exchange(BFILE* from, BFILE* to) {
  for (std::atomic<BFILE*>& slot : BFileTable) {
    BFILE* expected = from;
    if (slot.compare_exchange_strong(expected, to)) return true;
  }
  return false;
}

void Free(BFILE* block) {
  std::fclose(block->Stream);
  delete[] block->Buffer;
  delete &ReaderOf(block);
}

void Consume(BFILE& block, std::int32_t count) {
  block.NextChar += count;
  block.BytesLeft = int16_t(block.BytesLeft - count);
}

// Reads the next chunk into the buffer, under a lock of its bytes. False at the end of the file
// and when the chunk is not read; BytesRead then keeps its value, so a later call tries again.
// Every chunk is read from byte BytesRead: the stream stands there after each chunk read whole,
// and is put back there after one cut short (by a file grown shorter than FileLength).
bool Refill(Reader& reader) {
  BFILE& block = reader.block;
  const std::int32_t size = std::min(block.FileLength - block.BytesRead, kRefillSize);
  if (size == 0) return false;
  if (fsread(block.Buffer, uint16_t(size), 1, block.Stream) != 1) {
    fsseek(block.Stream, block.BytesRead, SEEK_SET);  // also clears the end-of-file flag
    return false;
  }
  block.NextChar = block.Buffer;
  block.BytesLeft = int16_t(size);
  block.BytesRead += size;
  const void* ctrlZ = std::memchr(block.Buffer, kCtrlZ, std::size_t(size));
  reader.chunkText = ctrlZ ? static_cast<const unsigned char*>(ctrlZ) : block.Buffer + size;
  if (reader.pendingCRs == 0) FindPlainEnd(reader);
  return true;
}

int16_t HandOutPendingCR(Reader& reader) {
  if (--reader.pendingCRs == 0) {
    reader.runOpen = false;
    FindPlainEnd(reader);
  }
  return kCR;
}

// With the pending CRs taken from the buffer, reads on to the end of their run: one LF when it
// ends in LF, else the first of them as CR.
int16_t EndOfRun(Reader& reader) {
  BFILE& block = reader.block;
  block.PlainEnd = block.Buffer;
  for (;;) {
    std::int32_t crs = 0;
    while (crs < block.BytesLeft && block.NextChar[crs] == kCR) ++crs;
    Consume(block, crs);
    reader.pendingCRs += crs;
    reader.runOpen = false;
    if (block.BytesLeft > 0) {
      if (*block.NextChar != kLF) break;
      Consume(block, 1);
      reader.pendingCRs = 0;
      FindPlainEnd(reader);
      return kLF;
    }
    if (block.BytesRead == block.FileLength) break;
    if (!Refill(reader)) {
      reader.runOpen = true;
      break;
    }
  }
  return HandOutPendingCR(reader);
}

// The length of an LF or a CR LF at NextChar, else 0. REQUIRES: no CRs pending.
std::int32_t LineEndLength(const Reader& reader) {
  const unsigned char* next = reader.block.NextChar;
  if (next >= reader.chunkText) return 0;
  if (*next == kLF) return 1;
  return *next == kCR && next + 1 < reader.chunkText && next[1] == kLF ? 2 : 0;
}

int16_t TakeLineEnd(Reader& reader, std::int32_t length) {
  Consume(reader.block, length);
  FindPlainEnd(reader);
  return kLF;
}

// bgetc for everything but a byte below PlainEnd.
int16_t SlowGetc(Reader& reader) {
  BFILE& block = reader.block;
  if (reader.pendingCRs > 0) return reader.runOpen ? EndOfRun(reader) : HandOutPendingCR(reader);
  if (block.BytesLeft == 0 && !Refill(reader)) return kEnd;
  if (const std::int32_t length = LineEndLength(reader)) return TakeLineEnd(reader, length);
  const unsigned char c = *block.NextChar;
  if (c == kCtrlZ) {  // the end of the text: nothing after it is ever handed out
    block.BytesLeft = 0;
    block.BytesRead = block.FileLength;
    block.NextChar = block.Buffer;
    reader.chunkText = block.PlainEnd = block.Buffer;
    return kEnd;
  }
  Consume(block, 1);
  if (c == kCR) {
    reader.pendingCRs = 1;
    return EndOfRun(reader);
  }
  FindPlainEnd(reader);
  return c;
}

}  // namespace

BFILE* bopen(const char* name) {
  if (!Exchange(nullptr, kOpening)) return nullptr;
  Reader* reader = new (std::nothrow) Reader{};
  if (reader == nullptr) {
    Exchange(kOpening, nullptr);
    return nullptr;
  }
  BFILE& block = reader->block;
  block.Stream = fsopen(name, "rb", KIV_SH_DENYNO);
  if (block.Stream == nullptr) {
    delete reader;
    Exchange(kOpening, nullptr);
    return nullptr;
  }
  block.Buffer = new (std::nothrow) unsigned char[kBufferSize]();  // the scan reads past a chunk
  const long length = dos::filelength(fileno(block.Stream));
  if (block.Buffer == nullptr || length < 0 || length > INT32_MAX) {
    Free(&block);
    Exchange(kOpening, nullptr);
    return nullptr;
  }
  block.NextChar = block.Buffer;
  reader->chunkText = block.PlainEnd = block.Buffer;
  block.FileLength = std::int32_t(length);
  Exchange(kOpening, &block);
  return &block;
}

// Frees only a reader that the table holds: one closed already (by bcloseall, say), or any
// other pointer, is left alone rather than freed a second time.
void bclose(BFILE* reader) {
  if (reader != nullptr && reader != kOpening && Exchange(reader, nullptr)) Free(reader);
}

void bcloseall(void) {
  for (std::atomic<BFILE*>& slot : BFileTable) {
    BFILE* reader = slot.load();
    if (reader != nullptr && reader != kOpening && slot.compare_exchange_strong(reader, nullptr)) Free(reader);
  }
}

int16_t bgetcslow(BFILE* block) { return SlowGetc(ReaderOf(block)); }

// The function behind the header's macro of the same name (hence the name in parentheses), for
// programs that call it as a function and those linked before the macro. Speed, by reader_bench
// ("ratio (bgetc)/getc"): the fast path in one cache line; straddling two, it ran a fifth slower
// on the machine where the benchmark was taken. The plain fallback is the compiler's own placement.
#if defined(KIV_SPEED_TRICKS) && defined(__GNUC__)
__attribute__((aligned(64)))
#endif
int16_t(bgetc)(BFILE* block) {
  return bgetcfast(block);
}

char* bgets(char* buffer, int16_t n, BFILE* block) {
  if (n < 1) return nullptr;
  Reader& reader = ReaderOf(block);
  char* end = buffer;
  char* const last = buffer + n - 1;
  while (end < last) {
    const std::int32_t plain = std::int32_t(std::min(block->PlainEnd - block->NextChar, last - end));
    if (plain > 0) {
      std::memcpy(end, block->NextChar, std::size_t(plain));
      Consume(*block, plain);
      end += plain;
      continue;
    }
    if (const std::int32_t length = reader.pendingCRs == 0 ? LineEndLength(reader) : 0) {
      *end++ = char(TakeLineEnd(reader, length));  // the common case, without the call
      break;
    }
    const int16_t c = SlowGetc(reader);
    if (c == kEnd) {
      if (end == buffer) return nullptr;
      break;
    }
    *end++ = char(c);
    if (c == kLF) break;
  }
  *end = '\0';
  return buffer;
}
