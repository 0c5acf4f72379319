// The library's table of files, parts and fields as JavaScript objects.
#ifndef KIV_NODE_TABLE_H
#define KIV_NODE_TABLE_H

#include <napi.h>

namespace kivnode {

// table(): [{name, family, place, recordSize, parts: [{record, size, repeat, fields: [{name,
// offset, width, kind}]}]}], in the table's order; the enumerations as words ("numbered",
// "perConference", "signed").
Napi::Value Table(const Napi::CallbackInfo& info);

}  // namespace kivnode

#endif
