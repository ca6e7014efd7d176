/*
 * Assembles the page-object script as plain text. page_object_script splices a transport's source
 * between two fixed JavaScript halves. The two transport builders supply that source: one is a
 * fixed fetch call, the other a script-message closure with the handler name and token written in
 * as JSON string literals. Inside the script, invoke turns every outcome into either a resolved
 * value or a string rejection, whatever the transport does.
 */
#include "app/bridge_script.h"

#include "core/util/json.h"

namespace qv::app {
namespace {

// Split around the transport; nothing here may contain "</script".
constexpr std::string_view kBefore = R"JS((function () {
  'use strict';
  if (window.__QV__) return;
  var transport = )JS";

// Every failure ends as a string. A JSON.stringify throw, as on cyclic args, rejects before the
// transport runs. An answer text that is not JSON rejects with that raw text. A failed answer
// rejects with its string, or else with its JSON text. Starting from Promise.resolve() turns a
// transport that throws synchronously into a rejection.
constexpr std::string_view kAfter = R"JS(;
  function asText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }
  function invoke(command, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return Promise.resolve()
      .then(function () { return transport(String(command), body); })
      .then(function (answer) {
        var value;
        try {
          value = JSON.parse(answer.text);
        } catch (error) {
          throw String(answer.text);
        }
        if (answer.ok) return value;
        throw typeof value === 'string' ? value : JSON.stringify(value);
      }, function (error) {
        throw asText(error);
      });
  }
  Object.defineProperty(window, '__QV__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
)JS";

// encodeURIComponent keeps the command as one path segment even if it holds / or ?. The body text
// is read whatever the status, so an error answer still reaches invoke as text.
constexpr std::string_view kLoopbackTransport = R"JS(function (command, body) {
    return fetch('/invoke/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body
    }).then(function (response) {
      return response.text().then(function (text) {
        return { ok: response.ok, text: text };
      });
    });
  })JS";

// The handler is looked up once, when the page object is made, so a page
// script that later replaces window.webkit changes nothing.
constexpr std::string_view kMessageHandlerBefore = R"JS((function () {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers ? handlers[)JS";
constexpr std::string_view kMessageHandlerMiddle = R"JS(] : undefined;
    var token = )JS";
// The first character is the outcome marker and only '1' counts as success, so '1{}' gives ok with
// text '{}' and anything else is a failure.
constexpr std::string_view kMessageHandlerAfter = R"JS(;
    return function (command, body) {
      if (!handler) return Promise.reject('the command bridge is not available');
      return handler.postMessage({ token: token, command: command, body: body })
        .then(function (answer) {
          var text = String(answer);
          return { ok: text.charAt(0) === '1', text: text.slice(1) };
        });
    };
  })())JS";

}  // namespace

std::string page_object_script(std::string_view transport) {
  std::string script;
  script.reserve(kBefore.size() + transport.size() + kAfter.size());
  script += kBefore;
  script += transport;
  script += kAfter;
  return script;
}

std::string_view loopback_transport() { return kLoopbackTransport; }

std::string message_handler_transport(std::string_view handler, std::string_view token) {
  std::string transport(kMessageHandlerBefore);
  append_json_string(transport, handler);
  transport += kMessageHandlerMiddle;
  append_json_string(transport, token);
  transport += kMessageHandlerAfter;
  return transport;
}

}  // namespace qv::app
