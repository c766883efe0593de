// The page's link to the program: commands go out as one JSON object per
// message, events come back as objects named by their "event" member. The
// last event of each kind is kept, since views are drawn from it.
'use strict';

HV.events = {};        // event name -> the newest event of that name
HV.thumbnails = {};    // thumbnail id -> base64 JPEG
HV.previews = {};      // stream id -> base64 JPEG of the live stream
HV.listeners = {};     // event name -> [handler]

HV.webview = function () {
  return window.chrome && window.chrome.webview ? window.chrome.webview : null;
};

// Sends one command; `fields` are its own keys at the top level.
HV.send = function (cmd, fields) {
  const message = Object.assign({ cmd }, fields || {});
  const view = HV.webview();
  if (view) view.postMessage(message);
  return message;
};

HV.on = function (name, handler) {
  (HV.listeners[name] = HV.listeners[name] || []).push(handler);
};

HV.receive = function (data) {
  let event = data;
  if (typeof event === 'string') {
    try { event = JSON.parse(event); } catch (e) { return; }
  }
  if (!event || typeof event !== 'object' || typeof event.event !== 'string') return;
  const name = event.event;
  if (name === 'thumbnail') HV.thumbnails[event.id] = event.data;
  else if (name === 'streamPreview') HV.previews[event.streamId] = event.data;
  else HV.events[name] = event;
  for (const handler of (HV.listeners[name] || []).concat(HV.listeners['*'] || [])) {
    try { handler(event); } catch (e) { console.error(e); }
  }
};

HV.connectBridge = function () {
  const view = HV.webview();
  if (!view) return false;
  view.addEventListener('message', (e) => HV.receive(e.data));
  return true;
};
