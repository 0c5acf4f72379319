// The library's table of files and fields (<kiv/records.h>), handed to lib/records.js, which
// converts between records and objects by it.
#include "table.h"

#include <kiv/records.h>

namespace kivnode {
namespace {

// The switch has no default label, so a compiler that checks switches over enumerations can point
// out an enumerator without a case. A value that matches no case leaves the switch and comes out
// as "unknown".
const char* FamilyName(kiv_family family) {
  switch (family) {
    case KIV_FAMILY_CONFIGURATION: return "configuration";
    case KIV_FAMILY_NUMBERED: return "numbered";
    case KIV_FAMILY_USER_INDEX: return "userIndex";
  }
  return "unknown";
}

const char* PlaceName(kiv_place place) {
  switch (place) {
    case KIV_PLACE_NODE_DIRECTORY: return "nodeDirectory";
    case KIV_PLACE_MAIN_DIRECTORY: return "mainDirectory";
    case KIV_PLACE_MWORK: return "mwork";
    case KIV_PLACE_CALLERS_DIRECTORY: return "callersDirectory";
  }
  return "unknown";
}

const char* KindName(kiv_field_kind kind) {
  switch (kind) {
    case KIV_FIELD_SIGNED: return "signed";
    case KIV_FIELD_UNSIGNED: return "unsigned";
    case KIV_FIELD_TEXT: return "text";
    case KIV_FIELD_BYTES: return "bytes";
  }
  return "unknown";
}

const char* RepeatName(kiv_repeat repeat) {
  switch (repeat) {
    case KIV_REPEAT_ONCE: return "once";
    case KIV_REPEAT_PER_CONFERENCE: return "perConference";
    case KIV_REPEAT_PER_FILE_AREA: return "perFileArea";
  }
  return "unknown";
}

// Offset and width cross as doubles, the form of a JavaScript number, which holds whole numbers
// exactly up to 2^53.
Napi::Object FieldOf(Napi::Env env, const kiv_field_info& field) {
  Napi::Object described = Napi::Object::New(env);
  described.Set("name", field.name);
  described.Set("offset", static_cast<double>(field.offset));
  described.Set("width", static_cast<double>(field.width));
  described.Set("kind", KindName(field.kind));
  return described;
}

Napi::Object PartOf(Napi::Env env, const kiv_part_info& part) {
  Napi::Object described = Napi::Object::New(env);
  described.Set("record", part.record);
  described.Set("size", static_cast<double>(part.size));
  described.Set("repeat", RepeatName(part.repeat));
  Napi::Array fields = Napi::Array::New(env);
  // The library gives no count here: the loop asks for index 0, 1, 2 and so on until the answer is
  // null. With three fields, i = 3 ends it; with none, the array stays empty. The same index
  // places the element, which keeps the library's order.
  for (std::size_t i = 0; const kiv_field_info* field = kiv_field_at(&part, i); ++i)
    fields.Set(i, FieldOf(env, *field));
  described.Set("fields", fields);
  return described;
}

Napi::Object FileOf(Napi::Env env, const kiv_file_info& file) {
  Napi::Object described = Napi::Object::New(env);
  described.Set("name", file.name);
  described.Set("family", FamilyName(file.family));
  described.Set("place", PlaceName(file.place));
  described.Set("recordSize", static_cast<double>(file.record_size));
  Napi::Array parts = Napi::Array::New(env);
  // PartOf takes the entry by reference, so the address it hands to kiv_field_at is the very one
  // that kiv_part_at returned.
  for (std::size_t i = 0; const kiv_part_info* part = kiv_part_at(&file, i); ++i) parts.Set(i, PartOf(env, *part));
  described.Set("parts", parts);
  return described;
}

}  // namespace

// Reads no arguments and builds the whole tree anew on each call, so a caller that changes its
// result does not alter a later one.
Napi::Value Table(const Napi::CallbackInfo& info) {
  Napi::Array files = Napi::Array::New(info.Env());
  for (std::size_t i = 0; const kiv_file_info* file = kiv_file_at(i); ++i) files.Set(i, FileOf(info.Env(), *file));
  return files;
}

}  // namespace kivnode
