/*
 * Holds the script that installs window.zero, a frozen object with invoke and listen, unless the
 * page already defines window.zero. invoke sends names with the voice prefix to the voice command
 * as {command, payload}, and the model-hub open call to the model-hub command with a text provider
 * or null. Every other name goes to the window command, with the payload's fields copied beside
 * command. listen accepts only the voice event with a function, registers it through the page core
 * and resolves to an unlisten function. Each failure comes back as a rejected promise.
 */
#include "context/page_bridge.h"

namespace tov {
namespace {

// The bridge uses three facilities of the shell's page core (window.__orbel__):
// invoke, transformCallback and unregisterListener.
const char* kPageBridge = R"JS((function () {
  'use strict';
  if (window.zero !== undefined) return;
  var VOICE_EVENT = 'tovalmere-voice-event';
  function core() {
    var c = window.__orbel__;
    if (!c) throw new Error('The page bridge is not available here.');
    return c;
  }
  function invoke(name, payload) {
    try {
      if (typeof name === 'string' && name.indexOf('tovalmere.voice.') === 0) {
        return core().invoke('tovalmere_voice', { command: name, payload: payload || {} });
      }
      if (name === 'tovalmere.model-hub.open') {
        var provider = payload !== undefined && payload !== null && typeof payload.provider === 'string'
          ? payload.provider : null;
        return core().invoke('tovalmere_model_hub', { provider: provider });
      }
      var args = { command: name };
      if (payload !== undefined && payload !== null) Object.assign(args, payload);
      return core().invoke('tovalmere_window', args);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function listen(eventName, listener) {
    if (eventName !== 'tovalmere.voice.event' || typeof listener !== 'function') {
      return Promise.reject(new Error('This page cannot listen to that event.'));
    }
    try {
      var c = core();
      var handler = c.transformCallback(listener);
      return c.invoke('plugin:event|listen', { event: VOICE_EVENT, target: { kind: 'Any' }, handler: handler })
        .then(function (eventId) {
          return function unlisten() {
            c.unregisterListener(VOICE_EVENT, eventId);
            c.invoke('plugin:event|unlisten', { event: VOICE_EVENT, eventId: eventId }).catch(function () {});
          };
        }, function (error) {
          c.unregisterCallback(handler);
          throw error;
        });
    } catch (e) {
      return Promise.reject(e);
    }
  }
  window.zero = Object.freeze({ invoke: invoke, listen: listen });
})();
)JS";

}  // namespace

const std::string& page_bridge_script() {
  // Copied once into a function-local static on the first call, so every caller gets the same
  // string, valid until the program ends.
  static const std::string s = kPageBridge;
  return s;
}

}  // namespace tov
