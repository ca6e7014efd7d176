// The script of the global page object, the page's side of the command bridge:
//
//   window.__QV__ = { core: { invoke(command, args) } }
//
// invoke sends the command name and the JSON text of `args` (an object; {}
// when left out) through a transport and returns a promise that resolves with
// the parsed answer, or rejects with the error text (a string). Every window
// or host that shows the page injects this same object, each with its own
// transport, so the page cannot tell them apart.
//
// A transport is the source text of a JavaScript function
//   function (command, body) -> Promise<{ ok: boolean, text: string }>
// where `text` is the answer's JSON text (on failure, the error text as a JSON
// string) and `ok` says which of the two it is.
#pragma once

#include <string>
#include <string_view>

namespace qv::app {

// The page object over `transport`, as the text of one script (no <script>
// tags). It defines window.__QV__ once; a second run leaves the first alone.
[[nodiscard]] std::string page_object_script(std::string_view transport);

// The transport of the loopback page host: POST /invoke/<command> with the
// body as application/json; a 2xx status is success.
[[nodiscard]] std::string_view loopback_transport();

// The transport of the desktop window: a web view script-message handler
// that answers each message with a promise,
//   window.webkit.messageHandlers[handler].postMessage(
//       { token, command, body })  ->  "1" + answer JSON, or "0" + error JSON
// The token is a secret of this run of the window, known only to the pages
// the page object is injected into; the handler refuses messages without it.
// `handler` and `token` are written into the script as JSON strings.
[[nodiscard]] std::string message_handler_transport(std::string_view handler,
                                                    std::string_view token);

}  // namespace qv::app
