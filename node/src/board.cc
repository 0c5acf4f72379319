// The board's calls. Each takes its arguments on the JavaScript thread (checked there already
// by lib/, which alone calls these), copies what a worker needs, and runs one call of the board
// handle on a worker: retried while it finds a record held, as calls.h says, for those that
// may be made twice; once, on the patient handle, for the others.
#include "board.h"

#include <cstring>
#include <utility>
#include <vector>

#include "calls.h"

namespace kivnode {
namespace {

constexpr unsigned kAttemptSeconds = 1;  // the quick handle's wait: the bound on an abort's delay

kiv_board_options OptionsOf(kiv_wait wait, unsigned seconds) {
  kiv_board_options options{};
  options.size = sizeof options;
  options.wait = wait;
  options.wait_seconds = seconds;
  return options;
}

// A file of the board as the arguments name it: the table's name, the conference, the directory
// (for DOORS.TMP; undefined for any other).
struct Place {
  const kiv_file_info* file = nullptr;
  long conference = 0;
  std::string directory;
  bool has_directory = false;

  kiv_where Where() const { return kiv_where{file, conference, has_directory ? directory.c_str() : nullptr}; }
};

Place PlaceOf(const Napi::CallbackInfo& info, std::size_t i) {
  Place place;
  place.file = kiv_file_find(info[i].As<Napi::String>().Utf8Value().c_str());
  place.conference = static_cast<long>(info[i + 1].As<Napi::Number>().Int64Value());
  place.has_directory = info[i + 2].IsString();
  if (place.has_directory) place.directory = info[i + 2].As<Napi::String>().Utf8Value();
  return place;
}

long LongOf(const Napi::Value& value) { return static_cast<long>(value.As<Napi::Number>().Int64Value()); }
uint32_t KeyOf(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }

Napi::Value NumberOrNull(Napi::Env env, kiv_status status, long number) {
  if (status == KIV_NOT_FOUND) return env.Null();
  return Napi::Number::New(env, static_cast<double>(number));
}

// A call of a board: Job::Run(board, outcome) on a worker returns the status; Job::Result(env)
// gives what the Promise resolves to. A job may take KIV_NOT_FOUND as an answer (a search).
template <typename Job>
class BoardCall final : public Call {
 public:
  BoardCall(const Napi::CallbackInfo& info, Board* board, Job job)
      : Call(info.Env()), keep_(Napi::Persistent(info.This().As<Napi::Object>())), board_(board), job_(std::move(job)) {
    board_->Began();
  }

  void Run() override { status_ = job_.Run(*board_, outcome_); }

  void Settle(Napi::Env env) override {
    board_->Ended();
    if (status_ == KIV_OK || (status_ == KIV_NOT_FOUND && Job::kNotFoundAnswers)) {
      Deferred().Resolve(job_.Result(env, status_));
    } else {
      Deferred().Reject(RejectionOf(env, outcome_));
    }
  }

 private:
  Napi::ObjectReference keep_;  // the board lives while its call runs
  Board* board_;
  Job job_;
  kiv_status status_ = KIV_OK;
  Outcome outcome_;
};

template <typename Job>
Napi::Value Begin(const Napi::CallbackInfo& info, Board* board, Job job) {
  return Start(info.Env(), std::make_unique<BoardCall<Job>>(info, board, std::move(job)));
}

struct ReadJob {
  static constexpr bool kNotFoundAnswers = false;
  Place place;
  long first, count;
  Patience patience;
  std::vector<unsigned char> bytes;

  kiv_status Run(Board& board, Outcome& outcome) {
    kiv_where where = place.Where();
    bytes.resize(kiv_board_record_size(board.Quick(), place.file) * static_cast<std::size_t>(count));
    return patience.Retry(board.Quick(), outcome, [&] {
      return kiv_records_read(board.Quick(), &where, first, count, bytes.data(), bytes.size());
    });
  }
  Napi::Value Result(Napi::Env env, kiv_status) {
    return Napi::Buffer<unsigned char>::Copy(env, bytes.data(), bytes.size());
  }
};

struct WriteJob {
  static constexpr bool kNotFoundAnswers = false;
  Place place;
  long first, count;
  Patience patience;
  std::vector<unsigned char> bytes;

