#pragma once
// Scripts the host injects into its own pages before any page script runs.
#include <string>

#include "json.hpp"

namespace marlune::gtk {

// Isolated script world that alone sees the host's message handler.
inline constexpr const char* kBridgeWorld = "marlune-bridge";
inline constexpr const char* kBridgeHandler = "marlune";

// The relay's body; it is called with the name of the host's message handler.
// Runs in the bridge world, top frame of our origin only. Relays requests from the page
// (DOM events carrying JSON text) to the host and answers back the same way; calls from
// the host arrive through __marluneRelay.event(). It also hands links that open in a new
// browsing context to the desktop instead of the web view.
inline constexpr const char* kRelayScript = R"JS(((handlerName) => {
  const handler = window.webkit.messageHandlers[handlerName];
  const send = (type, detail) =>
    document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(detail) }));
  const invoke = (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args }))
    .then((text) => JSON.parse(text));
  // Deeper nesting than any request needs; JSON.parse and JSON.stringify throw (and the
  // request would go unanswered) long before the engine's own limit is reached.
  const MAX_DEPTH = 512;
  const tooDeep = (text) => {
    let depth = 0;
    for (let i = 0, inString = false; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (inString) {
        if (c === 92) i++;
        else if (c === 34) inString = false;
      } else if (c === 34) inString = true;
      else if (c === 91 || c === 123) { if (++depth > MAX_DEPTH) return true; }
      else if ((c === 93 || c === 125) && depth > 0) depth--;
    }
    return false;
  };
  const fail = (id, error) => send('marlune:reply', { id, ok: false, error });
  document.addEventListener('marlune:invoke', (e) => {
    if (typeof e.detail !== 'string') return;
    // The page writes the id first; it is read from the text as well, so that a request
    // that cannot be read still gets its answer.
    const m = /^\s*\{\s*"id"\s*:\s*(\d+)\s*[,}]/.exec(e.detail);
    const id = m ? Number(m[1]) : undefined;
    let req;
    if (tooDeep(e.detail)) {
      if (id !== undefined) fail(id, 'malformed bridge request: JSON nested more than ' + MAX_DEPTH + ' levels deep');
      return;
    }
    try { req = JSON.parse(e.detail); } catch (err) {
      if (id !== undefined) fail(id, 'malformed bridge request: ' + String(err && err.message));
      return;
    }
    if (!req || typeof req.id !== 'number') return;
    if (typeof req.cmd !== 'string') { fail(req.id, 'malformed bridge request: no command'); return; }
    const args = req.args && typeof req.args === 'object' ? req.args : {};
    let sent;
    try { sent = invoke(req.cmd, args); } catch (err) { sent = Promise.reject(err); }
    sent.then(
      (value) => send('marlune:reply', { id: req.id, ok: true, value }),
      (err) => send('marlune:reply', {
        id: req.id, ok: false,
        error: err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err),
      }));
  });
  Object.defineProperty(window, '__marluneRelay', {
    value: Object.freeze({ event: (json) => document.dispatchEvent(
      new CustomEvent('marlune:event', { detail: json })) }),
  });
  const external = /^(https?:\/\/|mailto:|tel:)/i;
  document.addEventListener('click', (e) => {
    let el = e.target;
    while (el && el.nodeType !== 1) el = el.parentNode;
    for (; el && el !== document.documentElement; el = el.parentElement) {
      if (el.tagName !== 'A') continue;
      const href = el.href;
      const base = document.querySelector('base[target]');
      const target = el.hasAttribute('target') ? el.target : (base ? base.target : '');
      if (href && external.test(href) && target === '_blank') {
        e.preventDefault();
        invoke('openLink', { url: href }).catch(() => {});
      }
      return;
    }
  });
}))JS";

// The relay as injected: its body applied to kBridgeHandler.
inline std::string relayScript() {
  return std::string(kRelayScript) + "(" + Json(std::string(kBridgeHandler)).dump() + ");";
}

}  // namespace marlune::gtk
