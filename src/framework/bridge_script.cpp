/*
 * Builds the JavaScript that gives the page its invoke and listen functions, by filling the
 * scheme, handler name and token into a template. In the page, invoke posts a command as JSON text
 * and decodes the answer from the rejected reply. In the other direction, EventPump's batches call
 * deliver once per event, which runs the registered listeners and collects the promises they
 * return, and then settle once, which reports whether the batch is done or will be acknowledged
 * later.
 */
#include "framework/bridge.hpp"

namespace pal::framework {

// Injected at document start into the top frame only, before the page's own scripts.
// The token stays inside this closure: a message without it (another frame, or a
// script that found the handler on its own) is refused by the window.
std::string bridge_script(std::string_view handler_name, std::string_view token, std::string_view scheme) {
    // The names __palisandrixDeliver, __palisandrixSettle and palisandrixAck are fixed here and
    // must match those in event_pump.cpp. The ack handler is looked up once as the script starts,
    // so it has to be registered before the page loads; without it, promises are not collected and
    // settle returns true. deliver walks a copy of the listener array, so a handler may unlisten
    // during delivery without making the loop skip its neighbour. settle uses allSettled, so a
    // rejected promise still acknowledges the batch.
    std::string s = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== '@SCHEME@:') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers['@HANDLER@'];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = '@TOKEN@';
  const listeners = new Map();

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ token: token, cmd: String(cmd), args: text === undefined ? '{}' : text }).then(function () {
      throw 'Invalid answer from the back end';
    }, function (err) {
      return decodeAnswer((err && err.message) ? err.message : String(err));
    });
  }

  // Every answer arrives as the reply's error message: "1" + JSON answer, or "0" + the
  // back end's error text; any other text is WebKit's own error.
  function decodeAnswer(text) {
    if (text[0] === '1') return JSON.parse(text.slice(1));
    throw text[0] === '0' ? text.slice(1) : text;
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    let set = listeners.get(name);
    if (!set) {
      set = [];
      listeners.set(name, set);
    }
    const entry = { handler: handler };
    set.push(entry);
    return Promise.resolve(function unlisten() {
      const i = set.indexOf(entry);
      if (i >= 0) set.splice(i, 1);
    });
  }

  // A listener may answer with a promise: the back end then counts its event as
  // delivered only once that settles, so a page that is behind holds producers back.
  const acks = handlers['palisandrixAck'];
  let waiting = [];

  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? function (text) { return Uint8Array.fromBase64(text); }
    : function (text) {
      const raw = atob(text), bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      return bytes;
    };

  // [event, payload] or [event, payload, field, base64]: a field of bytes travels as
  // base64 and is decoded once, before any listener runs.
  function deliver(message) {
    const event = message[0], payload = message[1];
    if (message.length > 3) payload[message[2]] = fromBase64(message[3]);
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of set.slice()) {
      try {
        const r = entry.handler({ event: event, payload: payload });
        if (acks && r && typeof r.then === 'function') waiting.push(r);
      } catch (e) {
        console.error('Event handler for ' + event + ' failed:', e);
      }
    }
  }

  // Ends every batch of events: true when it is delivered now, false when the page
  // acknowledges it later.
  function settle(batch) {
    if (waiting.length === 0) return true;
    const all = waiting;
    waiting = [];
    Promise.allSettled(all).then(function () { acks.postMessage(batch); });
    return false;
  }

  // The global bridge object the page takes its functions from; window.invoke and
  // window.listen are preset for convenience and stay assignable.
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__palisandrixDeliver', Object.assign({ value: deliver }, fixed));
  Object.defineProperty(window, '__palisandrixSettle', Object.assign({ value: settle }, fixed));
  Object.defineProperty(window, '__PALISANDRIX__',
    Object.assign({ value: Object.freeze({ invoke: invoke, listen: listen }) }, fixed));
  window.invoke = invoke;
  window.listen = listen;
})();
)JS";
    // Values go in verbatim, inside single-quoted JavaScript literals, so they must hold no quote,
    // backslash or line break.
    auto replace = [&s](std::string_view what, std::string_view with) {
        // The search resumes behind the inserted text: "palisandrix" put in for "@SCHEME@" at
        // position n continues at n + 11. A value containing its own placeholder therefore cannot
        // loop forever.
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
            s.replace(at, what.size(), with);
    };
    // The template keeps the colon after the placeholder because location.protocol includes it:
    // "palisandrix" yields the comparison with 'palisandrix:'.
    replace("@SCHEME@", scheme);
    replace("@HANDLER@", handler_name);
    replace("@TOKEN@", token);
    return s;
}

}  // namespace pal::framework
