#include "app/shell/bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "core/util/json.h"

namespace qv::shell {
namespace {

bool fill_random(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::string new_bridge_token() {
  uint8_t bytes[16];
  if (!fill_random(bytes, sizeof bytes)) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const uint8_t byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

bool same_token(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

std::string answer_bridge_call(app::CommandContext& context, std::string_view command,
                               std::string& body) {
  // The page's promise waits for this answer, and an exception must not
  // unwind into the web view's C callback: running out of memory while the
  // arguments are read or the answer is written is answered too.
  try {
    const app::CallAnswer answer = app::call_command(context, command, body);
    return (answer.ok() ? "1" : "0") + answer.json;
  } catch (const std::exception& error) {
    std::string reply = "0";
    append_json_string(reply, "command " + std::string(command) + " failed: " + error.what());
    return reply;
  }
}

}  // namespace qv::shell
