// The workers that make the handle's calls, and the way back to the event loop.
//
// Why threads of the addon's own rather than libuv's pool: a call may wait for another node for
// up to the nodes' minute, and libuv's pool (four threads by default) also does the process's
// file system and name look-ups, which would stall behind a few waits.
//
// The workers. A call is taken by a worker that is awake (running a call, or looking for the
// next one) as soon as it is free; a sleeping worker is woken, or a first one started, only when
// none is awake. A call that waits for another node keeps its worker, so a supervisor looks,
// while calls are queued, whether any worker took a call in the last kStall: when none did, the
// awake ones are all held up, and it wakes a sleeping worker or starts one more, up to
// kMaxWorkers. So a server with calls waiting goes on with the others within a few
// milliseconds, while a stream of quick calls is served by one worker that never sleeps between
// them: a wake-up per call, and workers contending for the calls, would cost more than the calls
// themselves. A worker never ends: at the process's end they end with it, and a call that
// finishes after its environment has gone is dropped unsettled (see Channel).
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
constexpr auto kStall = std::chrono::milliseconds(2);
// Speed, by bench/node_transfer (ratio Node/C, board.read, 64 in flight): a worker looks awhile
// for the next call before it sleeps. The plain fallback sleeps at once.
#ifdef KIV_SPEED_TRICKS
constexpr auto kLook = std::chrono::microseconds(50);
#else
constexpr auto kLook = std::chrono::microseconds(0);
#endif

class Workers {
 public:
  Workers() {
    std::thread([this] { Supervise(); }).detach();
  }

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    if (started_ == sleeping_) {
      Wake();
    } else if (!watching_) {
      stalled_.notify_one();
    }
  }

 private:
  // A sleeping worker woken, or one more started. REQUIRES: mutex_ held.
  void Wake() {
    if (sleeping_ > 0) {
      --sleeping_;  // counted awake from now, so that the next call does not wake another
      ++woken_;
      ready_.notify_one();
    } else if (started_ < kMaxWorkers) {
      ++started_;
      std::thread([this] { Work(); }).detach();
    }
  }

  void Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        hold.unlock();
        LookAwhile();
        hold.lock();
      }
      while (jobs_.empty()) {
        ++sleeping_;
        ready_.wait(hold, [this] { return woken_ > 0; });
        --woken_;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      ++taken_;
      hold.unlock();
      job();
      hold.lock();
    }
  }

  // A worker that finds no call looks again for kLook before it sleeps: in a stream of calls
  // the next one is usually there by then, and taken without a wake-up.
  void LookAwhile() const {
    const auto until = std::chrono::steady_clock::now() + kLook;
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }

  void Supervise() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      stalled_.wait(hold, [this] { return !jobs_.empty(); });
      const std::uint64_t taken = taken_;
      watching_ = true;
      stalled_.wait_for(hold, kStall, [] { return false; });
      watching_ = false;
      if (taken_ == taken && !jobs_.empty()) Wake();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;           // a sleeping worker is woken
  std::condition_variable stalled_;         // calls are queued, for the supervisor
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t started_ = 0;                 // guarded by mutex_
  std::size_t sleeping_ = 0;                // guarded by mutex_: workers asleep and not yet woken
  std::size_t woken_ = 0;                   // guarded by mutex_: wake-ups not yet taken
  std::uint64_t taken_ = 0;                 // guarded by mutex_: calls that workers took, ever
  bool watching_ = false;                   // guarded by mutex_: the supervisor waits out a kStall
  std::atomic<std::size_t> queued_ = 0;     // jobs_.size(), for a worker that looks without the mutex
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
    static_cast<void>(call.release());  // its references belong to a torn-down environment: nothing may touch them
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
