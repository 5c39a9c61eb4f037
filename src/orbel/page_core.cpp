/*
 * Keeps three browser scripts as raw text for the shell, plus a small builder that wraps one event
 * for page listeners. The relay and the core talk only through window events that carry JSON text.
 * The core sends __orbel_hello__, and the relay answers __orbel_ready__ (it also sends one on its
 * own); after that, queued calls go out as __orbel_call__ and come back as __orbel_reply__,
 * matched by id. Each call from the core carries a random per-document id, and deliver drops any
 * event message whose document differs, so an event sent for one page never reaches the next. The
 * media script stands apart from the bridge and only reroutes own-scheme addresses of audio, video
 * and source elements through fetch and blob URLs.
 */
#include "orbel/page_core.h"

#include "base/json.h"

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


// WebKitGTK's media player opens only http, https, file, data and blob
// addresses. An audio or video element given an address of one of the app's
// own schemes plays it from a blob: the bytes come through the scheme (whose
// handler keeps every check), and the page still reads the address it gave.
// Called with the schemes' protocols, e.g. (["app-scheme:"]).
const char* kOwnSchemeMedia = R"JS((function (schemes) {
  'use strict';
  if (window.top !== window || !window.HTMLMediaElement || !schemes.length) return;
  var Media = window.HTMLMediaElement;
  var Source = window.HTMLSourceElement;
  var NativeAudio = window.Audio;
  var elementProto = Element.prototype;
  var nativeSetAttribute = elementProto.setAttribute;
  var nativeGetAttribute = elementProto.getAttribute;
  var nativeRemoveAttribute = elementProto.removeAttribute;
  var nativeLoad = Media.prototype.load;
  var nativePlay = Media.prototype.play;
  var nativePause = Media.prototype.pause;
  var nativeFetch = window.fetch;
  var URLCtor = window.URL;
  var createObjectURL = URLCtor.createObjectURL;
  var revokeObjectURL = URLCtor.revokeObjectURL;
  var PromiseCtor = Promise;
  var Abort = window.DOMException;
  // element -> { given, blobUrl, pending, waiters }
  var loads = new WeakMap();
  // A blob lives as long as its element, or until the element gets another address.
  var finalizer = new FinalizationRegistry(function (url) { revokeObjectURL(url); });

  function playable(el) { return el instanceof Media || el instanceof Source; }
  // Asked on every attribute call of the page: the name first, it is cheaper.
  function isSrc(name) {
    if (name === 'src') return true;
    var text = String(name);
    return text.length === 3 && text.toLowerCase() === 'src';
  }

  function ownScheme(value) {
    var url;
    try { url = new URLCtor(String(value), document.baseURI); } catch (e) { return false; }
    return schemes.indexOf(url.protocol) >= 0;
  }

  function abortWaiters(entry) {
    var waiters = entry.waiters;
    entry.waiters = [];
    for (var i = 0; i < waiters.length; i++)
      waiters[i].reject(new Abort('The operation was aborted.', 'AbortError'));
  }

  function retire(entry) {
    if (!entry) return;
    abortWaiters(entry);
    if (entry.blobUrl) {
      finalizer.unregister(entry);
      revokeObjectURL(entry.blobUrl);
    }
  }

  function settle(el, entry, url) {
    entry.pending = false;
    // Setting the address starts the element over at its default rate; a rate
    // the page set after giving its address stays.
    var media = el instanceof Media;
    var rate = media ? el.playbackRate : 1;
    nativeSetAttribute.call(el, 'src', url);
    if (media && el.playbackRate !== rate) el.playbackRate = rate;
    // A source element is looked at only while its media element has none.
    var parent = el.parentNode;
    if (el instanceof Source && parent instanceof Media && !parent.currentSrc) nativeLoad.call(parent);
    var waiters = entry.waiters;
    entry.waiters = [];
    for (var i = 0; i < waiters.length; i++) nativePlay.call(el).then(waiters[i].resolve, waiters[i].reject);
  }

  function take(el, value) {
    var old = loads.get(el);
    var entry = { given: String(value), blobUrl: null, pending: true, waiters: [] };
    loads.set(el, entry);
    nativeRemoveAttribute.call(el, 'src');
    // What played before stops now, as it does for any new address.
    if (el instanceof Media) nativeLoad.call(el);
    retire(old);
    nativeFetch.call(window, entry.given).then(function (response) {
      if (!response.ok) throw new Error('refused');
      return response.blob();
    }).then(function (blob) {
      if (loads.get(el) !== entry) return;
      entry.blobUrl = createObjectURL(blob);
      finalizer.register(el, entry.blobUrl, entry);
      settle(el, entry, entry.blobUrl);
    }, function () {
      // The element then fails on the address itself, with its usual error.
      if (loads.get(el) === entry) settle(el, entry, entry.given);
    });
  }

  // Another address, or none: the element leaves the blob behind.
  function drop(el) {
    var old = loads.get(el);
    loads.delete(el);
    return old;
  }

  // The address the page gave, while it loads or plays from its blob.
  function given(el) {
    var entry = loads.get(el);
    if (!entry) return null;
    var current = nativeGetAttribute.call(el, 'src');
    return current === null || current === entry.blobUrl ? entry.given : null;
  }

  function hookSrc(proto) {
    var native = Object.getOwnPropertyDescriptor(proto, 'src');
    Object.defineProperty(proto, 'src', {
      configurable: true,
      enumerable: native.enumerable,
      get: function () {
        var value = given(this);
        return value === null ? native.get.call(this) : new URLCtor(value, document.baseURI).href;
      },
      set: function (value) {
        if (ownScheme(value)) return take(this, value);
        var old = drop(this);
        native.set.call(this, value);
        retire(old);
      }
    });
  }
  hookSrc(Media.prototype);
  hookSrc(Source.prototype);

  elementProto.setAttribute = function setAttribute(name, value) {
    if (!isSrc(name) || !playable(this)) return nativeSetAttribute.call(this, name, value);
    if (ownScheme(value)) return take(this, value);
    var old = drop(this);
    nativeSetAttribute.call(this, name, value);
    retire(old);
  };
  elementProto.getAttribute = function getAttribute(name) {
    if (isSrc(name) && playable(this)) {
      var value = given(this);
      if (value !== null) return value;
    }
    return nativeGetAttribute.call(this, name);
  };
  elementProto.removeAttribute = function removeAttribute(name) {
    if (!isSrc(name) || !playable(this)) return nativeRemoveAttribute.call(this, name);
    // What plays goes on playing, as without an address; its blob stays.
    var old = drop(this);
    nativeRemoveAttribute.call(this, name);
    if (old) abortWaiters(old);
  };

  // Asked while the address is still coming: asked of the element at once, so
  // that a click still counts, and answered once the element has its address.
  Media.prototype.play = function play() {
    var entry = loads.get(this);
    if (!entry || !entry.pending) return nativePlay.call(this);
    nativePlay.call(this).catch(function () {});
    return new PromiseCtor(function (resolve, reject) {
      entry.waiters.push({ resolve: resolve, reject: reject });
    });
  };
  Media.prototype.pause = function pause() {
    var entry = loads.get(this);
    if (entry && entry.pending) abortWaiters(entry);
    return nativePause.call(this);
  };

  // new Audio(address) sets its address without the setter.
  var Audio = function Audio(src) {
    if (!new.target) return NativeAudio.apply(this, arguments);
    var audio = new NativeAudio();
    if (src !== undefined) audio.src = src;
    return audio;
  };
  Audio.prototype = NativeAudio.prototype;
  Object.defineProperty(window, 'Audio', { value: Audio, writable: true, configurable: true, enumerable: false });

  // Addresses written into markup reach the element without any of the above.
  function scan(el) {
    if (!playable(el)) return;
    var value = nativeGetAttribute.call(el, 'src');
    if (value === null || !ownScheme(value)) return;
    var entry = loads.get(el);
    if (entry && entry.given === value) return;
    take(el, value);
  }
  new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'attributes') {
        scan(r.target);
        continue;
      }
      for (var j = 0; j < r.addedNodes.length; j++) {
        var node = r.addedNodes[j];
        if (node.nodeType !== 1) continue;
        scan(node);
        var inner = node.querySelectorAll('audio[src], video[src], source[src]');
        for (var k = 0; k < inner.length; k++) scan(inner[k]);
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
}))JS";

}  // namespace

