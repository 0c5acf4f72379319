/* listrecords [FILE]
 *
 * Lists every file of a board that the toolkit knows, with its place, its record size and the
 * fields of its records (offset, width, kind); or, given a file's name in any letter case
 * ("users.sup", "M0007.IDX"), that file alone. Needs no board: the table is the library's. */
#include <kiv/records.h>

#include <stdio.h>

static const char *PlaceName(kiv_place place) {
  switch (place) {
    case KIV_PLACE_NODE_DIRECTORY: return "node's directory";
    case KIV_PLACE_MAIN_DIRECTORY: return "main directory";
    case KIV_PLACE_MWORK: return "MWORK directory";
    case KIV_PLACE_CALLERS_DIRECTORY: return "caller's directory";
  }
  return "?";
}

static const char *KindName(kiv_field_kind kind) {
  switch (kind) {
    case KIV_FIELD_SIGNED: return "signed";
    case KIV_FIELD_UNSIGNED: return "unsigned";
    case KIV_FIELD_TEXT: return "text";
    case KIV_FIELD_BYTES: return "bytes";
  }
  return "?";
}

static const char *RepeatName(kiv_repeat repeat) {
  switch (repeat) {
    case KIV_REPEAT_ONCE: return "";
    case KIV_REPEAT_PER_CONFERENCE: return ", once per conference";
    case KIV_REPEAT_PER_FILE_AREA: return ", once per file area";
  }
  return "?";
}

static void ListFile(const kiv_file_info *file) {
  printf("%s, in the %s: ", file->name, PlaceName(file->place));
  if (file->part_count == 0) {
    printf("text\n");
  } else if (file->record_size == 0) {
    /* The size depends on the board: as on one of 3 conferences and 2 file areas. */
    printf("records of %zu bytes on a board of 3 conferences and 2 file areas\n", kiv_file_record_size(file, 3, 2));
  } else {
    printf("records of %zu bytes\n", file->record_size);
  }
  for (size_t p = 0; p < file->part_count; p++) {
    const kiv_part_info *part = kiv_part_at(file, p);
    printf("  %s, %zu bytes%s\n", part->record, part->size, RepeatName(part->repeat));
    for (size_t f = 0; f < part->field_count; f++) {
      const kiv_field_info *field = kiv_field_at(part, f);
      printf("    %4zu %4zu %-8s %s\n", field->offset, field->width, KindName(field->kind), field->name);
    }
  }
}

int main(int argc, char **argv) {
  if (argc > 1) {
    const kiv_file_info *file = kiv_file_find(argv[1]);
    if (file == NULL) {
      fprintf(stderr, "listrecords: %s is none of the board's files\n", argv[1]);
      return 1;
    }
    ListFile(file);
    return 0;
  }
  for (size_t i = 0; i < kiv_file_count(); i++) ListFile(kiv_file_at(i));
  return 0;
}
