#include "orbel/page_core.h"

namespace tov::orbel {
namespace {

// Runs in the isolated world of the top frame only. Calls arrive as events
// carrying JSON text (text is all that crosses between worlds) and their
// answers go back the same way, as envelopes {id, ok, value | error}.
const char* kRelay = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.orbel;
  if (!channel) return;
  function answer(text) {
    window.dispatchEvent(new CustomEvent('__orbel_reply__', { detail: text }));
  }
  // The two worlds' scripts run in no fixed order: the core asks whether the
  // relay is there, and the relay says so when it arrives.
  window.addEventListener('__orbel_hello__', function () {
    window.dispatchEvent(new CustomEvent('__orbel_ready__'));
  }, true);
  // The id every answer goes back under, read here because the shell cannot
  // read every text a page can write. The core writes it first.
  function idOf(text) {
    var lead = /^\s*\{\s*"id"\s*:\s*(\d{1,16})\s*[,}]/.exec(text);
    var id;
    if (lead) id = Number(lead[1]);
    else try { id = JSON.parse(text).id; } catch (e) { return undefined; }
    return Number.isSafeInteger(id) && id >= 0 ? id : undefined;
  }
  window.addEventListener('__orbel_call__', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var id = idOf(text);
    if (id === undefined) return;
    channel.postMessage(text).then(function (reply) {
      answer(typeof reply === 'string' ? reply
        : JSON.stringify({ id: id, ok: false, error: 'the shell gave no answer' }));
    }, function (error) {
      answer(JSON.stringify({ id: id, ok: false, error: String((error && error.message) || error) }));
    });
  }, true);
  window.dispatchEvent(new CustomEvent('__orbel_ready__'));
})();
)JS";

// The page core: command call, callback registry and event service. It keeps
// its own references to what it uses, so later page scripts cannot bend it.
const char* kCore = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__orbel__) return;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listenOn = EventTarget.prototype.addEventListener;
  var Custom = window.CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var pending = new Map();
  var callbacks = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  // Names this document to the shell: an event admitted for one document is
  // dropped if it arrives in the next.
  var documentId = (function () {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return hex;
  })();

  // Calls wait here until the relay has said it is there.
  var relayReady = false;
  var queue = [];
  listenOn.call(window, '__orbel_ready__', function () {
    if (relayReady) return;
    relayReady = true;
    var queued = queue;
    queue = [];
    for (var i = 0; i < queued.length; i++) send(queued[i]);
  });
  function send(text) {
    dispatch.call(window, new Custom('__orbel_call__', { detail: text }));
  }

  listenOn.call(window, '__orbel_reply__', function (event) {
    var reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    var waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.value);
    else waiting.reject(reply.error);
  });

  function call(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args, document: documentId });
      } catch (e) {
        reject(String((e && e.message) || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (relayReady) send(text);
      else queue.push(text);
    });
  }

  function invoke(cmd, args) {
    var answer = call(cmd, args);
    if (cmd === 'plugin:event|listen' && args && typeof args.handler === 'number') {
      return answer.then(function (eventId) {
        listeners.set(eventId, { event: args.event, handler: args.handler });
        return eventId;
      });
    }
    return answer;
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function unregisterListener(event, eventId) {
    var entry = listeners.get(eventId);
    if (!entry || entry.event !== event) return;
    listeners.delete(eventId);
    callbacks.delete(entry.handler);
  }

  function listen(event, fn, target) {
    var handler = transformCallback(fn);
    return invoke('plugin:event|listen', { event: event, target: target || { kind: 'Any' }, handler: handler })
      .then(function (eventId) {
        return function unlisten() {
          unregisterListener(event, eventId);
          return call('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      }, function (error) {
        unregisterCallback(handler);
        throw error;
      });
  }

  function emit(event, payload) {
    return call('plugin:event|emit', { event: event, payload: payload });
  }

  // Called by the shell for every event a listener of this page should see.
  function deliver(message) {
    if (!message || message.document !== documentId) return;
    var entry = listeners.get(message.id);
    if (!entry || entry.event !== message.event || entry.handler !== message.handler) return;
    var cb = callbacks.get(message.handler);
    if (!cb) return;
    if (cb.once) callbacks.delete(message.handler);
    try {
      cb.fn({ event: message.event, id: message.id, payload: message.payload });
    } catch (e) {
      setTimeout(function () { throw e; });
    }
  }

  dispatch.call(window, new Custom('__orbel_hello__'));

  Object.defineProperty(window, '__orbel__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      unregisterListener: unregisterListener,
      listen: listen,
      emit: emit,
      deliver: deliver
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

}  // namespace

const std::string& relay_script() {
  static const std::string s = kRelay;
  return s;
}

const std::string& page_core_script() {
  static const std::string s = kCore;
  return s;
}

std::string deliver_event_script(const std::string& message_json) {
  return "window.__orbel__ && window.__orbel__.deliver(" + message_json + ");";
}

}  // namespace tov::orbel
