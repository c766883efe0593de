// Asks for the state once loaded, as the real page does; with "echo" in the
// query it also posts back every message it receives. Tests drive the rest
// by injected script.
const query = new URLSearchParams(location.search);
const bridge = window.chrome && window.chrome.webview;
const status = document.getElementById('status');
status.textContent = bridge ? 'bridge ready' : 'no bridge';
if (bridge) {
  let count = 0;
  bridge.addEventListener('message', (event) => {
    status.textContent = 'events: ' + ++count;
    if (query.has('echo')) bridge.postMessage({cmd: 'echo', data: event.data});
  });
  bridge.postMessage({cmd: 'getState'});
}
