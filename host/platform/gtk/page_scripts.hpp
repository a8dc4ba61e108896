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
  document.addEventListener('marlune:invoke', (e) => {
    let req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req.id !== 'number' || typeof req.cmd !== 'string') return;
    const args = req.args && typeof req.args === 'object' ? req.args : {};
    invoke(req.cmd, args).then(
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
