// postmessage SENDER-KEY RECIPIENT-KEY CONFERENCE
//
// Records a message posted in a conference from one user to another, as a message editor does
// once the message is saved: the sender's count of messages posted and the recipient's count of
// messages waiting in that conference each go up by one. Users are named by their keys in
// USERS.IDX (or ALIAS.IDX, when aliases are enabled). Prints both counts before and after.
// Run it from node 1's directory, the one that holds NODE.DAT and SYSDAT2.DAT.
#include <kiv/general.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

[[noreturn]] void Refuse(const char* why, const char* what, int status) {
  std::fprintf(stderr, "postmessage: %s%s\n", why, what);
  std::exit(status);
}

template <typename Number>
std::optional<Number> Parse(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Start-up: the main directory comes from the node's SYSDAT2.DAT, and only then does the toolkit
// start, because every path in the main directory is built from it.
void StartToolkit() {
  KivReadSYSDAT2DAT();
  if (std::memchr(SysDat2Data.Node1sMainDirectory, '\0', sizeof SysDat2Data.Node1sMainDirectory) == nullptr) {
    Refuse("the main directory in SYSDAT2.DAT is longer than 80 characters", "", 1);
  }
  std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
  KivInitialize();
}

// The record number of the user with this key. KivUpdateFromAndTo skips an unknown key in
// silence, so the program looks the key up first to tell its user.
int16_t FindUser(std::uint32_t key, const char* text) {
  const int16_t record = KivSearchUSERSIDX(key);
  if (record == -1) Refuse("no user of this board has the key ", text, 1);
  return record;
}

struct Counts {
  std::uint32_t posted;  // the sender's
  int16_t waiting;       // the recipient's, in the conference
};

// Read afresh, as other nodes may have changed them meanwhile.
Counts ReadCounts(int16_t sender, int16_t recipient, int16_t conference) {
  KivReadUSERSDAT(sender);
  KivReadUSERSSUP(recipient);
  return {UsersData.MessagesPosted, UsersSupMessages[conference - 1].WaitingMessages};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: postmessage SENDER-KEY RECIPIENT-KEY CONFERENCE\n", stderr);
    return 2;
  }
  const auto senderKey = Parse<std::uint32_t>(argv[1]);
  const auto recipientKey = Parse<std::uint32_t>(argv[2]);
  const auto conference = Parse<int16_t>(argv[3]);
  if (!senderKey || !recipientKey) Refuse("a user key is a number from 0 to 4294967295", "", 2);

  StartToolkit();
  // The toolkit takes the conference on trust: the program keeps it within the board's range.
  if (!conference || *conference < 1 || *conference > NumberOfMessageAreas) {
    Refuse("no conference of this board has the number ", argv[3], 2);
  }
  const int16_t sender = FindUser(*senderKey, argv[1]);
  const int16_t recipient = FindUser(*recipientKey, argv[2]);

  const Counts before = ReadCounts(sender, recipient, *conference);
  KivUpdateFromAndTo(*senderKey, *recipientKey, *conference);
  const Counts after = ReadCounts(sender, recipient, *conference);

  std::printf("Message from key %lu (record %d) to key %lu (record %d) in conference %d\n",
              static_cast<unsigned long>(*senderKey), sender, static_cast<unsigned long>(*recipientKey), recipient,
              *conference);
  std::printf("Sender's messages posted: %lu -> %lu\n", static_cast<unsigned long>(before.posted),
              static_cast<unsigned long>(after.posted));
  std::printf("Recipient's messages waiting in conference %d: %d -> %d\n", *conference, before.waiting,
              after.waiting);
  return 0;
}
