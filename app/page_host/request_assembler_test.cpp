#include "app/page_host/request_assembler.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/testing/heap.h"

namespace qv::app {
namespace {

using Step = RequestAssembler::Step;

constexpr std::string_view kPost =
    "POST /invoke/x HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";

// Feeds `pieces` one after the other, granting every room asked for, and
// notes each step other than NeedMore ("room N", "continue", "complete",
// "refused S") with the body held when it came.
struct Trace {
  std::vector<std::string> steps;
  HttpRequest request;
  HttpAnswer refusal;
};

Trace run(const ServerLimits& limits, const std::vector<std::string>& pieces) {
  const RequestAssembler::Screen no_screen;
  RequestAssembler assembler(limits, no_screen);
  Trace trace;
  for (const std::string& piece : pieces) {
    assembler.feed(piece);
    for (;;) {
      const Step step = assembler.advance();
      const std::string held = " (body " + std::to_string(assembler.body_size()) + ")";
      if (step == Step::NeedMore) break;
      if (step == Step::NeedRoom) {
        trace.steps.push_back("room " + std::to_string(assembler.room_wanted()) + held);
        assembler.grant_room();
      } else if (step == Step::SendContinue) {
        trace.steps.push_back("continue" + held);
      } else if (step == Step::Complete) {
        trace.steps.push_back("complete");
        trace.request = assembler.take_request();
        return trace;
      } else {
        trace.steps.push_back("refused " + std::to_string(assembler.refusal().status));
        trace.refusal = assembler.refusal();
        return trace;
      }
    }
  }
  return trace;
}

// Room is asked for before a body's bytes are held, and "100 Continue"
// comes once the room is granted, for a client that waits for it.
TEST(RequestAssembler, AsksForRoomBeforeHoldingABody) {
  ServerLimits limits;
  limits.body_max = 1000;
  const std::string expect = "Expect: 100-continue\r\n";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {{std::string(kPost) + expect + "Content-Length: 5\r\n\r\n", "hello"},
       {"room 5 (body 0)", "continue (body 0)", "complete"}},
      // The body came with the head: no continue is due.
      {{std::string(kPost) + expect + "Content-Length: 5\r\n\r\nhello"},
       {"room 5 (body 0)", "complete"}},
      // Chunk by chunk; nothing for the last chunk.
      {{std::string(kPost) + expect + "Transfer-Encoding: chunked\r\n\r\n",
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
       {"continue (body 0)", "room 3 (body 0)", "room 2 (body 3)", "complete"}},
      // Compressed: body_max for its decoded bytes at its head.
      {{std::string(kPost) + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"},
       {"room 1004 (body 0)", "complete"}},
  };
  for (const Case& c : cases) {
    const Trace trace = run(limits, c.pieces);
    EXPECT_EQ(trace.steps, c.steps) << c.pieces[0];
  }
}

// A chunked compressed body holds its own bytes as well as the decoded
// ones: each chunk asks for its room, besides the body_max asked at the head.
TEST(RequestAssembler, ChunkedCompressedBodyAsksForRoomForItsOwnBytes) {
  ServerLimits limits;
  limits.body_max = 1000;
  const Trace trace = run(
      limits, {std::string(kPost) + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"});
  const std::vector<std::string> steps = {"room 1000 (body 0)", "room 3 (body 0)",
                                          "room 2 (body 3)", "complete"};
  EXPECT_EQ(trace.steps, steps);
  EXPECT_EQ(trace.request.body, "abcde");
}

// A chunk-size line is bounded with its CRLF, whether it arrives in one
// piece or byte by byte: the same line gets the same answer.
TEST(RequestAssembler, BoundsAChunkLineHoweverItArrives) {
  ServerLimits limits;
  const std::string head = std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n";
  for (const size_t line_size : {kChunkLineMax - 2, kChunkLineMax - 1, kChunkLineMax + 500}) {
    std::string line = "1;";
    line.resize(line_size, 'e');
    const std::string body = line + "\r\nx\r\n0\r\n\r\n";
    std::vector<std::string> bytes = {head};
    for (const char c : body) bytes.emplace_back(1, c);
    const Trace whole = run(limits, {head + body});
    const Trace byte_by_byte = run(limits, bytes);
    EXPECT_EQ(whole.steps, byte_by_byte.steps) << line_size;
    EXPECT_EQ(whole.steps.back(), line_size + 2 <= kChunkLineMax ? "complete" : "refused 400")
        << line_size;
  }
}

// The head is judged line by line as it arrives: a field past the bound, or
// a line ending in a bare LF, is refused before the head has ended, however
// its bytes are cut, and within the head's bytes before its size is.
TEST(RequestAssembler, RefusesAHeadAsSoonAsALineIsWrong) {
  ServerLimits limits;
  limits.header_fields_max = 3;
  limits.head_max = 200;
  static constexpr char kNulInValue[] = "GET / HTTP/1.1\r\nA: 1\0\r\n\r\n";
  struct Case {
    std::string head;  // never ended, unless the case says so
    std::string step;
    std::string text;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "complete", ""},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", "refused 431",
       R"("request header fields too large: a request may hold at most 3 header fields")"},
      {"GET / HTTP/1.1\nA: 1\r\n", "refused 400",
       R"("bad request: the request line is malformed")"},
      {"GET / HTTP/1.1\r\nA: 1\n", "refused 400", R"("bad request: a header line is malformed")"},
      {"GET / HTTP/1.1\r\n\n", "refused 400", R"("bad request: a header line is malformed")"},
      {std::string(kNulInValue, sizeof kNulInValue - 1), "refused 400",
       R"("bad request: a header line is malformed")"},
      // Past head_max before the wrong line: the size is what is refused.
      {"GET / HTTP/1.1\r\nA: " + std::string(200, 'a') + "\n", "refused 400",
       R"("bad request: the request head is larger than 200 bytes")"},
  };
  for (const Case& c : cases) {
    const std::string& head = c.head;
    std::vector<std::string> bytes;
    for (const char byte : head) bytes.emplace_back(1, byte);
    const Trace whole = run(limits, {head});
    const Trace byte_by_byte = run(limits, bytes);
    ASSERT_FALSE(whole.steps.empty()) << head;
    EXPECT_EQ(whole.steps.back(), c.step) << head;
    EXPECT_EQ(whole.steps, byte_by_byte.steps) << head;
    EXPECT_EQ(whole.refusal.body, c.text) << head;
  }
}

// A chunk line that ends in a bare LF is refused at once, the last one too.
TEST(RequestAssembler, RefusesABareLineFeedInAChunkedBody) {
  const ServerLimits limits;
  const std::string head = std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"2\n{}\r\n0\r\n\r\n", "2\r\n{}\n", "2\r\n{}\r\n0\n",
                                 "2\r\n{}\r\n0\r\n\n", "2\r\n{}\r\n0\r\nX: y\n"}) {
    const Trace trace = run(limits, {head + body});
    ASSERT_FALSE(trace.steps.empty()) << body;
    EXPECT_EQ(trace.steps.back(), "refused 400") << body;
    EXPECT_EQ(trace.refusal.body, R"("bad request: a chunk is malformed")") << body;
  }
}

// Complete and Refused stay so, and what comes after them is not held.
TEST(RequestAssembler, FinalStepsStay) {
  const ServerLimits limits;
  const RequestAssembler::Screen no_screen;
  for (const std::string request :
       {"GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n\r\n", "GET / HTTP/9\r\n\r\n"}) {
    RequestAssembler assembler(limits, no_screen);
    assembler.feed(request);
    const Step step = assembler.advance();
    EXPECT_TRUE(step == Step::Complete || step == Step::Refused) << request;
    assembler.feed("more bytes");
    EXPECT_EQ(assembler.advance(), step);
    EXPECT_EQ(assembler.pending(), 0u);
  }
}

constexpr std::string_view kSecret = "hunter2 secret password";
bool secret_released = false;
void search_for_secret(const void* memory, size_t size) {
  if (::memmem(memory, size, kSecret.data(), kSecret.size()) != nullptr) secret_released = true;
}

// The bytes a request came in may be a command's secret arguments: none of
// the blocks the assembler gives back holds them, however they arrived and
// whether the request completes or is refused. (The body it hands over is
// its taker's to wipe.)
TEST(RequestAssembler, ReleasesNoBlockHoldingTheBodysBytes) {
  const std::string body = R"({"password":")" + std::string(kSecret) + R"("})";
  const std::string head =
      std::string(kPost) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string chunked = std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n";
  std::vector<std::vector<std::string>> arrivals = {
      {head + body},
      {head, body},
      {head, body.substr(0, 20), body.substr(20)},
      // Refused after the body's bytes: a chunk not ended by its line break.
      {chunked + "26\r\n" + body + "xx\r\n"},
      {head, body.substr(0, body.size() - 2)},  // abandoned: the connection ends before the body
  };
  // Pieces of a few bytes each, so that the buffers grow many times, and
  // grow again after they hold the whole secret.
  const std::string padded = R"({"password":")" + std::string(kSecret) + R"(","padding":")" +
                             std::string(500, 'p') + R"("})";
  std::vector<std::string> trickled{
      std::string(kPost) + "Content-Length: " + std::to_string(padded.size()) + "\r\n\r\n"};
  std::vector<std::string> in_chunks{chunked};
  for (size_t at = 0; at < padded.size(); at += 3) {
    const std::string piece = padded.substr(at, 3);
    trickled.push_back(piece);
    in_chunks.push_back(std::to_string(piece.size()) + "\r\n" + piece + "\r\n");
  }
  in_chunks.emplace_back("0\r\n\r\n");
  arrivals.push_back(trickled);
  arrivals.push_back(in_chunks);
  for (const std::vector<std::string>& pieces : arrivals) {
    secret_released = false;
    qv::testing::heap::on_release = search_for_secret;
    {
      Trace trace = run(ServerLimits{}, pieces);
      std::string& taken = trace.request.body;
      taken.resize(taken.capacity());
      OPENSSL_cleanse(taken.data(), taken.size());
    }
    qv::testing::heap::on_release = nullptr;
    EXPECT_FALSE(secret_released) << pieces.size() << " pieces, the first " << pieces[0].size()
                                  << " bytes";
  }
}

}  // namespace
}  // namespace qv::app
