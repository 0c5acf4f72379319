// The addon kiv.node: the library's table, the opening of a board and its calls. lib/ makes
// the package's face of them.
#include <napi.h>

#include <kiv/board.h>

#include "board.h"
#include "calls.h"
#include "table.h"

namespace kivnode {

Napi::Value StatusText(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(),
                           kiv_status_text(static_cast<kiv_status>(info[0].As<Napi::Number>().Int32Value())));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  InitCalls(env);
  exports.Set("table", Napi::Function::New<Table>(env, "table"));
  exports.Set("statusText", Napi::Function::New<StatusText>(env, "statusText"));
  exports.Set("open", Napi::Function::New<Board::Open>(env, "open"));
  exports.Set("Board", Board::Define(env));
  return exports;
}

}  // namespace kivnode

using kivnode::Init;
NODE_API_MODULE(kiv, Init)
