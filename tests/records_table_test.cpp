// The table of <kiv/records.h>: lookups by name as a program makes them, and agreement with the
// board tool's own table of fields, which moves onto this one later.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>

#include <kiv/records.h>


namespace {

struct Lookup {
  const char* asked;
  const char* found;  // null: no file
};

TEST(RecordsTable, FindsAFileByItsNameInAnyCaseAndAConferencesFileByItsNumber) {
  const Lookup cases[] = {
      {"NODE.DAT", "NODE.DAT"},
      {"node.dat", "NODE.DAT"},
      {"Sysdat1.Dat", "SYSDAT1.DAT"},
      {"doors.tmp", "DOORS.TMP"},
      {"Mnnnn.PTR", "Mnnnn.PTR"},
      {"mnnnn.ptr", "Mnnnn.PTR"},
      {"M0007.IDX", "Mnnnn.IDX"},
      {"m0007.idx", "Mnnnn.IDX"},
      {"M12345.TXT", "Mnnnn.TXT"},
      {"M0001.PTR", "Mnnnn.PTR"},
      {"users.sup", "USERS.SUP"},
      {"ALIAS.IDX", "ALIAS.IDX"},
      {"M007.IDX", nullptr},
      {"M00X7.IDX", nullptr},
      {"M0007.DAT", nullptr},
      {"M0007", nullptr},
      {"NODE.DAT ", nullptr},
      {"NODE", nullptr},
      {"", nullptr},
      {"\\MWORK\\USERS.DAT", nullptr},
      {"USERS.DA", nullptr},
  };
  for (const Lookup& lookup : cases) {
    const kiv_file_info* file = kiv_file_find(lookup.asked);
    if (lookup.found == nullptr) {
      EXPECT_EQ(file, nullptr) << lookup.asked;
    } else {
      ASSERT_NE(file, nullptr) << lookup.asked;
      EXPECT_STREQ(file->name, lookup.found) << lookup.asked;
    }
  }
  EXPECT_EQ(kiv_file_find(nullptr), nullptr);
}

TEST(RecordsTable, FindsAFieldByItsMembersNameInTheFilesParts) {
  const kiv_file_info* node = kiv_file_find("NODE.DAT");
  const kiv_field_info* level = kiv_field_find(node, "NodeSecurityLevel");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->offset, 119u);
  EXPECT_EQ(level->width, 2u);
  EXPECT_EQ(level->kind, KIV_FIELD_SIGNED);
  EXPECT_EQ(kiv_field_find(node, "nodesecuritylevel"), nullptr);  // a member's name keeps its case
  EXPECT_EQ(kiv_field_find(node, "MessagesPosted"), nullptr);     // another file's field
  EXPECT_EQ(kiv_field_find(node, nullptr), nullptr);

  const kiv_file_info* sup = kiv_file_find("USERS.SUP");
  const kiv_field_info* waiting = kiv_field_find(sup, "WaitingMessages");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting, kiv_field_at(kiv_part_at(sup, 0), 1));
  EXPECT_EQ(kiv_field_find(sup, "Data"), kiv_field_at(kiv_part_at(sup, 1), 0));
}

TEST(RecordsTable, GivesNothingPastItsEndNorForAPointerNotOfIt) {
  const std::size_t count = kiv_file_count();
  ASSERT_EQ(count, 13u);
  EXPECT_EQ(kiv_file_at(count), nullptr);
  const kiv_file_info* node = kiv_file_at(0);
  EXPECT_EQ(kiv_part_at(node, 1), nullptr);
  EXPECT_EQ(kiv_field_at(kiv_part_at(node, 0), 26), nullptr);
  EXPECT_EQ(kiv_part_at(kiv_file_find("Mnnnn.TXT"), 0), nullptr);

  const kiv_file_info copy = *node;  // the same bytes at another address: not the table's
  const kiv_part_info part = *kiv_part_at(node, 0);
  EXPECT_EQ(kiv_part_at(&copy, 0), nullptr);
  EXPECT_EQ(kiv_field_find(&copy, "NodeNumber"), nullptr);
  EXPECT_EQ(kiv_field_at(&part, 0), nullptr);
  EXPECT_EQ(kiv_file_record_size(&copy, 1, 1), 0u);
  EXPECT_EQ(kiv_part_at(nullptr, 0), nullptr);
  EXPECT_EQ(kiv_field_at(nullptr, 0), nullptr);
}

TEST(RecordsTable, SizesASupplementalRecordByTheBoardsCounts) {
  const kiv_file_info* sup = kiv_file_find("USERS.SUP");
  EXPECT_EQ(sup->record_size, 0u);
  // 10 bytes a conference and 2 a file area.
  EXPECT_EQ(kiv_file_record_size(sup, 3, 2), 34u);
  EXPECT_EQ(kiv_file_record_size(sup, 0, 0), 0u);
  EXPECT_EQ(kiv_file_record_size(sup, 32767, 32767), 10u * 32767 + 2u * 32767);
  EXPECT_EQ(kiv_file_record_size(sup, -1, 2), 0u);
  EXPECT_EQ(kiv_file_record_size(sup, 3, 32768), 0u);
  EXPECT_EQ(kiv_file_record_size(sup, LONG_MAX, 2), 0u);  // no product that wraps
  EXPECT_EQ(kiv_file_record_size(kiv_file_find("FAREA.DAT"), 3, 2), 1280u);
  EXPECT_EQ(kiv_file_record_size(kiv_file_find("M0001.TXT"), 3, 2), 0u);
}

}  // namespace
