#include "shell/shell.hpp"

namespace kalvoro::shell {

// invoke() posts {"cmd","args"} as JSON text, resolves with the command's result (the shell answers
// with its JSON text) and rejects with the error text (a string; the shell's failure comes as
// {"error": text, "kind": name} and the page's own bridge reads the kind). listen() calls fn({event, payload})
// for every pushed event and returns the unlisten function.
const char* const kPageBridgeScript = R"JS(
(() => {
  if (window.__KALVORO__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kalvoro;
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('The desktop bridge is not available.');
    return channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })).then(
      (reply) => (typeof reply === 'string' ? (reply === '' ? null : JSON.parse(reply)) : reply),
      (e) => {
        const message = e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
        let text = message;
        try {
          const failure = JSON.parse(message);
          if (failure && typeof failure.error === 'string') text = failure.error;
        } catch (_) {}
        throw text;
      },
    );
  }
  function listen(event, fn) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return () => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    };
  }
  function dispatch(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const fn of [...m.values()]) {
      try {
        fn({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__KALVORO__', {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace kalvoro::shell
