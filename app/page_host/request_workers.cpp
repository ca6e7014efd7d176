#include "app/page_host/request_workers.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "app/page_host/request_assembler.h"
#include "core/util/wipe.h"

namespace qv::app {
namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

enum class Decoded { Ok, TooLarge, Invalid };

// zlib's own memory, for inflating: its window holds the last 32 KiB it
// decoded, and the body may be a command's secret arguments. Each block
// keeps its size in front of it, so that it can be wiped whole when freed.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

voidpf wiping_zalloc(voidpf, uInt items, uInt size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  auto* block = static_cast<unsigned char*>(::operator new(kBlockHeader + bytes, std::nothrow));
  if (block == nullptr) return Z_NULL;
  std::memcpy(block, &bytes, sizeof bytes);
  return block + kBlockHeader;
}

void wiping_zfree(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  unsigned char* block = static_cast<unsigned char*>(address) - kBlockHeader;
  size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  OPENSSL_cleanse(address, bytes);
  ::operator delete(block);
}

// Undoes a gzip or zlib-wrapped deflate body in place, giving up as soon as
// the decoded bytes pass `max`: a small body that inflates hugely costs no
// more than `max`. `body` is at most the body limit, far below 4 GiB.
Decoded inflate_body(std::string& body, size_t max) {
  z_stream stream{};
  stream.zalloc = wiping_zalloc;
  stream.zfree = wiping_zfree;
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return Decoded::Invalid;  // +32: gzip or zlib
  // Room for the most it may decode, taken once: growing by doubling would
  // copy, and hold the old and the new bytes at once. Pages never written
  // are never resident.
  std::string out;
  out.reserve(max);
  std::array<char, 64 * 1024> buffer{};
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  Decoded result = Decoded::Invalid;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = buffer.size() - stream.avail_out;
    if (produced > max - out.size()) {
      result = Decoded::TooLarge;
      break;
    }
    out.append(buffer.data(), produced);
    // Bytes after the end of the stream would be read by nobody: refused.
    if (status == Z_STREAM_END) result = stream.avail_in == 0 ? Decoded::Ok : Decoded::Invalid;
    if (status != Z_OK) break;  // the end, damage, or a stream cut short (Z_BUF_ERROR)
  }
  inflateEnd(&stream);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (result == Decoded::Ok) body.swap(out);
  // The bytes left behind, the compressed ones or those decoded of a body
  // refused, may hold a secret as well as the body handed on.
  wipe_and_release(out);
  return result;
}

// The turn of a request handled in order; of any other request, a turn that
// is its own at once.
class Turn final : public RequestTurn {
 public:
  Turn(Turns& turns, std::optional<uint64_t> ticket) : turns_(turns), ticket_(ticket) {}
  ~Turn() override { release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool take() override { return !ticket_ || turns_.take(*ticket_); }
  void release() override {
    if (released_ || !ticket_) return;
    released_ = true;
    turns_.done(*ticket_);
  }

 private:
  Turns& turns_;
  std::optional<uint64_t> ticket_;
  bool released_ = false;
};

}  // namespace

std::string serialize_answer(const HttpAnswer& answer, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += reason_phrase(answer.status);
  out += "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) {
    out.reserve(out.size() + answer.body.size());
    out += answer.body;
  }
  return out;
}

HttpAnswer stopping_answer() {
  return HttpAnswer::json_text(503, "service unavailable: the host is stopping");
}

bool Turns::take(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock,
                [&] { return closed_ || serving_ == ticket || abandoned_.count(ticket) > 0; });
  return !closed_ && abandoned_.count(ticket) == 0;
}

void Turns::done(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_.erase(ticket);
    if (ticket != serving_) {
      done_ahead_.insert(ticket);
      return;
    }
    ++serving_;
    while (!done_ahead_.empty() && *done_ahead_.begin() == serving_) {
      done_ahead_.erase(done_ahead_.begin());
      ++serving_;
    }
  }
  changed_.notify_all();
}

void Turns::abandon(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket < serving_ || done_ahead_.count(ticket) > 0) return;
    abandoned_.insert(ticket);
  }
  changed_.notify_all();
}