// The relay text is built once and shared, so every call returns the same string. The relay stops
// at once unless it runs in the top frame and sees window.webkit.messageHandlers.orbel, so in a
// world without that handler it does nothing. It reads the id from a leading "id" field with a
// regex before falling back to a full JSON.parse. It drops a call whose id is not a non-negative
// safe integer, since no answer could be routed back. A non-string reply or a rejected postMessage
// becomes an error envelope under that id, e.g. {"id":7,"ok":false,"error":"the shell gave no
// answer"}.
const std::string& relay_script() {
  // A function-local static is initialised on the first call, only once even with concurrent
  // callers, and lives until exit, so the returned reference never dangles.
  static const std::string s = kRelay;
  return s;
}

// The core text is built once, like the relay's. The core quits when it is not in the top frame or
// when window.__orbel__ already exists, so running it twice in one document leaves the first core
// in place. Call ids start at 1 and grow by one per call. A call's text looks like
// {"id":1,"cmd":"x","args":{},"document":"<32 hex digits>"}, where undefined args become {}.
// Arguments that JSON.stringify cannot encode reject the promise at once and never leave the page.
// Calls made before the first __orbel_ready__ wait in a queue that is flushed once, in order;
// later ready events change nothing.
const std::string& page_core_script() {
  // In the text held here, invoke records a listener locally only after plugin:event|listen
  // resolves with its event id, and only when args.handler is a number. listen frees its callback
  // again when the listen call fails. Its unlisten function removes the local entry before asking
  // the shell, so an event that arrives meanwhile no longer reaches the callback. The reply
  // handler ignores replies that do not parse or whose id is not pending, and removes the pending
  // entry before settling it.
  static const std::string s = kCore;
  return s;
}