  kiv_status Run(Board& board, Outcome& outcome) {
    kiv_where where = place.Where();
    return patience.Retry(board.Quick(), outcome, [&] {
      return kiv_records_write(board.Quick(), &where, first, count, bytes.data(), bytes.size());
    });
  }
  Napi::Value Result(Napi::Env env, kiv_status) { return env.Undefined(); }
};

// A field's change. A text's value is its characters and the NUL alone, so that the bytes after
// the NUL stay; when the bytes that it replaced hold no NUL, the field's old text went on past
// them, and the rest of it is read from the record after the change (which left it as it was).
// The change is made by then: that read is not aborted, and should it fail, the old text is
// given as far as the change replaced it.
struct ChangeJob {
  static constexpr bool kNotFoundAnswers = false;
  Place place;
  long n;
  std::size_t offset, width;
  Patience patience;
  std::vector<unsigned char> value;
  std::vector<unsigned char> previous;

  kiv_status Run(Board& board, Outcome& outcome) {
    kiv_where where = place.Where();
    previous.resize(value.size());
    kiv_status status = patience.Retry(board.Quick(), outcome, [&] {
      return kiv_record_change(board.Quick(), &where, n, offset, value.size(), value.data(), previous.data());
    });
    if (status != KIV_OK || value.size() == width || std::memchr(previous.data(), 0, previous.size()) != nullptr) {
      return status;
    }
    std::vector<unsigned char> record(kiv_board_record_size(board.Quick(), place.file));
    Outcome unused;
    const auto read = [&] { return kiv_record_read(board.Quick(), &where, n, record.data(), record.size()); };
    if (patience.Retry(board.Quick(), unused, read, false) == KIV_OK) {
      previous.insert(previous.end(), record.data() + offset + value.size(), record.data() + offset + width);
    }
    return KIV_OK;
  }
  Napi::Value Result(Napi::Env env, kiv_status) {
    return Napi::Buffer<unsigned char>::Copy(env, previous.data(), previous.size());
  }
};

struct CountJob {
  static constexpr bool kNotFoundAnswers = false;
  Place place;
  Patience patience;
  long count = 0;

  kiv_status Run(Board& board, Outcome& outcome) {
    kiv_where where = place.Where();
    return patience.Retry(board.Quick(), outcome, [&] { return kiv_record_count(board.Quick(), &where, &count); });
  }
  Napi::Value Result(Napi::Env env, kiv_status) { return Napi::Number::New(env, static_cast<double>(count)); }
};

struct FindUserJob {
  static constexpr bool kNotFoundAnswers = true;
  uint32_t key;
  Patience patience;
  long record = 0;

  kiv_status Run(Board& board, Outcome& outcome) {
    return patience.Retry(board.Quick(), outcome, [&] { return kiv_user_find(board.Quick(), key, &record); });
  }
  Napi::Value Result(Napi::Env env, kiv_status status) { return NumberOrNull(env, status, record); }
};

struct FindMessageJob {
  static constexpr bool kNotFoundAnswers = true;
  long conference;
  int32_t number;
  bool next;
  Patience patience;
  long record = 0;

  kiv_status Run(Board& board, Outcome& outcome) {
    auto search = next ? kiv_message_next : kiv_message_find;
    return patience.Retry(board.Quick(), outcome, [&] { return search(board.Quick(), conference, number, &record); });
  }
  Napi::Value Result(Napi::Env env, kiv_status status) { return NumberOrNull(env, status, record); }
};

// The calls that change several records, made once on the patient handle.
template <typename Change>
struct PatientJob {
  static constexpr bool kNotFoundAnswers = false;
  Change change;

  kiv_status Run(Board& board, Outcome& outcome) {
    kiv_board* patient = board.Patient(outcome);
    if (patient == nullptr) return outcome.status;
    kiv_status status = change(patient);
    if (status != KIV_OK) outcome = FailureOf(patient, status);
    return status;
  }
  Napi::Value Result(Napi::Env env, kiv_status) { return env.Undefined(); }
};
template <typename Change>
PatientJob<Change> Patiently(Change change) {
  return PatientJob<Change>{std::move(change)};
}

// The opening of a board, with the counts of its conferences and file areas that lay out
// USERS.SUP's record.
class OpenCall final : public Call {
 public:
  OpenCall(const Napi::CallbackInfo& info)
      : Call(info.Env()),
        path_(info[0].As<Napi::String>().Utf8Value()),
        wait_(static_cast<kiv_wait>(info[1].As<Napi::Number>().Int32Value())),
        patience_(info[3], info[2].As<Napi::Number>().Uint32Value()) {}

