// Records what the host sends and asks for the state once loaded; tests
// drive the rest by script through window.testPage.
window.testPage = {received: [], language: new URLSearchParams(location.search).get('lang')};
const bridge = window.chrome && window.chrome.webview;
document.getElementById('status').textContent = bridge ? 'bridge ready' : 'no bridge';
if (bridge) {
  bridge.addEventListener('message', (event) => {
    window.testPage.received.push(event.data);
    document.getElementById('status').textContent = 'events: ' + window.testPage.received.length;
  });
  bridge.postMessage({cmd: 'getState'});
}
