#include "serve/access_log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.h"

namespace stubtool {
namespace {

// `text` quoted for a log field: quotes and backslashes after a backslash,
// and control bytes (C1 too) and bytes that are not UTF-8 escaped, so a line
// stays one line and drives no terminal.
void Quoted(std::string* line, std::string_view text) {
  line->push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = bytes[i];
    size_t plain = PlainLength(bytes + i, text.size() - i, false);
    if (c == '"' || c == '\\') {
      line->push_back('\\');
      line->push_back(static_cast<char>(c));
      ++i;
    } else if (plain != 0) {
      line->append(text.data() + i, plain);
      i += plain;
    } else {
      AppendEscapedByte(line, c);
      ++i;
    }
  }
  line->push_back('"');
}

}  // namespace

std::string CombinedLine(const LogEntry& entry) {
  struct tm local;
  localtime_r(&entry.when, &local);
  char when[64];
  strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &local);
  std::string line = (entry.client.empty() ? std::string("-") : entry.client) + " - - " + when + " ";
  Quoted(&line, entry.request.empty() ? "-" : entry.request);
  line += " " + std::to_string(entry.status) + " " + (entry.bytes == 0 ? std::string("-") : std::to_string(entry.bytes)) +
          " ";
  Quoted(&line, entry.referer.empty() ? "-" : entry.referer);
  line += " ";
  Quoted(&line, entry.user_agent.empty() ? "-" : entry.user_agent);
  if (!entry.end.empty()) {
    line += " ";
    line += entry.end;
  }
  if (entry.coding != nullptr) {
    line += " ce=";
    line += entry.coding;
  }
  if (!entry.via.empty()) {
    line += " via=";
    line += entry.via;
  }
  line += "\n";
  return line;
}

// A line to write: an entry, formatted by the writer, or a line as it is.
struct AccessLog::Queued {
  LogEntry entry;
  std::string line;

  // About what its line takes, for the queue's bound.
  size_t Bytes() const {
    return line.size() + entry.client.size() + entry.request.size() + entry.referer.size() +
           entry.user_agent.size() + entry.via.size() + 80;
  }
};

namespace {

// Lines are gathered this long, or until this much waits, before the
// writer wakes: a wake-up per request would cost each of them a switch to
// the writer's thread, on the cores that serve.
constexpr std::chrono::milliseconds kGather{50};
constexpr size_t kGatherBytes = 64u << 10;

}  // namespace

struct AccessLog::State {
  int fd;
  size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;  // lines queued, or closing
  std::condition_variable done;  // the writer has written all and ended
  std::vector<Queued> queued;
  size_t queued_bytes = 0;
  bool closing = false;
  bool finished = false;
  uint64_t writing = 0;  // lines in the batch being written
  std::atomic<uint64_t> dropped{0};
};

namespace {

// Writes `text` whole; false when the output fails.
bool WriteAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AccessLog::AccessLog(int fd, size_t capacity) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->capacity = capacity;
  // The thread holds the state: if it is left behind, blocked on a reader
  // that never comes back, nothing it uses goes away under it.
  writer_ = std::thread([state = state_] {
    std::vector<Queued> taken;
    std::string batch;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return !state->queued.empty() || state->closing; });
      state->wake.wait_for(lock, kGather, [&] { return state->closing || state->queued_bytes >= kGatherBytes; });
      if (state->queued.empty()) break;
      taken.swap(state->queued);
      state->queued_bytes = 0;
      state->writing = taken.size();
      lock.unlock();
      // Formatted here, so that serving never spends its time on it.
      for (const Queued& queued : taken) batch += queued.line.empty() ? CombinedLine(queued.entry) : queued.line;
      taken.clear();
      bool written = WriteAll(state->fd, batch);
      batch.clear();
      lock.lock();
      if (!written) state->dropped += state->writing;
      state->writing = 0;
    }
    state->finished = true;
    state->done.notify_all();
  });
}

AccessLog::~AccessLog() { Close(std::chrono::milliseconds(0)); }

void AccessLog::Write(LogEntry entry) { Push(Queued{std::move(entry), std::string()}); }

void AccessLog::Write(std::string line) { Push(Queued{LogEntry(), std::move(line)}); }

void AccessLog::Push(Queued&& queued) {
  const size_t bytes = queued.Bytes();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->closing && state_->queued_bytes + bytes <= state_->capacity) {
      // The writer wakes for the first line (and gathers), and for the
      // line that makes enough to write at once.
      const bool first = state_->queued.empty();
      state_->queued.push_back(std::move(queued));
      state_->queued_bytes += bytes;
      if (first || (state_->queued_bytes >= kGatherBytes && state_->queued_bytes - bytes < kGatherBytes))
        state_->wake.notify_one();
      return;
    }
  }
  ++state_->dropped;
}

uint64_t AccessLog::Dropped() const { return state_->dropped.load(); }

bool AccessLog::Close(std::chrono::milliseconds timeout) {
  if (!writer_.joinable()) return true;
  bool finished;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_one();
    finished = state_->done.wait_for(lock, timeout, [&] { return state_->finished; });
    if (!finished) {
      // Lost with the process: the lines queued and those being written.
      state_->dropped += state_->writing + state_->queued.size();
      state_->writing = 0;
      state_->queued.clear();
      state_->queued_bytes = 0;
    }
  }
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();
  }
  return finished;
}

}  // namespace stubtool
