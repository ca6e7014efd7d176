#include "app/bridge_script.h"

namespace qv::app {
namespace {

// Split around the transport; nothing here may contain "</script".
constexpr std::string_view kBefore = R"JS((function () {
  'use strict';
  if (window.__QV__) return;
  var transport = )JS";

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

}  // namespace qv::app
