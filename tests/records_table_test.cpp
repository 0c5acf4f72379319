// The table of <kiv/records.h>: lookups by name as a program makes them, and agreement with the
// board tool's own table of fields, which moves onto this one later.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <kiv/records.h>

#include "fields.h"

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

// The board tool's kinds as the table gives them: a kind and a width.
struct ToolKind {
  kiv_field_kind kind;
  std::size_t width;  // 0: any
};

ToolKind TableKindOf(kivboard::Kind kind) {
  switch (kind) {
    case kivboard::Kind::kText: return {KIV_FIELD_TEXT, 0};
    case kivboard::Kind::kBytes: return {KIV_FIELD_BYTES, 0};
    case kivboard::Kind::kInt16: return {KIV_FIELD_SIGNED, 2};
    case kivboard::Kind::kUint16: return {KIV_FIELD_UNSIGNED, 2};
    case kivboard::Kind::kInt32: return {KIV_FIELD_SIGNED, 4};
    case kivboard::Kind::kUint32: return {KIV_FIELD_UNSIGNED, 4};
  }
  return {};
}

// A file's fields as the tool names them: a repeated part's fields with "[n]" after them, for
// each conference or file area from 1, and a part of one field by the part's name ("FileArea").
std::vector<kivboard::Field> TableFields(const kiv_file_info* file, int conferences, int fileAreas) {
  std::vector<kivboard::Field> fields;
  std::size_t start = 0;
  for (std::size_t p = 0; p < file->part_count; ++p) {
    const kiv_part_info* part = kiv_part_at(file, p);
    const int times = part->repeat == KIV_REPEAT_ONCE             ? 1
                      : part->repeat == KIV_REPEAT_PER_CONFERENCE ? conferences
                                                                  : fileAreas;
    for (int n = 1; n <= times; ++n, start += part->size) {
      const std::string index = part->repeat == KIV_REPEAT_ONCE ? "" : "[" + std::to_string(n) + "]";
      for (std::size_t f = 0; f < part->field_count; ++f) {
        const kiv_field_info* field = kiv_field_at(part, f);
        fields.push_back({field->name + index, start + field->offset, field->width, kivboard::Kind::kText});
      }
    }
  }
  return fields;
}

void ExpectSameFields(const kiv_file_info* file, const kivboard::Layout& layout, int conferences, int fileAreas) {
  const std::vector<kivboard::Field> ours = TableFields(file, conferences, fileAreas);
  ASSERT_EQ(ours.size(), layout.fields.size()) << file->name;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const kivboard::Field& theirs = layout.fields[i];
    const kiv_field_info* field = kiv_field_find(file, ours[i].name.substr(0, ours[i].name.find('[')).c_str());
    const ToolKind kind = TableKindOf(theirs.kind);
    // USERS.SUP's one file-area field is the tool's FileArea[n].
    if (theirs.name.rfind("FileArea[", 0) != 0) {
      EXPECT_EQ(ours[i].name, theirs.name) << file->name;
    }
    EXPECT_EQ(ours[i].offset, theirs.offset) << file->name << " " << theirs.name;
    EXPECT_EQ(ours[i].width, theirs.width) << file->name << " " << theirs.name;
    ASSERT_NE(field, nullptr) << theirs.name;
    EXPECT_EQ(field->kind, kind.kind) << file->name << " " << theirs.name;
    if (kind.width != 0) {
      EXPECT_EQ(field->width, kind.width) << file->name << " " << theirs.name;
    }
  }
}

// A name of the file as the board has it: a conference's file for conference 7.
std::string BoardName(const kiv_file_info* file) {
  std::string name = file->name;
  if (const std::size_t n = name.find("nnnn"); n != std::string::npos) name.replace(n, 4, "0007");
  return name;
}

TEST(RecordsTable, AgreesWithTheBoardToolsTableOfFields) {
  for (std::size_t i = 0; i < kiv_file_count(); ++i) {
    const kiv_file_info* file = kiv_file_at(i);
    SCOPED_TRACE(file->name);
    if (file->part_count == 0) {  // text: the tool shows no fields of it
      EXPECT_EQ(kivboard::LayoutOf(BoardName(file)), std::nullopt);
      continue;
    }
    if (file->record_size == 0) {  // USERS.SUP, whose layout the tool makes from the board's counts
      for (const auto& [conferences, fileAreas] : {std::pair{3, 2}, {1, 0}, {0, 4}}) {
        const kivboard::Layout layout = kivboard::SupplementalLayout(conferences, fileAreas);
        EXPECT_EQ(layout.size, kiv_file_record_size(file, conferences, fileAreas));
        ExpectSameFields(file, layout, conferences, fileAreas);
      }
      continue;
    }
    const std::optional<kivboard::Layout> layout = kivboard::LayoutOf(BoardName(file));
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->size, file->record_size);
    EXPECT_EQ(kivboard::IsConfiguration(file->name), file->family == KIV_FAMILY_CONFIGURATION);
    ExpectSameFields(file, *layout, 0, 0);
  }
}

}  // namespace
