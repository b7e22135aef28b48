#pragma once
// Scripts injected into every frame of every web view of the shell.
//
// The page world gets `window.__BRIVANO__`. It cannot reach the native message handler: that
// handler exists only in the isolated world "brivano-bridge", where a relay listens for the page's
// requests on the document and forwards them together with its own frame's origin. Page script
// cannot change what the relay reads from `location`, and a cross-origin iframe has a relay of
// its own, so the native side learns the true origin of the calling frame.
//
// Both directions carry JSON text, never objects, so nothing crosses the world boundary but
// strings.
//
// document.open() drops every listener of the document. The engine runs both scripts again for
// the reopened document: the relay starts afresh, but the page's side finds its bridge in place
// and stops, so it adds its own listeners again itself, before each call and when the document's
// children are replaced (a mutation observer, which document.open() keeps); adding a listener
// that is in place changes nothing. The relay takes a request by cancelling its event: one that no
// relay took (a page's listener stopped it on its way) is sent once more after the next microtask
// checkpoint and then refused at once, so a call never stays unanswered.

namespace bv::platform::gtk {

inline constexpr const char* kBridgeWorld = "brivano-bridge";
inline constexpr const char* kBridgeHandler = "brivanoIpc";

inline constexpr const char* kPageWorldScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__BRIVANO__')) return;
  const doc = document;
  const later = queueMicrotask.bind(window);
  const pending = new Map();
  let seq = 0;
  const onReply = (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(String(m.error));
  };
  const send = (detail) =>
      !doc.dispatchEvent(new CustomEvent('brivano-ipc', { detail, cancelable: true }));
  // A name or arguments past the bridge's limits (256 and 65536 bytes) are refused by their
  // length: only enough of them to show that crosses.
  const cut = (s, max) => (s.length > max ? s.slice(0, max + 1) : s);
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = ++seq;
      let payload = '{}';
      let bytes = false;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        bytes = true;
      } else if (args !== undefined) {
        try { payload = JSON.stringify(args); } catch (err) { reject(String(err)); return; }
        if (payload === undefined) payload = '{}';
      }
      listen();
      pending.set(id, { resolve, reject });
      const detail = JSON.stringify({ id, cmd: cut(String(cmd), 256), payload: cut(payload, 65536),
                                      bytes });
      if (send(detail)) return;
      later(() => {
        if (send(detail)) return;
        pending.delete(id);
        reject('The call did not reach the desktop bridge.');
      });
    });
  }
  const currentWindow = Object.freeze({
    minimize: () => invoke('window:minimize'),
    toggleMaximize: () => invoke('window:toggle_maximize'),
    close: () => invoke('window:close'),
    hide: () => invoke('window:hide'),
    isMaximized: () => invoke('window:is_maximized'),
    startDragging: () => invoke('window:start_dragging'),
  });
  // Pressing the primary button on an element marked as drag region and moving the pointer a few
  // pixels with it held moves the window; a double click toggles maximise. Controls inside the
  // region keep their clicks. The move starts only once the pointer has moved: the window manager
  // takes the pointer for a move, and one begun at the first press would keep the second press
  // of a double click from ever reaching the page.
  const inDragRegion = (target) => {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.matches('button, a, input, select, textarea, [role="button"]')) return false;
      if (el.hasAttribute('data-brivano-drag-region')) return true;
    }
    return false;
  };
  const kMoveAfter = 4;  // CSS pixels
  let press = null;  // where a press that may become a move was, while its button is held
  const onMouseDown = (e) => {
    press = null;
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) invoke('window:internal_toggle_maximize').catch(() => {});
    else press = { x: e.clientX, y: e.clientY };
  };
  const onMouseMove = (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (Math.hypot(e.clientX - press.x, e.clientY - press.y) < kMoveAfter) return;
    press = null;
    invoke('window:start_dragging').catch(() => {});
  };
  const onMouseUp = (e) => { if (e.button === 0) press = null; };
  function listen() {
    doc.addEventListener('brivano-ipc-reply', onReply);
    doc.addEventListener('mousedown', onMouseDown);
    doc.addEventListener('mousemove', onMouseMove);
    doc.addEventListener('mouseup', onMouseUp);
  }
  listen();
  new MutationObserver(listen).observe(doc, { childList: true });
  Object.defineProperty(window, '__BRIVANO__', {
    value: Object.freeze({ invoke, currentWindow }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

inline constexpr const char* kRelayWorldScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.brivanoIpc;
  if (!handler) return;
  const doc = document;
  // A lone UTF-16 surrogate has no UTF-8 form: the native side would receive the text cut off
  // before it ("window:is_maximized\uD800junk" read as "window:is_maximized"). Every text crosses
  // whole instead: in a command name a lone surrogate becomes U+FFFD, so the name is one that no
  // command has; in the arguments it becomes its JSON escape, which the argument reader refuses.
  const pairs = /[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g;
  const nameText = (s) => s.replace(pairs, (c) => (c.length === 2 ? c : '\uFFFD'));
  const argsText = (s) => s.replace(pairs, (c) => (c.length === 2 ? c
      : '\\u' + c.charCodeAt(0).toString(16)));
  // Past the limits (256 and 65536 bytes, at least one byte a code unit) only the start crosses:
  // the native side refuses the call by its length and never copies the rest.
  const cut = (s, max) => (s.length > max ? s.slice(0, max + 1) : s);
  const answer = (detail) =>
      doc.dispatchEvent(new CustomEvent('brivano-ipc-reply', { detail: JSON.stringify(detail) }));
  const onRequest = (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.cmd !== 'string' || typeof m.payload !== 'string') return;
    e.preventDefault();  // taken
    handler.postMessage({
      // The document's own origin, not its URL's: a sandboxed frame has an opaque origin ("null")
      // whatever its address, and WebKit's location.origin would give the address's.
      origin: String(self.origin),
      // Only the start of the address (kMaxBridgeAddress code units): the native side looks at no
      // more than whether it is an own page's, and a page can make its address many megabytes
      // long with history.replaceState, which would otherwise be copied into the program with
      // every call. (The engine's own frame information of each message still carries the whole
      // address; no part of its API lets that be cut.)
      href: String(location.href).slice(0, 2048),
      cmd: nameText(cut(m.cmd, 256)),
      payload: argsText(cut(m.payload, 65536)),
      bytes: m.bytes === true,
    }).then((text) => {
      let r;
      try { r = JSON.parse(text); } catch (_) { r = { ok: false, error: 'malformed reply' }; }
      answer({ id: m.id, ok: r.ok === true, value: r.value === undefined ? null : r.value,
               error: r.error });
    }, (err) => answer({ id: m.id, ok: false, error: String(err && err.message || err) }));
  };
  doc.addEventListener('brivano-ipc', onRequest);
})();)JS";

}  // namespace bv::platform::gtk