  void Run() override {
    kiv_board_options options = OptionsOf(wait_, kAttemptSeconds);
    status_ = patience_.Retry(nullptr, outcome_, [&] { return kiv_board_open(path_.c_str(), &options, &board_); });
    if (status_ != KIV_OK) return;
    status_ = Count("MCONF.DAT", conferences_);
    if (status_ == KIV_OK) status_ = Count("FAREA.DAT", file_areas_);
    if (status_ != KIV_OK) {
      kiv_board_close(board_);
      board_ = nullptr;
    }
  }

  void Settle(Napi::Env env) override {
    if (status_ != KIV_OK) {
      Deferred().Reject(RejectionOf(env, outcome_));
      return;
    }
    Napi::Object opened = Napi::Object::New(env);
    opened.Set("handle", Napi::External<kiv_board>::New(env, board_));
    opened.Set("conferences", static_cast<double>(conferences_));
    opened.Set("fileAreas", static_cast<double>(file_areas_));
    Deferred().Resolve(opened);
  }

 private:
  kiv_status Count(const char* name, long& count) {
    kiv_where where{kiv_file_find(name), 0, nullptr};
    return patience_.Retry(board_, outcome_, [&] { return kiv_record_count(board_, &where, &count); });
  }

  std::string path_;
  kiv_wait wait_;
  Patience patience_;
  kiv_board* board_ = nullptr;
  kiv_status status_ = KIV_OK;
  Outcome outcome_;
  long conferences_ = 0, file_areas_ = 0;
};

}  // namespace

Napi::Function Board::Define(Napi::Env env) {
  return DefineClass(env, "Board",
                     {
                         InstanceMethod<&Board::Close>("close"),
                         InstanceMethod<&Board::Closed>("closed"),
                         InstanceMethod<&Board::MainDirectory>("mainDirectory"),
                         InstanceMethod<&Board::RecordSize>("recordSize"),
                         InstanceMethod<&Board::Read>("read"),
                         InstanceMethod<&Board::Write>("write"),
                         InstanceMethod<&Board::Change>("change"),
                         InstanceMethod<&Board::Count>("count"),
                         InstanceMethod<&Board::FindUser>("findUser"),
                         InstanceMethod<&Board::FindMessage>("findMessage"),
                         InstanceMethod<&Board::MessagesCounted>("messagesCounted"),
                         InstanceMethod<&Board::WaitingAdjust>("waitingAdjust"),
                         InstanceMethod<&Board::CopyFile>("copyFile"),
                     });
}

Napi::Value Board::Open(const Napi::CallbackInfo& info) { return Start(info.Env(), std::make_unique<OpenCall>(info)); }

// new Board(handle, path, wait, boundSeconds): takes over the handle that open() gave.
Board::Board(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Board>(info),
      quick_(info[0].As<Napi::External<kiv_board>>().Data()),
      path_(info[1].As<Napi::String>().Utf8Value()),
      wait_(static_cast<kiv_wait>(info[2].As<Napi::Number>().Int32Value())),
      bound_seconds_(info[3].As<Napi::Number>().Uint32Value()) {}

// Collected while calls of it still run is impossible (each call keeps it); at an environment's
// end with calls running, its handles are left to the process's end rather than closed under
// them.
Board::~Board() {
  if (running_ == 0) CloseHandles();
}

kiv_board* Board::Patient(Outcome& outcome) {
  std::lock_guard<std::mutex> hold(patient_mutex_);
  if (patient_ != nullptr) return patient_;
  kiv_board_options options = OptionsOf(wait_, bound_seconds_);
  kiv_status status = kiv_board_open(path_.c_str(), &options, &patient_);
  if (status != KIV_OK) outcome = FailureOf(nullptr, status);
  return patient_;
}

void Board::Ended() {
  --running_;
  if (closed_ && running_ == 0) CloseHandles();
}

void Board::CloseHandles() {
  kiv_board_close(quick_);
  quick_ = nullptr;
  std::lock_guard<std::mutex> hold(patient_mutex_);
  kiv_board_close(patient_);
  patient_ = nullptr;
}

Napi::Value Board::Close(const Napi::CallbackInfo& info) {
  closed_ = true;
  if (running_ == 0) CloseHandles();
  return info.Env().Undefined();
}

Napi::Value Board::Closed(const Napi::CallbackInfo& info) { return Napi::Boolean::New(info.Env(), closed_); }

Napi::Value Board::MainDirectory(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kiv_board_main_directory(quick_));
}

Napi::Value Board::RecordSize(const Napi::CallbackInfo& info) {
  const kiv_file_info* file = kiv_file_find(info[0].As<Napi::String>().Utf8Value().c_str());
  return Napi::Number::New(info.Env(), static_cast<double>(kiv_board_record_size(quick_, file)));
}

// read(name, conference, directory, first, count, abortFlag): a Promise of the records' bytes.
Napi::Value Board::Read(const Napi::CallbackInfo& info) {
  return Begin(info, this,
               ReadJob{PlaceOf(info, 0), LongOf(info[3]), LongOf(info[4]), Patience(info[5], bound_seconds_), {}});
}

// write(name, conference, directory, first, count, bytes, abortFlag)
Napi::Value Board::Write(const Napi::CallbackInfo& info) {
  Napi::Uint8Array bytes = info[5].As<Napi::Uint8Array>();
  return Begin(info, this,
               WriteJob{PlaceOf(info, 0), LongOf(info[3]), LongOf(info[4]), Patience(info[6], bound_seconds_),
                        std::vector<unsigned char>(bytes.Data(), bytes.Data() + bytes.ByteLength())});
}

// change(name, conference, directory, n, offset, width, value, abortFlag): a Promise of the bytes
// that the field held (width of them).
Napi::Value Board::Change(const Napi::CallbackInfo& info) {
  Napi::Uint8Array value = info[6].As<Napi::Uint8Array>();
  return Begin(info, this,
               ChangeJob{PlaceOf(info, 0),
                         LongOf(info[3]),
                         static_cast<std::size_t>(LongOf(info[4])),
                         static_cast<std::size_t>(LongOf(info[5])),
                         Patience(info[7], bound_seconds_),
                         std::vector<unsigned char>(value.Data(), value.Data() + value.ByteLength()),
                         {}});
}

// count(name, conference, directory, abortFlag)
Napi::Value Board::Count(const Napi::CallbackInfo& info) {
  return Begin(info, this, CountJob{PlaceOf(info, 0), Patience(info[3], bound_seconds_)});
}

// findUser(key, abortFlag): a Promise of the record number, or null.
Napi::Value Board::FindUser(const Napi::CallbackInfo& info) {
  return Begin(info, this, FindUserJob{KeyOf(info[0]), Patience(info[1], bound_seconds_)});
}

// findMessage(conference, number, next, abortFlag)
Napi::Value Board::FindMessage(const Napi::CallbackInfo& info) {
  return Begin(info, this,
               FindMessageJob{LongOf(info[0]), info[1].As<Napi::Number>().Int32Value(), info[2].ToBoolean().Value(),
                              Patience(info[3], bound_seconds_)});
}

// messagesCounted(sender, recipient, conference)
Napi::Value Board::MessagesCounted(const Napi::CallbackInfo& info) {
  uint32_t sender = KeyOf(info[0]), recipient = KeyOf(info[1]);
  long conference = LongOf(info[2]);
  return Begin(info, this,
               Patiently([=](kiv_board* board) { return kiv_messages_counted(board, sender, recipient, conference); }));
}

// waitingAdjust(user, conference, change)
Napi::Value Board::WaitingAdjust(const Napi::CallbackInfo& info) {
  uint32_t user = KeyOf(info[0]);
  long conference = LongOf(info[1]);
  int change = info[2].As<Napi::Number>().Int32Value();
  return Begin(info, this,
               Patiently([=](kiv_board* board) { return kiv_waiting_adjust(board, user, conference, change); }));
}

// copyFile(source, target)
Napi::Value Board::CopyFile(const Napi::CallbackInfo& info) {
  std::string source = info[0].As<Napi::String>().Utf8Value(), target = info[1].As<Napi::String>().Utf8Value();
  return Begin(info, this, Patiently([source = std::move(source), target = std::move(target)](kiv_board* board) {
                 return kiv_file_copy(board, source.c_str(), target.c_str());
               }));
}

}  // namespace kivnode
