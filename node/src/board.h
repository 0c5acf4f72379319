// An open board as the addon holds it: the board handle that each call uses, closed once the
// face has closed it and no call of it is running.
#ifndef KIV_NODE_BOARD_H
#define KIV_NODE_BOARD_H

#include <mutex>
#include <string>

#include <napi.h>

#include <kiv/board.h>

#include "calls.h"

namespace kivnode {

// Two handles of one board. `quick` waits a second at most per attempt, so that a wait can be
// retried until the caller's bound and aborted between attempts; every call that may be made
// again after a "held" without changing the outcome uses it. `patient` (opened at its first
// use) waits the whole bound in one attempt, for the calls that change several records one
// after the other (the counters, the copy), which must never be made twice.
class Board : public Napi::ObjectWrap<Board> {
 public:
  static Napi::Function Define(Napi::Env env);
  // open(path, wait, boundSeconds, abortFlag): a Promise of {board, conferences, fileAreas}.
  static Napi::Value Open(const Napi::CallbackInfo& info);

  explicit Board(const Napi::CallbackInfo& info);
  ~Board() override;

  kiv_board* Quick() const { return quick_; }
  // The patient handle, opened now unless it is open; null with `outcome` said on failure.
  kiv_board* Patient(Outcome& outcome);
  unsigned BoundSeconds() const { return bound_seconds_; }
  // A call began or ended; the handles close when the last call after close() ends.
  void Began() { ++running_; }
  void Ended();

 private:
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value Closed(const Napi::CallbackInfo& info);
  Napi::Value MainDirectory(const Napi::CallbackInfo& info);
  Napi::Value RecordSize(const Napi::CallbackInfo& info);
  Napi::Value Read(const Napi::CallbackInfo& info);
  Napi::Value Write(const Napi::CallbackInfo& info);
  Napi::Value Change(const Napi::CallbackInfo& info);
  Napi::Value Count(const Napi::CallbackInfo& info);
  Napi::Value FindUser(const Napi::CallbackInfo& info);
  Napi::Value FindMessage(const Napi::CallbackInfo& info);
  Napi::Value MessagesCounted(const Napi::CallbackInfo& info);
  Napi::Value WaitingAdjust(const Napi::CallbackInfo& info);
  Napi::Value CopyFile(const Napi::CallbackInfo& info);
  void CloseHandles();

  kiv_board* quick_ = nullptr;
  std::mutex patient_mutex_;
  kiv_board* patient_ = nullptr;  // guarded by patient_mutex_
  std::string path_;
  kiv_wait wait_ = KIV_WAIT_SETTING;
  unsigned bound_seconds_ = 60;
  bool closed_ = false;
  unsigned running_ = 0;
};

}  // namespace kivnode

#endif
