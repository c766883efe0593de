// Stands in for the host's bridge object: records what the page posts and
// lets the test deliver events the way the host does ({data: event}).
'use strict';
// "?nobridge" in the address leaves it out, as a plain browser would.
if (!/[?&]nobridge\b/.test(location.search)) {
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    posted: [],
    listeners: [],
    postMessage(message) {
      // The host reads the posted value as JSON text: anything but an object
      // would reach the program as something other than a command.
      this.posted.push(typeof message === 'object' && message !== null ? JSON.parse(JSON.stringify(message)) : { notAnObject: message });
    },
    addEventListener(type, listener) { if (type === 'message') this.listeners.push(listener); },
    removeEventListener(type, listener) { this.listeners = this.listeners.filter((l) => l !== listener); },
    deliver(event) { for (const listener of this.listeners) listener({ data: event }); }
  };
}