// Builds the media script with its call appended. The script replaces the src property of media
// and source elements, Element's setAttribute, getAttribute and removeAttribute,
// HTMLMediaElement's play and pause, and window.Audio, and it watches the document for src
// attributes written in markup. An own-scheme address is fetched and turned into a blob URL that
// is set as the real src, while src and getAttribute keep answering the address the page gave. A
// refused or failed fetch sets the given address itself. A blob URL is revoked when the element
// takes another address, or through a FinalizationRegistry after the element is collected.
std::string own_scheme_media_script(const std::set<std::string>& schemes) {
  // std::set iterates in sorted order with no duplicates, so the array lists each scheme once,
  // sorted. An empty set yields [], and the script then returns before hooking anything.
  Json protocols = Json::array();
  // The script compares against URL.protocol, which includes the trailing colon, so each name gets
  // one here.
  for (const auto& s : schemes) protocols.push_back(s + ":");
  // The text is a parenthesised function expression, so appending (…); calls it at once:
  // {"app-scheme"} gives …(["app-scheme:"]);. While a fetch is pending, play() asks the element at
  // once so a user gesture still counts. It then answers through a promise settled by a second
  // native play once the blob address is set. A pause() or a new address in that time rejects that
  // promise with an AbortError.
  return std::string(kOwnSchemeMedia) + "(" + protocols.dump() + ");";
}

// message_json goes into the script as written, as a JavaScript expression, so it must be JSON
// object text. deliver runs the callback only when the message's document equals this document's
// id and a listener is recorded under message.id with the same event and handler. A once callback
// is removed before it runs. An exception it throws is rethrown from a timer, so it surfaces as an
// uncaught error without breaking the core.
std::string deliver_event_script(const std::string& message_json) {
  // The guard makes the script evaluate to a falsy value instead of throwing in a frame where the
  // core never ran.
  return "window.__orbel__ && window.__orbel__.deliver(" + message_json + ");";
}

}  // namespace tov::orbel
