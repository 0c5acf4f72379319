// The workers that make the handle's calls, and the way back to the event loop.
//
// Why threads of the addon's own rather than libuv's pool: a call may wait for another node for
// up to the nodes' minute, and libuv's pool (four threads by default) also does the process's
// file system and name look-ups, which would stall behind a few waits. The addon starts a worker
// whenever a call arrives and none is idle, up to kMaxWorkers; a worker never ends, and waits
// for the next call when idle. They are detached: at the process's end they end with it, and a
// call that finishes after its environment has gone is dropped unsettled (see Channel).
//
// The way back is one thread-safe function per environment, called once for each batch of
// finished calls (when the list of finished calls was empty), so that many calls finishing
// together cost the event loop one wake-up. It keeps the event loop alive only while a call is
// pending.
#include "calls.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kivnode {
namespace {

constexpr std::size_t kMaxWorkers = 64;

class Workers {
 public:
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && started_ < kMaxWorkers) {
      ++started_;
      std::thread([this] { Work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(hold, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t idle_ = 0;                    // guarded by mutex_
  std::size_t started_ = 0;                 // guarded by mutex_
};

// Never destroyed: detached workers use it until the process ends.
Workers& TheWorkers() {
  static Workers* workers = new Workers;
  return *workers;
}

void Deliver(Napi::Env env, Napi::Function, void* context, void*);
using Wake = Napi::TypedThreadSafeFunction<void, void, Deliver>;

// The calls of one environment that have finished, waiting for the event loop.
struct Channel {
  std::mutex mutex;
  std::vector<Call*> finished;  // guarded by mutex
  bool gone = false;            // guarded by mutex: the environment is being torn down
  Wake wake;
  std::size_t pending = 0;  // the JavaScript thread's alone
};

// Runs on the JavaScript thread: settles every finished call.
void Deliver(Napi::Env env, Napi::Function, void* context, void*) {
  if (env == nullptr) return;  // the environment is going away
  auto& channel = *static_cast<std::shared_ptr<Channel>*>(context);
  std::vector<Call*> finished;
  {
    std::lock_guard<std::mutex> hold(channel->mutex);
    finished.swap(channel->finished);
  }
  for (Call* call : finished) {
    Napi::HandleScope scope(env);
    std::unique_ptr<Call> owned(call);
    owned->Settle(env);
    if (--channel->pending == 0) channel->wake.Unref(env);
  }
}

void Finish(const std::shared_ptr<Channel>& channel, std::unique_ptr<Call> call) {
  std::lock_guard<std::mutex> hold(channel->mutex);
  if (channel->gone) {
    call.release();  // its references belong to a torn-down environment: nothing may touch them
    return;
  }
  bool first = channel->finished.empty();
  channel->finished.push_back(call.release());
  if (first) channel->wake.NonBlockingCall();
}

}  // namespace

Outcome FailureOf(const kiv_board* board, kiv_status status) {
  Outcome outcome;
  outcome.status = status;
  outcome.message = kiv_board_message(board);
  outcome.path = kiv_board_path(board);
  outcome.error = kiv_board_errno(board);
  return outcome;
}

Napi::Value RejectionOf(Napi::Env env, const Outcome& outcome) {
  Napi::Object rejection = Napi::Object::New(env);
  if (outcome.aborted) {
    rejection.Set("aborted", true);
    return rejection;
  }
  rejection.Set("status", static_cast<double>(outcome.status));
  rejection.Set("message", outcome.message);
  rejection.Set("path", outcome.path);
  rejection.Set("errno", outcome.error);
  return rejection;
}

Patience::Patience(Napi::Value flag, unsigned bound_seconds)
    : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds)) {
  if (!flag.IsTypedArray()) return;
  Napi::TypedArray array = flag.As<Napi::TypedArray>();
  if (array.TypedArrayType() != napi_int32_array || array.ElementLength() < 1) return;
  keep_ = Napi::Persistent(flag);
  flag_ = array.As<Napi::Int32Array>().Data();
}

bool Patience::Aborted() const {
  return flag_ != nullptr && std::atomic_ref<const int32_t>(*flag_).load(std::memory_order_acquire) != 0;
}

Napi::Value Start(Napi::Env env, std::unique_ptr<Call> call) {
  auto channel = *env.GetInstanceData<std::shared_ptr<Channel>>();
  Napi::Promise promise = call->Deferred().Promise();
  if (channel->pending++ == 0) channel->wake.Ref(env);
  TheWorkers().Post([channel, call = call.release()] {
    std::unique_ptr<Call> owned(call);
    owned->Run();
    Finish(channel, std::move(owned));
  });
  return promise;
}

void InitCalls(Napi::Env env) {
  auto* channel = new std::shared_ptr<Channel>(std::make_shared<Channel>());
  (*channel)->wake = Wake::New(env, "kiv", 0, 1, channel);
  (*channel)->wake.Unref(env);
  env.SetInstanceData<std::shared_ptr<Channel>>(channel);
  // Before the thread-safe function's own clean-up (hooks run in the reverse order of their
  // adding): workers finishing later drop their calls instead of waking a closed function.
  env.AddCleanupHook([channel] {
    std::lock_guard<std::mutex> hold((*channel)->mutex);
    (*channel)->gone = true;
    (*channel)->wake.Release();
  });
}

}  // namespace kivnode
