// The message counters of the users: MessagesPosted in USERS.DAT, and WaitingMessages of each
// conference in USERS.SUP. Each record is read, changed and written back under one lock of its
// bytes, so that a change that another node makes at the same time is never lost.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <kiv/general.h>

#include "internal.h"

namespace {

constexpr int kMostWaitingMessages = std::numeric_limits<int16_t>::max();
constexpr uint32_t kMostMessagesPosted = std::numeric_limits<uint32_t>::max();

// Only a conference of the board has an entry in a supplemental record; any other number would
// reach bytes outside the conference part.
bool IsConference(int16_t conference) { return conference >= 1 && conference <= NumberOfMessageAreas; }

// The entry of the conference in the supplemental record held in UsersSupMessages.
USERSSUPMESSAGE& EntryOf(int16_t conference) { return UsersSupMessages[conference - 1]; }

// Counts stop at the largest value that their fields hold instead of wrapping around; sums are
// formed in full width.
void CountPostedMessage() {
  if (UsersData.MessagesPosted < kMostMessagesPosted) ++UsersData.MessagesPosted;
}

void CountWaitingMessage(int16_t conference) {
  USERSSUPMESSAGE& entry = EntryOf(conference);
  entry.WaitingMessages = int16_t(std::min(entry.WaitingMessages + 1, kMostWaitingMessages));
}

// A count that the change would take below 0 becomes 0.
void AdjustWaitingMessages(int16_t conference, int16_t change) {
  USERSSUPMESSAGE& entry = EntryOf(conference);
  entry.WaitingMessages = int16_t(std::clamp(entry.WaitingMessages + change, 0, kMostWaitingMessages));
}

}  // namespace

void KivUpdateFromAndTo(uint32_t sender, uint32_t recipient, int16_t conference) {
  kiv::Run([&] {
    if (!IsConference(conference)) return kiv::Failure{};
    const int16_t senderRecord = kiv::FindUser(sender);
    if (senderRecord != -1) {
      if (const kiv::Failure failure = kiv::ChangeUSERSDAT(senderRecord, CountPostedMessage)) return failure;
    }
    const int16_t recipientRecord = kiv::FindUser(recipient);
    if (recipientRecord == -1) return kiv::Failure{};
    return kiv::ChangeUSERSSUP(recipientRecord, [conference] { CountWaitingMessage(conference); });
  });
}

void KivAdjustWaitingMessages(uint32_t user, int16_t conference, int16_t change) {
  kiv::Run([&] {
    const int16_t record = IsConference(conference) ? kiv::FindUser(user) : int16_t(-1);
    if (record == -1) return kiv::Failure{};
    return kiv::ChangeUSERSSUP(record, [conference, change] { AdjustWaitingMessages(conference, change); });
  });
}
