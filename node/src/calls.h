// Calls of the board handle made off the event loop. A call is built on the JavaScript thread,
// runs on a worker thread of the addon's own, and is settled back on the JavaScript thread, where
// its Promise is resolved or rejected.
#ifndef KIV_NODE_CALLS_H
#define KIV_NODE_CALLS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <napi.h>

#include <kiv/board.h>

namespace kivnode {

// What a call of the handle came to, taken on the thread that made it (the handle's message,
// path and errno are per thread).
struct Outcome {
  kiv_status status = KIV_OK;
  bool aborted = false;  // the caller's AbortSignal ended the wait
  std::string message;
  std::string path;
  int error = 0;
};

// The failure of the last call on `board` (null: of the last kiv_board_open) of this thread.
Outcome FailureOf(const kiv_board* board, kiv_status status);

// The rejection of an outcome that failed: a plain object that lib/errors.js turns into the
// face's error ({status, message, path, errno} or {aborted: true}).
Napi::Value RejectionOf(Napi::Env env, const Outcome& outcome);

// How long a call may wait for another node, and the caller's abort. The flag is an Int32Array
// of a SharedArrayBuffer that the JavaScript side sets to 1, with Atomics.store, on an abort.
class Patience {
 public:
  Patience() = default;
  Patience(Napi::Value flag, unsigned bound_seconds);

  bool Aborted() const;
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  // Runs `attempt` (a call of a handle that waits a second at most) again while it finds the
  // record held, until the bound passes or, when `abortable`, the caller aborts between two
  // attempts.
  template <typename Attempt>
  kiv_status Retry(const kiv_board* board, Outcome& outcome, Attempt attempt, bool abortable = true) const {
    for (;;) {
      kiv_status status = attempt();
      if (status == KIV_OK) return status;
      outcome = FailureOf(board, status);
      if (status != KIV_HELD || Expired()) return status;
      if (abortable && Aborted()) {
        outcome.aborted = true;
        return status;
      }
    }
  }

 private:
  Napi::Reference<Napi::Value> keep_;  // the flag's buffer lives while the call runs
  const int32_t* flag_ = nullptr;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// One call. Run happens on a worker and must not touch JavaScript; Settle happens on the
// JavaScript thread and resolves or rejects the Promise.
class Call {
 public:
  explicit Call(Napi::Env env) : deferred_(Napi::Promise::Deferred::New(env)) {}
  virtual ~Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  virtual void Run() = 0;
  virtual void Settle(Napi::Env env) = 0;
  Napi::Promise::Deferred& Deferred() { return deferred_; }

 private:
  Napi::Promise::Deferred deferred_;
};

// Hands the call to a worker and returns its Promise.
Napi::Value Start(Napi::Env env, std::unique_ptr<Call> call);

// Sets up this environment's channel back from the workers; once per environment.
void InitCalls(Napi::Env env);

}  // namespace kivnode

#endif
