(function () {
  'use strict';
  var EXPECTED_DESTINATION = __TOVALMERE_EXPECTED_DESTINATION__;

  window.__TOVALMERE_STARTUP_TRACE__ = true;
  window.__tovalmereStartupEvent = function (name, time) {
    try {
      var core = window.__orbel__;
      if (!core) return;
      core.invoke('tovalmere_startup_event', {
        name: name,
        observedAtUnixMs: time,
        observedOrigin: window.location.origin
      }).catch(function () {});
    } catch (e) {}
  };

  // Only the payload server's own pages are measured.
  if (!/^http:\/\/127\.0\.0\.1:[0-9]+$/.test(window.location.origin)) return;

  var recorded = {};
  function record(name, time) {
    if (recorded[name]) return;
    recorded[name] = true;
    window.__tovalmereStartupEvent(name, time);
  }
  function now() {
    return performance.timeOrigin + performance.now();
  }
  function afterPaint(fn) {
    requestAnimationFrame(function () {
      requestAnimationFrame(fn);
    });
  }

  function allowsDrawing(element) {
    for (var n = element; n && n.nodeType === 1; n = n.parentElement) {
      if (n.hasAttribute('hidden')) return false;
      var style = getComputedStyle(n);
      if (style.display === 'none' || style.visibility === 'hidden' || parseFloat(style.opacity) <= 0) return false;
    }
    return true;
  }
  function overlapsViewport(r) {
    return r.right > 0 && r.bottom > 0 && r.left < window.innerWidth && r.top < window.innerHeight;
  }
  function drawnVisibly(element) {
    if (!element || !element.isConnected || !allowsDrawing(element)) return false;
    var r = element.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && overlapsViewport(r);
  }
  function visiblyReadable(destination) {
    if (!drawnVisibly(destination)) return false;
    var walker = document.createTreeWalker(destination, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var at = node.data.indexOf(EXPECTED_DESTINATION);
      if (at < 0) continue;
      var parent = node.parentElement;
      if (!parent || !allowsDrawing(parent)) continue;
      var colour = getComputedStyle(parent).color;
      if (colour === 'transparent' || /^rgba\(.*,\s*0(\.0*)?\s*\)$/.test(colour)) continue;
      var range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + EXPECTED_DESTINATION.length);
      var rects = range.getClientRects();
      for (var i = 0; i < rects.length; i++) {
        if (overlapsViewport(rects[i])) return true;
      }
    }
    return false;
  }

  // first-html-byte
  function tryFirstHtmlByte() {
    if (recorded['first-html-byte']) return;
    var entries = performance.getEntriesByType('navigation');
    var entry = entries && entries[0];
    if (entry && entry.responseStart > 0) record('first-html-byte', performance.timeOrigin + entry.responseStart);
  }
  tryFirstHtmlByte();

  var stable = false;
  var lookPending = false;
  var chromePending = false;
  var destination = null;
  var destinationWatch = null;
  var documentWatch = new MutationObserver(function () { documentCheck(); });
  var watchingDocument = false;
  var timer = null;
  var armings = 0;

  function watchDocument() {
    if (watchingDocument || stable) return;
    watchingDocument = true;
    documentWatch.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
  }
  function stopWatchingDocument() {
    watchingDocument = false;
    documentWatch.disconnect();
  }

  function workspaceShell() {
    var candidates = document.querySelectorAll('[data-workspace-shell="true"]');
    for (var i = 0; i < candidates.length; i++) {
      if (drawnVisibly(candidates[i])) return candidates[i];
    }
    return null;
  }

  function documentCheck() {
    if (stable) return;
    var shell = workspaceShell();
    if (!shell) {
      if (!lookPending) {
        lookPending = true;
        requestAnimationFrame(function () {
          lookPending = false;
          documentCheck();
        });
      }
      return;
    }
    if (!recorded['first-workspace-chrome-frame'] && !chromePending) {
      chromePending = true;
      afterPaint(function () {
        chromePending = false;
        if (workspaceShell()) record('first-workspace-chrome-frame', now());
      });
    }
    var found = shell.querySelector('#main-content');
    if (!found || !EXPECTED_DESTINATION) return;
    if (found !== destination) {
      if (destinationWatch) destinationWatch.disconnect();
      destination = found;
      destinationWatch = new MutationObserver(function () { arm(); });
      destinationWatch.observe(destination, { childList: true, characterData: true, subtree: true });
    }
    stopWatchingDocument();
    arm();
  }

  function arm() {
    if (stable) return;
    armings += 1;
    var mine = armings;
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () {
      timer = null;
      var fonts = document.fonts && document.fonts.ready ? document.fonts.ready : Promise.resolve();
      fonts.then(function () {
        afterPaint(function () {
          if (stable) return;
          if (mine !== armings || !destination || !destination.isConnected) {
            watchDocument();
            documentCheck();
            return;
          }
          if (!visiblyReadable(destination)) {
            requestAnimationFrame(arm);
            return;
          }
          record('destination-content-stable', now());
          stable = true;
          stopWatchingDocument();
          if (destinationWatch) destinationWatch.disconnect();
          listenForInteraction();
        });
      });
    }, 200);
  }

  function listenForInteraction() {
    function onKey(event) {
      if (recorded['ordinary-interaction-accepted']) return;
      if (!event.isTrusted || event.key !== 'Tab') return;
      var before = document.activeElement;
      setTimeout(function () {
        if (recorded['ordinary-interaction-accepted']) return;
        if (!event.defaultPrevented && document.activeElement !== before) {
          record('ordinary-interaction-accepted', now());
          document.removeEventListener('keydown', onKey, true);
        }
      }, 0);
    }
    document.addEventListener('keydown', onKey, true);
  }

  function onContentLoaded() {
    tryFirstHtmlByte();
    watchDocument();
    documentCheck();
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', onContentLoaded);
  } else {
    onContentLoaded();
  }
})();