bool Turns::is_abandoned(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_.count(ticket) > 0;
}

void Turns::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
  serving_ = 0;
  done_ahead_.clear();
  abandoned_.clear();
}

void Turns::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

Workers::Workers(const ServerLimits& limits, const ServerHandlers& handlers,
                 std::function<void()> wake)
    : limits_(limits), handlers_(handlers), wake_(std::move(wake)) {}

void Workers::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    side_by_side_.clear();
    in_order_.clear();
    done_.clear();
    busy_ = 0;
    busy_in_order_ = 0;
  }
  turns_.open();
  const size_t count = std::max<size_t>(limits_.workers, 1);
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

void Workers::stop() {
  turns_.close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  done_.clear();
}

void Workers::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (job.ticket ? in_order_ : side_by_side_).push_back(std::move(job));
  }
  changed_.notify_one();
}

std::vector<Done> Workers::take_done() {
  std::vector<Done> answers;
  std::lock_guard<std::mutex> lock(mutex_);
  answers.swap(done_);
  return answers;
}

std::optional<Job> Workers::withdraw(uint64_t connection, std::optional<uint64_t> ticket) {
  std::optional<Job> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Job>& lane = ticket ? in_order_ : side_by_side_;
    const auto it = std::find_if(lane.begin(), lane.end(),
                                 [&](const Job& job) { return job.connection == connection; });
    if (it != lane.end()) {
      found = std::move(*it);
      lane.erase(it);
    }
  }
  if (ticket) {
    if (found) {
      turns_.done(*ticket);
    } else {
      turns_.abandon(*ticket);
    }
  }
  return found;
}

std::vector<Job> Workers::drop_queued() {
  std::vector<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<Job>* lane : {&side_by_side_, &in_order_}) {
      for (Job& job : *lane) dropped.push_back(std::move(job));
      lane->clear();
    }
  }
  for (const Job& job : dropped) {
    if (job.ticket) turns_.done(*job.ticket);
  }
  return dropped;
}

bool Workers::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_ == 0 && side_by_side_.empty() && in_order_.empty() && done_.empty();
}

size_t Workers::in_order_max() const { return std::max<size_t>(limits_.workers, 2) - 1; }

void Workers::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] {
        return stopping_ || !side_by_side_.empty() ||
               (!in_order_.empty() && busy_in_order_ < in_order_max());
      });
      if (stopping_) return;
      // Files first: they are quick, and never wait for a turn.
      std::deque<Job>& lane = !side_by_side_.empty() ? side_by_side_ : in_order_;
      job = std::move(lane.front());
      lane.pop_front();
      ++busy_;
      if (job.ticket) ++busy_in_order_;
    }
    const bool head_only = job.request.method == "HEAD";
    const bool in_order = job.ticket.has_value();
    std::string bytes;
    try {
      HttpAnswer answer = run_job(job);
      bytes = serialize_answer(answer, head_only);
      // A command's answer may be a stored password or key.
      if (in_order) wipe_and_release(answer.body);
    } catch (const std::exception&) {
      // Out of memory, most likely (a large body or export beside other
      // work): this request fails, the host goes on.
      bytes = serialize_answer(HttpAnswer::json_text(500, "the host could not run the request"),
                               head_only);
    }
    job.request = {};  // its body and tree are gone before its room is given back
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back({job.connection, std::move(bytes), job.charge, in_order});
      --busy_;
      if (in_order) --busy_in_order_;
    }
    if (in_order) changed_.notify_one();  // another may take the in-order lane now
    wake_();
  }
}

HttpAnswer Workers::run_job(Job& job) {
  Turn turn(turns_, job.ticket);
  // Its client hung up while it was on its way here: nothing to begin.
  if (job.ticket && turns_.is_abandoned(*job.ticket)) return stopping_answer();
  if (job.decode) {
    const Decoded decoded = inflate_body(job.request.body, limits_.body_max);
    if (decoded == Decoded::TooLarge) return RequestAssembler::too_large(limits_);
    if (decoded == Decoded::Invalid) {
      return HttpAnswer::json_text(400, "bad request: the body is not valid gzip or deflate data");
    }
  }
  return handlers_.handle(job.request, turn);
}

}  // namespace qv::app
