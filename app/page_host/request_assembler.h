// The assembly of one request from the bytes of its connection, as they
// arrive: the head within its bound, the screen's verdict on it, the framing,
// then the body, chunk by chunk. It holds no socket, clock or thread: the
// server's event loop feeds it what it reads and acts on each step it
// answers; the fuzz target feeds it any bytes, cut anywhere. What it takes
// and what it refuses is described in http_server.h.
//
// advance() takes in what has been fed and answers the next step:
//   NeedMore      everything fed is taken, or held unfinished (at most a head
//                 or a line); feed more.
//   NeedRoom      room_wanted() bytes more of body are about to be held: the
//                 caller counts them, then calls grant_room(); nothing more is
//                 taken until it has. A body's bytes are never held before
//                 their room is granted, and a compressed body asks at its
//                 head for body_max more, for its decoded bytes.
//   SendContinue  the client asked for "100 Continue" (and sent nothing after
//                 its head), the head has passed and its room is granted: the
//                 caller sends it; at most once.
//   Complete      the request is whole: take_request(). Bytes after it are
//                 never looked at.
//   Refused       refusal() is the answer; nothing more is taken.
// Complete and Refused are final: advance() answers them again and feed()
// drops what it is given. The outcome, and every room asked for, is the same
// however the same bytes are cut into pieces; only whether "100 Continue" is
// due depends on it.
//
// `limits` and `screen` must outlive the assembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_host/http_server.h"

namespace qv::app {

// `text` without the blanks (spaces and tabs) at either end, as HTTP reads
// header values and chunk sizes.
[[nodiscard]] std::string_view trim_blanks(std::string_view text);

// The longest chunk-size line of a chunked body ("1a2b;name=value"), its
// CRLF included.
inline constexpr size_t kChunkLineMax = 1024;

class RequestAssembler {
 public:
  using Screen = std::function<std::optional<HttpAnswer>(const HttpRequest&)>;
  enum class Step { NeedMore, NeedRoom, SendContinue, Complete, Refused };

  // An empty `screen` lets every head pass.
  RequestAssembler(const ServerLimits& limits, const Screen& screen);
  ~RequestAssembler();  // wipes the bytes held, as drop() does

  // Appends what the connection has read.
  void feed(std::string_view bytes);
  [[nodiscard]] Step advance();

  // While NeedRoom: how many bytes more of body wait for room.
  [[nodiscard]] uint64_t room_wanted() const { return room_wanted_; }
  void grant_room();

  // Once Complete: the request, moved out (its body as it came; decode()
  // tells whether it must be inflated).
  [[nodiscard]] HttpRequest take_request();
  [[nodiscard]] bool decode() const { return decode_; }
  // Once Refused.
  [[nodiscard]] const HttpAnswer& refusal() const { return refusal_; }
  // Frees the bytes held, the head and the body so far, when the request
  // is answered by its caller instead (no room came in time).
  void drop();
  // HEAD: an answer to it goes without its body.
  [[nodiscard]] bool head_only() const { return head_only_; }

  // Bytes fed and not yet taken, and the body's bytes taken so far.
  [[nodiscard]] size_t pending() const { return in_.size(); }
  [[nodiscard]] size_t body_size() const { return request_.body.size(); }

  // The answer to a body over body_max.
  [[nodiscard]] static HttpAnswer too_large(const ServerLimits& limits);

 private:
  enum class State { Head, Body, Complete, Refused };
  enum class Framing { None, Length, Chunked };
  enum class ChunkPart { SizeLine, Data, DataEnd, Trailer };

  void take_head();
  [[nodiscard]] std::optional<HttpAnswer> check_framing();
  void take_body();
  void take_chunks();
  void refuse(HttpAnswer answer);
  void refuse(int status, std::string_view text);
  void complete();

  const ServerLimits& limits_;
  const Screen& screen_;
  State state_ = State::Head;
  std::string in_;           // fed and not yet taken
  size_t head_scanned_ = 0;  // bytes of the head looked at
  size_t line_start_ = 0;    // where the head's unfinished line begins
  size_t fields_ = 0;        // header lines taken so far
  HttpRequest request_;
  bool head_only_ = false;
  bool decode_ = false;  // gzip or deflate body
  Framing framing_ = Framing::None;
  uint64_t length_left_ = 0;
  ChunkPart chunk_part_ = ChunkPart::SizeLine;
  uint64_t chunk_left_ = 0;
  size_t trailer_bytes_ = 0;
  size_t line_scanned_ = 0;  // bytes of an unfinished chunk line looked at
  uint64_t room_wanted_ = 0;
  bool continue_owed_ = false;
  HttpAnswer refusal_;
};

}  // namespace qv::app
