// The library's table (<kiv/records.h>) for the Python face, which makes its record classes from
// it, and the board handle's statuses with their words: the module keeps no layout of its own.
#include <array>
#include <cstddef>
#include <utility>

#include <kiv/board.h>
#include <kiv/records.h>

#include "core.h"

namespace core {
namespace {

const char* KindName(kiv_field_kind kind) {
  switch (kind) {
    case KIV_FIELD_SIGNED: return "signed";
    case KIV_FIELD_UNSIGNED: return "unsigned";
    case KIV_FIELD_TEXT: return "text";
    case KIV_FIELD_BYTES: return "bytes";
  }
  return "bytes";  // a kind of a later table: carried as it is
}

py::list FieldsOf(const kiv_part_info* part) {
  py::list fields;
  for (std::size_t i = 0; const kiv_field_info* field = kiv_field_at(part, i); ++i) {
    fields.append(py::make_tuple(field->name, field->offset, field->width, KindName(field->kind)));
  }
  return fields;
}

// Every file of the table in its order: (name, family, place, record size, parts), each part
// (record type, size, repeat, fields) and each field (name, offset, width, kind).
py::list Files() {
  py::list files;
  for (std::size_t i = 0; const kiv_file_info* file = kiv_file_at(i); ++i) {
    py::list parts;
    for (std::size_t p = 0; const kiv_part_info* part = kiv_part_at(file, p); ++p) {
      parts.append(py::make_tuple(part->record, part->size, int(part->repeat), FieldsOf(part)));
    }
    files.append(py::make_tuple(file->name, int(file->family), int(file->place), file->record_size, parts));
  }
  return files;
}

// The statuses of <kiv/board.h>: (name, value, kiv_status_text).
py::list Statuses() {
  constexpr std::array<std::pair<const char*, kiv_status>, 9> kStatuses = {{
      {"OK", KIV_OK},
      {"HELD", KIV_HELD},
      {"NOT_FOUND", KIV_NOT_FOUND},
      {"NO_PERMISSION", KIV_NO_PERMISSION},
      {"OUT_OF_RANGE", KIV_OUT_OF_RANGE},
      {"MALFORMED", KIV_MALFORMED},
      {"IO", KIV_IO},
      {"NO_MEMORY", KIV_NO_MEMORY},
      {"MISUSE", KIV_MISUSE},
  }};
  py::list statuses;
  for (const auto& [name, status] : kStatuses) statuses.append(py::make_tuple(name, int(status), kiv_status_text(status)));
  return statuses;
}

}  // namespace

void DefineTable(py::module_& module) {
  module.def("files", Files, "The library's table: every file with its parts and their fields.");
  module.def("statuses", Statuses, "The board handle's statuses: (name, value, words).");
}

}  // namespace core
