// The page's cases: each opens the page afresh in a frame (the server has
// put the stand-in bridge in front of its scripts), delivers events, works
// its controls like a user and checks what it shows and what it posted.
// Results go back to the test program one by one, then a summary.
'use strict';

let F = {};  // events built by the controller's code, by name
const clone = (x) => JSON.parse(JSON.stringify(x));
const ev = (name, over) => Object.assign(clone(F[name]), over || {});

// ---- Events ----

const authed = (over) => ev('auth', Object.assign({ status: 'authed', configured: true }, over));
const unauth = (over) => ev('auth', over);
// The program's answer to the address request the page made last.
const answer = (make, over) => (win) => make(Object.assign({ answered: win.HV.wall.connectingId }, over));
// The program's answer to a typed address, as its reader gives it.
const addressAnswer = (text) => {
  const found = F.addressAnswers.find((a) => a.text === text);
  if (!found) throw new Error('no answer of the program for ' + JSON.stringify(text));
  return found;
};

// One source entry with every member the "state" event carries.
const entry = (over) => Object.assign({
  streamId: '', label: '', kind: 'display', sourceKey: 'display:0', codec: 'vp9', encoder: 'auto', encoderKey: '',
  encoderName: '', encoderImpl: '', encoderHardware: false, encoderZeroCopy: false, encoderHonored: true, area: false,
  width: 0, height: 0, connected: false, private: false, onCanvas: false, maxBitrateKbps: 0, maxFps: 0, encodeWidth: 0,
  encodeHeight: 0, capturedFps: 0, encodeFps: 0, sendKbps: 0, audioInputs: [], missing: false, searching: false,
  pending: false, reason: '', inactive: false, regionHeld: false, regionRefW: 0, regionRefH: 0, regionNowW: 0,
  regionNowH: 0, contentState: '', contentSince: 0, linkFallback: false, linkKbps: 0, fileKbps: 0, linkFps: 0
}, over);
const liveEntry = (over) => entry(Object.assign({ width: 1920, height: 1080, connected: true, encodeWidth: 1280, encodeHeight: 720,
  capturedFps: 30, encodeFps: 30, sendKbps: 2500, encoderKey: 'software', encoderName: 'libvpx VP9', encoderImpl: 'libvpx' }, over));
const savedEntry = (over) => entry(Object.assign({ missing: true }, over));

const SOURCES = () => [
  liveEntry({ streamId: 's-live', label: 'Main screen', audioInputs: [
    { id: 3, label: 'System audio', kind: 'system', gain: 1, muted: false },
    { id: 5, label: 'Microphone', kind: 'mic', gain: 0.5, muted: true }] }),
  liveEntry({ streamId: 's-area', label: 'Left half', area: true, sourceKey: 'display:1' }),
  liveEntry({ streamId: 's-win', label: 'Slides', kind: 'window', sourceKey: 'hwnd:0x2a', connected: false }),
  liveEntry({ streamId: 's-priv', label: 'Desk', private: true }),
  savedEntry({ streamId: 's-inactive', label: 'Lobby', inactive: true }),
  savedEntry({ streamId: 's-offline', label: 'Offline one', reason: 'offline', searching: true }),
  savedEntry({ streamId: 's-noslot', label: 'No slot', reason: 'noslot', searching: true }),
  savedEntry({ streamId: 's-error', label: 'Failed', reason: 'error' }),
  savedEntry({ streamId: 's-wait', label: 'Waiting', pending: true, searching: true }),
  savedEntry({ streamId: 's-search', label: 'Camera', kind: 'device', sourceKey: '/dev/video7', searching: true }),
  savedEntry({ streamId: 's-missing', label: 'Gone window', kind: 'window', sourceKey: 'hwnd:0x99' })
];
const state = (sources, over) => ev('state', Object.assign({ halvit: { online: true, retrySeconds: 5 }, sources: sources === undefined ? SOURCES() : sources }, over));
const settings = (over) => ev('settings', over);
const signedIn = (extra) => [ev('settings'), ev('codecs'), ev('encoders'), authed(), state()].concat(extra || []);
const developer = (extra) => signedIn([settings({ developerMode: true })].concat(extra || []));

const DISCOVERY = () => ({ event: 'discovery', state: 'done', interfaces: 1, probesSent: 3, offersReceived: 3, offersRejected: 0, systems: [
  { systemId: 'w1', systemName: 'Atrium', displayName: 'Atrium · HQ', site: 'HQ', hostname: 'atrium', baseUrl: 'https://127.0.0.1:8443',
    status: 'ok', pinRequired: true, joinRequests: true, certSha256: 'aa', paired: true, signaturePresent: true, signatureValid: true,
    duplicateIdConflict: false, identityUnverified: false, certNames: ['atrium'],
    endpoints: [{ host: '127.0.0.1', port: 8443, scheme: 'https', routable: false, loopback: true }], host: '127.0.0.1', port: 8443 },
  { systemId: 'w2', systemName: '', displayName: 'Halvit Deck System', site: '', hostname: 'w2', baseUrl: 'https://127.0.0.2:9443',
    status: 'ok', pinRequired: false, joinRequests: false, certSha256: 'bb', paired: true, signaturePresent: true, signatureValid: false,
    duplicateIdConflict: false, identityUnverified: true, certNames: [],
    endpoints: [{ host: '127.0.0.2', port: 9443, scheme: 'https', routable: false, loopback: true }], host: '127.0.0.2', port: 9443 },
  { systemId: 'w3', systemName: 'Bare', displayName: 'Bare', site: '', hostname: 'w3', baseUrl: '', status: 'ok', pinRequired: true,
    joinRequests: false, certSha256: 'cc', paired: false, signaturePresent: false, signatureValid: false, duplicateIdConflict: false,
    identityUnverified: false, certNames: [], endpoints: [] }] });

const probe = (over) => Object.assign({ ok: true, error: '', path: '/media/talk.mov', fileName: 'talk.mov', container: 'mov',
  fileSizeBytes: 73400320, durationMs: 754000, overallKbps: 780,
  video: { codec: 'HEVC', codecId: 'hevc', profile: 'Main', level: '4.1', width: 1920, height: 1080, fps: 29.97, kbps: 650,
    interlaced: false, bFrames: true, keyframeIntervalSec: 2, keyframeAtLeast: false, rotation: 0, decodable: true },
  audio: { codec: 'aac', sampleRate: 48000, channels: 2, kbps: 128, decodable: true },
  passthrough: false, issues: ['This wall does not decode HEVC.'], warnings: [], poster: '' }, over);
const fileInfo = (info, over) => Object.assign({ event: 'videoFileInfo', context: 'probe', info }, over);
const transcode = (over) => Object.assign({ event: 'videoTranscode', path: '/media/talk.mov' }, over);
const JPEG = '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHSEfHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==';

// The start keys of a new source with the page's initial options.
const startKeys = (over) => Object.assign({ fps: 30, label: '', maxBitrateKbps: 0, maxFps: 0, codec: 'vp9', encoder: '', audio: true, cursor: true }, over);
const deviceKeys = (over) => Object.assign({ fps: 30, label: '', maxBitrateKbps: 0, maxFps: 0, codec: 'vp9', encoder: '' }, over);
const row = (id, inner) => '[data-stream-id="' + id + '"] ' + (inner || '');
const toAdd = () => [['nav', 'add'], ['deliver', ev('displays')], ['deliver', ev('windows')], ['deliver', ev('devices')],
  ['deliver', ev('audioInputDevices')]];
const LISTS = [{ cmd: 'listDisplays' }, { cmd: 'listWindows' }, { cmd: 'listDevices' }, { cmd: 'listAudioInputDevices' }, { cmd: 'refreshThumbnails' }];

// Program texts as the controller sends them, by the start of their template.
const programKey = (start) => {
  const key = F.programTexts.find((k) => k.startsWith(start));
  if (!key) throw new Error('the program sends no "' + start + '…"');
  return key;
};
const SETTINGS_FILE = '/home/user/.config/HalvitDeck/source-client/config.json';
const refusedCertificate = () => ({ key: programKey('The wall at {host} showed a certificate that changed'),
  vars: { host: '127.0.0.1', pinned: '3f9a0c27d1e84b56…', file: SETTINGS_FILE } });
const unreadSettings = () => ({ key: programKey('The settings file cannot be read: {problem}'),
  vars: { problem: { key: '{path} is not valid JSON (line {line}, column {column})', vars: { path: SETTINGS_FILE, line: '1', column: '54' } } } });
const notSaved = () => ({ key: programKey('The change could not be saved: {problem}'),
  vars: { problem: { key: '{path} cannot be locked: {error}',
    vars: { path: SETTINGS_FILE + '.lock', error: { key: 'the file system is read-only', vars: {} } } } } });
// A settings folder refused: a link of the user's into a folder others can write.
const refusedFolder = () => ({ key: programKey('The settings folder cannot be used: {problem}'),
  vars: { problem: { key: '{path} is a symbolic link: {reason}', vars: { path: '/home/user/.config/HalvitDeck',
    reason: { key: '{path} can be written by other users', vars: { path: '/srv/مشترك/hd' } } } } } });
const oneWallPerAddress = () => ({ key: programKey('Only one wall per address can be trusted'),
  vars: { host: '127.0.0.1', wall: 'sys-6441a0c2e9b14f7d', pinnedPort: '47443', address: '127.0.0.1:47444' } });
// Each element of `sel` is drawn on one line.
const oneLineEach = (sel) => ['run', (win, doc) => {
  const all = Array.from(doc.querySelectorAll(sel));
  if (!all.length) throw new Error('nothing matches ' + sel);
  for (const el of all) if (linesOf(doc, el) !== 1) throw new Error('"' + el.textContent + '" is broken across ' + linesOf(doc, el) + ' lines');
}];

// What the user is about to click must stay where it was.
const PLACES = ['#pin', '#pin-form button', '#request-join', '#control-host', '#connect-form button', '#discover'];
const rememberPlaces = (win, doc) => {
  win.places = PLACES.map((sel) => { const el = doc.querySelector(sel); return el ? JSON.stringify(el.getBoundingClientRect()) : null; });
};
const samePlaces = (win, doc) => {
  PLACES.forEach((sel, i) => {
    const el = doc.querySelector(sel);
    const now = el ? JSON.stringify(el.getBoundingClientRect()) : null;
    if (now !== win.places[i]) throw new Error(sel + ' moved: ' + win.places[i] + ' -> ' + now);
  });
};

// The UI languages the program offers besides English.
const LANGUAGES = ['ar', 'da', 'de', 'el', 'es', 'fr', 'he', 'it', 'ja', 'ko', 'nl', 'pl', 'pt-BR', 'ru', 'sv', 'tr', 'vi', 'zh-Hans', 'zh-Hant'];

// ---- The focus ring ----

// Colours as [r, g, b, a] from a computed style's "rgb(...)" or "rgba(...)".
const rgba = (text) => {
  const m = /rgba?\(([^)]*)\)/.exec(text || '');
  if (!m) return null;
  const v = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
};
// `top` painted over the opaque `bottom`.
const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
const luminance = (c) => {
  const [r, g, b] = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => { const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
// What the ring is drawn on: the backgrounds around the element, down to the first opaque one.
function backdrop(win, el) {
  const layers = [];
  for (let e = el.parentElement; e; e = e.parentElement) {
    const c = rgba(win.getComputedStyle(e).backgroundColor);
    if (c && c[3] > 0) layers.push(c);
    if (c && c[3] >= 1) break;
  }
  return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]);
}
// The ring around `el`: its outline, else a box-shadow drawn as a ring (colour and spread).
function focusRing(win, el) {
  const s = win.getComputedStyle(el);
  if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) return { color: rgba(s.outlineColor), width: parseFloat(s.outlineWidth) };
  const shadow = /(rgba?\([^)]*\))\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+([\d.]+)px\s+([\d.]+)px/.exec(s.boxShadow);
  return shadow ? { color: rgba(shadow[1]), width: Number(shadow[5]) } : null;
}
// Gives the page the stylesheet's light or dark colours, whatever scheme the browser reports.
function useScheme(doc, scheme) {
  for (const sheet of doc.styleSheets) {
    for (const rule of sheet.cssRules) {
      const inDark = rule.media && /prefers-color-scheme:\s*dark/.test(rule.media.mediaText);
      const rules = rule.media ? (inDark && scheme === 'dark' ? Array.from(rule.cssRules) : []) : (scheme === 'light' ? [rule] : []);
      for (const r of rules) {
        if (r.selectorText !== ':root') continue;
        for (const name of r.style) if (name.startsWith('--')) doc.documentElement.style.setProperty(name, r.style.getPropertyValue(name));
      }
    }
  }
}
// Focuses each [control, element that draws its ring] and checks the ring is
// drawn, at least 2 px wide and 3:1 against what is around it.
const ringsStandOut = (scheme, controls) => ['run', (win, doc) => {
  useScheme(doc, scheme);
  const weak = [];
  for (const [sel, ringSel] of controls) {
    const el = doc.querySelector(sel);
    if (!el) throw new Error('nothing matches ' + sel);
    el.focus();
    if (doc.activeElement !== el || !el.matches(':focus-visible')) throw new Error(sel + ' takes no visible focus');
    const drawn = ringSel ? doc.querySelector(ringSel) : el;
    const ring = focusRing(win, drawn);
    if (!ring) { weak.push(sel + ': no ring'); continue; }
    const behind = backdrop(win, drawn);
    const ratio = contrast(over(ring.color, behind), behind);
    if (ring.width < 2 || ratio < 3) weak.push(sel + ': ' + ring.width + ' px at ' + ratio.toFixed(2) + ':1');
  }
  if (weak.length) throw new Error(scheme + ': ' + weak.join('; '));
}];

// ---- A place that is kept ----

// Puts the focus on `sel` (the caret after its second character where it
// takes one) and scrolls the view by `scroll` px; `kept` then checks that
// the same node still has the focus, the caret and the view its place.
const holdPlace = (sel, scroll) => ['run', (win, doc) => {
  const el = doc.querySelector(sel);
  if (!el) throw new Error('nothing matches ' + sel);
  el.focus();
  if (doc.activeElement !== el) throw new Error(sel + ' takes no focus');
  const caret = typeof el.selectionStart === 'number' && el.value.length >= 3;
  if (caret) el.setSelectionRange(2, 2);
  const content = doc.querySelector('.content');
  content.scrollTop = scroll || 0;
  win.held = { el, caret, scrollTop: content.scrollTop };
}];
const kept = (sel) => ['run', (win, doc) => {
  const held = win.held;
  if (doc.querySelector(sel) !== held.el) throw new Error(sel + ' was drawn afresh');
  if (doc.activeElement !== held.el) throw new Error('the focus went to ' + (doc.activeElement ? doc.activeElement.outerHTML.slice(0, 80) : 'nothing'));
  if (held.caret && (held.el.selectionStart !== 2 || held.el.selectionEnd !== 2)) throw new Error('the caret moved to ' + held.el.selectionStart);
  const now = doc.querySelector('.content').scrollTop;
  if (now !== held.scrollTop) throw new Error('the view scrolled from ' + held.scrollTop + ' to ' + now);
}];

// ---- The Tab cycle ----

// What Tab goes through, in order: what takes the keyboard and is drawn.
const tabStops = (doc) => Array.from(doc.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]'))
  .filter((el) => el.tabIndex >= 0 && !el.disabled && el.type !== 'hidden' && visible(el));
const pressTab = (win, el, shift) => el.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Tab', shiftKey: !!shift, bubbles: true, cancelable: true }));
// Tab on the last stop goes to the first, Shift+Tab on the first to the last.
const tabWraps = ['run', (win, doc) => {
  const stops = tabStops(doc);
  if (stops.length < 3) throw new Error('only ' + stops.length + ' stops');
  const [first, last] = [stops[0], stops[stops.length - 1]];
  last.focus();
  const taken = !pressTab(win, last);
  if (!taken || doc.activeElement !== first) throw new Error('Tab after ' + last.outerHTML.slice(0, 60) + ' went to ' + (doc.activeElement ? doc.activeElement.outerHTML.slice(0, 60) : 'nothing'));
  const back = !pressTab(win, first, true);
  if (!back || doc.activeElement !== last) throw new Error('Shift+Tab before ' + first.outerHTML.slice(0, 60) + ' went to ' + (doc.activeElement ? doc.activeElement.outerHTML.slice(0, 60) : 'nothing'));
  // In between, Tab is the browser's own.
  const middle = stops[1];
  middle.focus();
  if (!pressTab(win, middle)) throw new Error('Tab inside the page was taken');
}];

// ---- Cut texts ----

// The width `text` needs in the font of `el`.
const textWidth = (win, doc, el, text) => {
  const context = doc.createElement('canvas').getContext('2d');
  context.font = win.getComputedStyle(el).font;
  return context.measureText(text).width;
};

// ---- Cases ----
// setup: events delivered after the page started; steps: what the user does
// (['mark'] forgets what was posted so far); posts: exactly the commands
// posted after setup (or after the last mark), in order; dom: checks of
// [selector, test, expected].

const CASES = () => [
  // Start-up.
  { name: 'start-up asks for the whole state and gives the title bar the system scheme', startup: true,
    posts: () => [{ cmd: 'getState' }, { cmd: 'setTitleBarDark', dark: window.matchMedia('(prefers-color-scheme: dark)').matches }] },
  { name: 'an authed wall that answers is shown as connected', setup: signedIn(),
    dom: [['#wall-status', 'textIs', 'Connected to 127.0.0.1'], ['#wall-status', 'attr:class', 'status ok'], ['#client-label', 'textIs', 'Test Client']] },
  { name: 'until the program has answered the page says it is starting and offers nothing to fill in',
    dom: [['#wall-status', 'text', 'Starting'], ['#wall-status', 'notText', 'Not signed in'], ['#starting', 'visible', true],
      ['#control-host', 'exists', false], ['#pin', 'exists', false]] },
  { name: 'the first answer of the program replaces the starting state', setup: [unauth()],
    dom: [['#starting', 'exists', false], ['#wall-status', 'text', 'Not signed in'], ['#control-host', 'visible', true]] },
  { name: 'opened without the program the page says so', query: '?nobridge', noBridge: true, dom: [['#no-bridge', 'visible', true]] },
  { name: 'with the program there is no such warning', dom: [['#no-bridge', 'exists', false]] },
  { name: 'signed out, the page opens on the wall view with a PIN form', setup: [unauth({ configured: true })],
    dom: [['#view-wall', 'visible', true], ['#view-sources', 'visible', false], ['#pin-form', 'exists', true], ['#sign-out', 'visible', false],
      ['#wall-status', 'text', 'Not signed in']] },
  { name: 'signing in moves to the sources', setup: [unauth(), state([]), authed()],
    dom: [['#view-sources', 'visible', true], ['#sign-out', 'visible', true], ['#wall-status', 'text', 'Connected to 127.0.0.1']] },
  { name: 'losing the sign-in returns to the wall view', setup: signedIn([unauth()]), dom: [['#view-wall', 'visible', true]] },

  // Sign-in and the wall.
  { name: 'PIN sign-in posts the PIN and clears the field', setup: [unauth({ configured: true })], steps: [['fill', '#pin', '4711'], ['submit', '#pin-form']],
    posts: [{ cmd: 'login', pin: '4711' }], dom: [['#pin', 'value', '']] },
  { name: 'a trusted machine signs in with one button', setup: [unauth({ configured: true, mode: 'trusted' })], steps: [['click', '#login-trusted']],
    posts: [{ cmd: 'loginTrusted' }], dom: [['#pin-form', 'exists', false]] },
  { name: 'a join request can be sent', setup: [unauth({ configured: true, mode: 'request', joinEnabled: true })], steps: [['click', '#request-join']],
    posts: [{ cmd: 'requestJoin' }] },
  { name: 'a PIN is offered beside the join request', setup: [unauth({ configured: true, mode: 'request', joinEnabled: true })],
    steps: [['fill', '#pin', '1234'], ['submit', '#pin-form']], posts: [{ cmd: 'login', pin: '1234' }] },
  { name: 'a pending join request can be cancelled', setup: [unauth({ configured: true, status: 'awaiting-approval' })],
    steps: [['click', '#cancel-join']], posts: [{ cmd: 'cancelJoin' }], dom: [['#wall-status', 'text', 'Waiting for approval']] },
  { name: 'while signing in no form is offered', setup: [unauth({ status: 'authing' })],
    dom: [['#pin-form', 'exists', false], ['#request-join', 'exists', false], ['#login-trusted', 'exists', false]] },
  { name: 'sign-out from the title bar', setup: signedIn([state([])]), steps: [['click', '#sign-out']], posts: [{ cmd: 'logout' }] },
  { name: 'the wall view asks for the sign-in state and signs out', setup: signedIn([state([])]), steps: [['nav', 'wall'], ['click', '#logout']],
    posts: [{ cmd: 'getAuthState' }, { cmd: 'logout' }] },
  { name: 'sign-out with live sources asks once more before it signs out', setup: signedIn(),
    steps: [['click', '#sign-out'], ['mark'], ['click', '#sign-out']], posts: [{ cmd: 'logout' }] },
  { name: 'one click on sign-out with live sources signs nothing out', setup: signedIn(), steps: [['click', '#sign-out']], posts: [],
    dom: [['#sign-out', 'text', 'Sign out and stop 4 live sources?']] },
  { name: 'the wall view asks too before sign-out stops live sources', setup: signedIn(),
    steps: [['nav', 'wall'], ['mark'], ['click', '#logout']], posts: [], dom: [['#logout', 'text', 'Sign out and stop 4 live sources?']] },
  { name: 'the sign-out question does not lapse while it is read', setup: signedIn(),
    steps: [['click', '#sign-out'], ['sleep', 4500], ['mark'], ['click', '#sign-out']], posts: [{ cmd: 'logout' }] },
  ...[['a click elsewhere', ['click', '#view-sources h1']], ['Esc', ['key', '#sign-out', 'Escape']]].map(([what, step]) => ({
    name: 'the sign-out question is taken back by ' + what, setup: signedIn(), steps: [['click', '#sign-out'], step, ['mark'], ['click', '#sign-out']],
    posts: [], dom: [['#sign-out', 'text', 'Sign out and stop 4 live sources?']] })),
  { name: 'one live source is asked about in the singular', setup: signedIn(state([liveEntry({ streamId: 's-one', label: 'Only' })])),
    steps: [['click', '#sign-out']], posts: [], dom: [['#sign-out', 'text', 'Sign out and stop 1 live source?']] },
  { name: 'parked sources are shown as parked, with nothing to do until the next sign-in',
    setup: [unauth(), state([savedEntry({ streamId: 's-parked', label: 'Stage', reason: 'parked' }),
      savedEntry({ streamId: 's-parked-gone', label: 'Lobby', reason: 'parked', inactive: true })])], steps: [['nav', 'sources']],
    dom: [[row('s-parked', '[data-state]'), 'attr:data-state', 'parked'], [row('s-parked-gone', '[data-state]'), 'attr:data-state', 'parked'],
      [row('s-parked', '[data-act=stop]'), 'visible', false], [row('s-parked', '[data-act=replace]'), 'visible', false],
      [row('s-parked-gone', '[data-act=reconnect]'), 'visible', false], ['#stop-all', 'visible', false], ['#sources-empty', 'visible', false]] },
  // What is typed goes to the program's reader of addresses as typed, trimmed: the page reads none itself.
  ...[['127.0.0.1:9443', '127.0.0.1:9443'], ['wall-a', 'wall-a'], ['[::1]:8443', '[::1]:8443'], [' 127.0.0.2 ', '127.0.0.2'],
    ['fd00::a:8443', 'fd00::a:8443'], ['wss://user:pw@wall-a:9443/signal', 'wss://user:pw@wall-a:9443/signal'],
    ['evil.example\\@127.0.0.1', 'evil.example\\@127.0.0.1'], ['\t', '']].map(([typed, address]) => ({
    name: 'the wall address ' + JSON.stringify(typed) + ' goes to the program as ' + JSON.stringify(address), setup: [unauth()],
    steps: [['fill', '#control-host', typed], ['submit', '#connect-form']], posts: [{ cmd: 'setControlHost', address, attempt: 'ID' }] })),
  ...[['no wall chosen yet', unauth({ host: '', controlPort: 0 })], ['a wall that has not answered', unauth()]].map(([what, event]) => ({
    name: 'with ' + what + ' the page shows only how to choose one', setup: [event],
    dom: [['#view-wall > .card', 'attr:id', 'connect-card'], ['#signin-card', 'exists', false], ['#pin', 'exists', false],
      ['#control-host', 'visible', true], ['#discover', 'visible', true], ['#view-wall', 'notText', 'Sign in to']] })),
  { name: 'an empty PIN is caught before anything is sent', setup: [unauth({ configured: true })],
    steps: [['fill', '#pin', '  '], ['submit', '#pin-form']], posts: [],
    dom: [['#pin-error', 'text', 'Type the PIN'], ['#pin', 'focused', true]] },
  ...[[0, 'The wall did not answer'], [503, 'The wall did not accept the sign-in']].map(([status, text]) => ({
    name: 'a failed sign-in with status ' + status + ' is told in words', setup: [unauth({ configured: true, error: { key: 'Login failed ({status})', vars: { status: String(status) } } })],
    dom: [['#auth-error', 'text', text], ['#auth-error', 'notText', String(status)]] })),
  { name: 'after an incorrect PIN the PIN box is ready for the next try', setup: [unauth({ configured: true })],
    steps: [['fill', '#pin', '1234'], ['submit', '#pin-form'], ['focus', '#control-host'], ['deliver', unauth({ configured: true, status: 'authing' })],
      ['deliver', unauth({ configured: true, error: { key: 'Incorrect PIN', vars: {} } })]],
    posts: [{ cmd: 'login', pin: '1234' }], dom: [['#pin', 'focused', true], ['#auth-error', 'text', 'Incorrect PIN']] },
  // The program's answer to an address it refuses, in the page's words, the text kept in the box.
  ...[['wall:99999', '1 to 65535'], ['wall:0', '1 to 65535'], ['wall:https', '1 to 65535'], ['two words', 'is not an address'], ['  ', "Type the wall's address"],
    ['fd00::a:8443', 'written in brackets, as in [fd00::a]:8443']].map(([typed, text]) => ({
    name: 'the wall address "' + typed + '" is refused with the program\'s answer', setup: [unauth()],
    steps: [['fill', '#control-host', typed], ['submit', '#connect-form'], ['mark'],
      ['deliver', (win) => unauth({ answered: win.HV.wall.connectingId, attempt: { host: typed.trim(), port: 8443, count: 1,
        id: win.HV.wall.connectingId, error: addressAnswer(typed.trim()).error } })]],
    posts: [], dom: [['#address-error', 'text', text], ['#control-host', 'value', typed.trim()], ['#connecting', 'exists', false]] })),
  // The same five hundred texts the program's own tests read at every entry point: each goes to the
  // program as typed (blanks around it trimmed), and the program's answer is what the box says.
  ...['en', 'ar', 'ja'].map((tag) => ({
    name: 'in ' + tag + ' every address text goes to the program as typed and its answer is shown', query: '?lang=' + tag, setup: [unauth()],
    steps: [['run', async (win, doc) => {
      const bridge = win.chrome.webview;
      for (const [i, a] of F.addressAnswers.entries()) {
        const typed = i % 3 === 0 ? ' ' + a.text + '\t' : a.text;
        bridge.posted.length = 0;
        await runStep(win, doc, bridge, ['fill', '#control-host', typed]);
        await runStep(win, doc, bridge, ['submit', '#connect-form']);
        const posts = bridge.posted;
        const id = win.HV.wall.connectingId;
        if (posts.length !== 1 || !sameJson(posts[0], { cmd: 'setControlHost', address: a.text, attempt: id })) {
          throw new Error(JSON.stringify(typed) + ' posted ' + JSON.stringify(posts));
        }
        bridge.deliver(unauth(a.error ? { answered: id, attempt: { host: a.text, port: 8443, count: i + 1, id, error: a.error } } : { answered: id }));
        const box = doc.getElementById('address-error');
        if (!a.error) {
          if (box) throw new Error(JSON.stringify(a.text) + ' is taken by the program, yet the box says ' + box.textContent);
          continue;
        }
        const shown = box ? box.textContent : '';
        const vars = a.error.vars || {};
        const english = win.HV.fill(a.error.key, vars);
        if (!shown || (tag !== 'en' && shown === english)) throw new Error(JSON.stringify(a.text) + ' answered with "' + shown + '"');
        for (const v of Object.values(vars)) if (!shown.includes(v)) throw new Error('"' + shown + '" drops ' + JSON.stringify(v));
        if (doc.getElementById('control-host').value !== a.text) throw new Error('the box lost ' + JSON.stringify(a.text));
      }
    }]] })),
  { name: 'a wall that does not answer is named with its port and offers no sign-in', setup: [unauth()],
    steps: [['fill', '#control-host', '127.0.0.1:1'], ['submit', '#connect-form'], ['mark'],
      ['deliver', answer(unauth, { host: '127.0.0.1', controlPort: 1, configured: false, error: { key: 'Could not reach {host}', vars: { host: '127.0.0.1' } } })]],
    dom: [['#auth-error', 'text', 'Could not reach 127.0.0.1:1.'], ['#signin-card', 'exists', false], ['#connecting', 'exists', false],
      ['#control-host', 'value', '127.0.0.1:1']] },
  // The page lets through what only the program's reader of addresses
  // refuses ("wall..", a name beyond ASCII): the answer reads as the page's own
  // refusal, in every language.
  ...['en', 'ar', 'de', 'ja'].map((tag) => ({
    name: 'in ' + tag + ' an address the program refuses is said as the page says one it refuses', query: '?lang=' + tag, setup: [unauth()],
    steps: [['fill', '#control-host', 'wall..'], ['submit', '#connect-form'], ['mark'],
      ['deliver', (win) => unauth({ answered: win.HV.wall.connectingId, attempt: { host: 'wall..', port: 8443, count: 1, id: win.HV.wall.connectingId,
        error: { key: '"{address}" is not an address: type a name or IP address, optionally with :port.', vars: { address: 'wall..' } } } })],
      ['run', (win, doc) => {
        const want = win.HV.t('signin.addressBad', { address: 'wall..' });
        const shown = doc.getElementById('address-error').textContent;
        if (shown !== want) throw new Error('the box says "' + shown + '", not "' + want + '"');
      }]],
    dom: [['#control-host', 'value', 'wall..'], ['#connecting', 'exists', false]] })),
  { name: 'while a wall is contacted the page says so', setup: [unauth({ configured: true, error: { key: 'Incorrect PIN', vars: {} } })],
    steps: [['fill', '#control-host', 'wall-b:9443'], ['submit', '#connect-form']], posts: [{ cmd: 'setControlHost', address: 'wall-b:9443', attempt: 'ID' }],
    dom: [['#connecting', 'text', 'wall-b:9443'], ['#control-host', 'value', 'wall-b:9443'], ['#signin-card', 'exists', false], ['#auth-error', 'exists', false]] },
  { name: 'a wall chosen from the search is shown by its address and called by its name', setup: [unauth(), DISCOVERY()],
    steps: [['fill', '#control-host', 'old-wall'], ['click', '#systems [data-system-id="w1"] button'], ['mark'],
      ['run', (win, doc) => { if (doc.getElementById('control-host').value !== '127.0.0.1') throw new Error('address box: ' + doc.getElementById('control-host').value); }],
      ['deliver', answer(unauth, { host: '127.0.0.1', controlPort: 8443, configured: true })], ['deliver', authed({ host: '127.0.0.1', controlPort: 8443 })]],
    dom: [['#wall-status', 'textIs', 'Connected to Atrium · HQ'], ['#control-host', 'value', '127.0.0.1']] },
  { name: 'the sign-in card names the wall chosen from the search', setup: [unauth(), DISCOVERY()],
    steps: [['click', '#systems [data-system-id="w2"] button'], ['deliver', answer(unauth, { host: '127.0.0.2', controlPort: 9443, configured: true })]],
    dom: [['#signin-card h2', 'textIs', 'Sign in to Halvit Deck System'], ['#control-host', 'value', '127.0.0.2:9443']] },
  ...[[1, '1 wall found'], [3, '3 walls found']].map(([n, text]) => ({
    name: 'a search that found ' + n + ' says so in words', setup: [unauth(), Object.assign(DISCOVERY(), { systems: DISCOVERY().systems.slice(0, n) })],
    dom: [['#view-wall', 'text', text], ['#systems', 'notText', ' ok'], ['#systems', 'notText', 'wall(s)']] })),
  { name: 'discovery is started from the wall view', setup: [unauth()], steps: [['click', '#discover']], posts: [{ cmd: 'discoverSystems' }] },
  { name: 'a found wall is used by its first endpoint', setup: [unauth(), DISCOVERY()], steps: [['click', '#systems [data-system-id="w2"] button']],
    posts: [{ cmd: 'setControlHost', host: '127.0.0.2', port: 9443, attempt: 'ID' }] },
  { name: 'found walls show their trust state', setup: [unauth(), DISCOVERY()],
    dom: [['[data-system-id="w1"]', 'text', 'Verified'], ['[data-system-id="w1"]', 'text', 'Atrium · HQ'],
      ['[data-system-id="w2"]', 'text', 'Identity changed'], ['[data-system-id="w2"]', 'notText', 'Verified'],
      ['[data-system-id="w3"]', 'text', 'Unsigned'], ['[data-system-id="w3"]', 'text', 'Not paired yet'],
      ['[data-system-id="w3"] button', 'disabled', true], ['[data-system-id="w1"] button', 'disabled', false]] },
  { name: 'a search in progress disables the search button', setup: [unauth(), { event: 'discovery', state: 'searching', systems: [] }],
    dom: [['#discover', 'disabled', true], ['#view-wall', 'text', 'Searching']] },
  { name: 'a throttled search says so', setup: [unauth(), { event: 'discovery', state: 'throttled', systems: [] }],
    dom: [['#view-wall', 'text', 'try again in a few seconds'], ['#systems', 'exists', false]] },
  { name: 'a failed search shows its error', setup: [unauth(), { event: 'discovery', state: 'done', systems: [], interfaces: 0, probesSent: 0,
    offersReceived: 0, offersRejected: 0, error: { key: 'no usable network interface', vars: {} } }],
  dom: [['#view-wall', 'text', 'no usable network interface'], ['#view-wall', 'text', 'No wall answered']] },
  { name: 'a site key is stored and the field emptied', setup: [unauth()], steps: [['fill', '#site-key', 'k-123'], ['submit', '#site-key-form']],
    posts: [{ cmd: 'setSiteKey', siteKey: 'k-123' }], dom: [['#site-key', 'value', ''], ['#site-key-state', 'text', 'No site key stored']] },
  { name: 'a redraw of the wall view keeps what is being typed', setup: [unauth()],
    steps: [['fill', '#site-key', 'half'], ['deliver', DISCOVERY()], ['deliver', unauth({ siteKeySet: true })]],
    dom: [['#site-key', 'value', 'half'], ['#site-key', 'focused', true], ['#systems li', 'count', 3], ['#site-key-state', 'text', 'A site key is stored']] },
  { name: 'a state event leaves the settings being typed alone', setup: signedIn(),
    steps: [['nav', 'settings'], ['click', '#signal-card summary'], ['fill', '#signal-port', '9555'], ['deliver', state()]], dom: [['#signal-port', 'value', '9555'], ['#signal-port', 'focused', true]] },
  { name: 'a stored site key is shown as stored, never as text', setup: [unauth({ siteKeySet: true })],
    dom: [['#site-key-state', 'text', 'A site key is stored'], ['#site-key', 'value', '']] },
  { name: 'sign-in texts are filled from their vars', setup: [unauth({
    error: { key: 'Wall busy ({n})', vars: { n: 403 } }, signedOut: { key: 'Signed out by {who}', vars: { who: 'the wall' } },
    protocolError: { key: 'Wall refused us (protocol {peer} vs {self})', vars: { peer: '3', self: '2' } } })],
  dom: [['#auth-error', 'textIs', 'Wall busy (403)'], ['#signed-out', 'textIs', 'Signed out by the wall'],
    ['#protocol-banner', 'text', 'Wall refused us (protocol 3 vs 2)']] },

  // Keyboard: a ring that stands out, and the focus where the user goes next.
  ...['light', 'dark'].map((scheme) => ({
    name: 'in the ' + scheme + ' scheme the focus ring of the sign-in controls stands out', setup: [unauth({ configured: true })],
    steps: [ringsStandOut(scheme, [['#pin'], ['#pin-form button[type=submit]'], ['#control-host'], ['#connect-form button[type=submit]'],
      ['#discover'], ['.nav[data-view=sources]'], ['.nav[aria-current=page]']])] })),
  ...['light', 'dark'].map((scheme) => ({
    name: 'in the ' + scheme + ' scheme the focus ring of the sources controls stands out', setup: signedIn(),
    steps: [ringsStandOut(scheme, [['#add-source'], ['#stop-all'], ['#privacy-all', '#privacy-all-wrap .track'], [row('s-live', '.name-btn')],
      [row('s-live', '.switch input'), row('s-live', '.switch .track')], [row('s-live', '[data-act=stop]')], ['#sign-out']])] })),
  ...['light', 'dark'].map((scheme) => ({
    name: 'in the ' + scheme + ' scheme the focus ring of the add and settings views stands out', setup: signedIn(),
    steps: toAdd().concat([ringsStandOut(scheme, [['#tab-windows'], ['#picker [data-key="1"]'], ['#opt-encoder'], ['#refresh-lists']]),
      ['nav', 'settings'], ringsStandOut(scheme, [['#set-auto-recover'], ['#set-match-mode'], ['#set-label'], ['#signal-card summary']])]) })),
  { name: 'the first answer of the program puts the focus in the first field', setup: [unauth()], dom: [['#control-host', 'focused', true]] },
  ...[['a PIN', {}, '#pin'], ['a trusted machine', { mode: 'trusted' }, '#login-trusted'],
    ['a join request', { mode: 'request', joinEnabled: true }, '#request-join']].map(([what, over, first]) => ({
    name: 'after Connect the card for ' + what + ' takes the focus to its first control', setup: [unauth()],
    steps: [['fill', '#control-host', '127.0.0.1:9443'], ['submit', '#connect-form'],
      ['deliver', answer(unauth, Object.assign({ host: '127.0.0.1', controlPort: 9443, configured: true }, over))]],
    dom: [[first, 'focused', true]] })),
  { name: 'after a PIN sign-in the focus is on the heading of the sources', setup: [unauth({ configured: true })],
    steps: [['fill', '#pin', '4711'], ['submit', '#pin-form'], ['deliver', unauth({ configured: true, status: 'authing' })],
      ['deliver', state([])], ['deliver', authed()]],
    dom: [['#view-sources h1', 'focused', true], ['#view-sources h1', 'attr:tabindex', '-1']] },
  { name: 'started signed in the focus is on the heading of the sources', setup: signedIn(), dom: [['#view-sources h1', 'focused', true]] },
  // An answer that arrives while the user is typing an address (a sign-in still
  // on its way or refused, a search, the wall asking for another way in) is shown, but the
  // keys and the view stay where the user is typing.
  ...[['a sign-in', [unauth({ configured: true })], [['fill', '#pin', '4711'], ['submit', '#pin-form'],
    ['deliver', unauth({ configured: true, status: 'authing' })]], [authed()]],
  ['a refused PIN', [unauth({ configured: true })], [['fill', '#pin', '4711'], ['submit', '#pin-form'],
    ['deliver', unauth({ configured: true, status: 'authing' })]], [unauth({ configured: true, error: { key: 'Incorrect PIN', vars: {} } })]],
  ['a search', [unauth()], [['click', '#discover'], ['deliver', { event: 'discovery', state: 'searching', systems: [] }]], [DISCOVERY()]],
  ['another way of signing in', [unauth({ configured: true })], [], [unauth({ configured: true, mode: 'trusted' })]]
  ].map(([what, setup, before, answers]) => ({
    name: 'the answer to ' + what + ' leaves the keys in the address being typed', setup,
    steps: before.concat([['fill', '#control-host', '127.0.0.1:95'], holdPlace('#control-host')], answers.map((a) => ['deliver', a]),
      [kept('#control-host')]),
    dom: [['#view-wall', 'visible', true], ['#control-host', 'value', '127.0.0.1:95']] })),
  { name: 'a redraw of the sign-in card leaves the focus where the user put it', setup: [unauth({ configured: true }), DISCOVERY()],
    steps: [['focus', '#discover'], ['deliver', unauth({ configured: true, siteKeySet: true })], ['deliver', DISCOVERY()]],
    dom: [['#discover', 'focused', true]] },

  // Sources: what each row shows.
  ...[['s-live', 'live'], ['s-area', 'live'], ['s-win', 'connecting'], ['s-priv', 'private'], ['s-inactive', 'inactive'],
    ['s-offline', 'offline'], ['s-noslot', 'noslot'], ['s-error', 'error'], ['s-wait', 'waiting'], ['s-search', 'searching'],
    ['s-missing', 'missing']].map(([id, shown]) => ({
    name: 'source ' + id + ' is shown as ' + shown, setup: signedIn(), dom: [[row(id, '[data-state]'), 'attr:data-state', shown]] })),
  { name: 'each row offers the actions its state allows', setup: signedIn(), dom: [
    [row('s-live', '[data-act=stop]'), 'visible', true], [row('s-live', '.switch'), 'visible', true], [row('s-live', '[data-act=focus]'), 'visible', false],
    [row('s-live', '[data-act=region]'), 'visible', false], [row('s-live', '[data-act=reconnect]'), 'visible', false],
    [row('s-area', '[data-act=region]'), 'visible', true], [row('s-win', '[data-act=focus]'), 'visible', true],
    [row('s-inactive', '[data-act=reconnect]'), 'visible', true], [row('s-inactive', '[data-act=replace]'), 'visible', false],
    [row('s-inactive', '.switch'), 'visible', false], [row('s-inactive', '[data-act=audio]'), 'visible', false],
    [row('s-missing', '[data-act=replace]'), 'visible', true], [row('s-missing', '[data-act=stop]'), 'visible', true],
    [row('s-priv', '.switch input'), 'checked', true], [row('s-live', '.switch input'), 'checked', false]] },
  { name: 'a live row shows its sizes, rate and encoder', setup: signedIn(), dom: [
    [row('s-live', '.stats'), 'text', 'Capture 1920×1080 at 30 fps'], [row('s-live', '.stats'), 'text', 'Sent 1280×720 at 30 fps'],
    [row('s-live', '.stats'), 'text', '2500 kbit/s'], [row('s-live', '.stats'), 'text', 'libvpx VP9'],
    [row('s-missing', '.stats'), 'notText', 'Capture']] },
  { name: 'a row says what it shows in words and keeps identifiers in its details', setup: signedIn([state([liveEntry({ streamId: 's-live', label: 'Main screen', contentState: 'live' }),
    liveEntry({ streamId: 's-min', label: 'Slides', kind: 'window', sourceKey: 'hwnd:0x2a', contentState: 'minimized' })])]),
    dom: [[row('s-live', '.source-body > span'), 'textIs', 'Display'], [row('s-live', '.notes'), 'notText', 'Content'], [row('s-live', '.notes'), 'notText', 'live'],
      [row('s-live', '.row-details'), 'text', 'display:0'], [row('s-live', '.row-details'), 'text', 's-live'], [row('s-live', '.row-details dd'), 'visible', false],
      [row('s-min', '.notes'), 'text', 'minimized'], [row('s-min', '.notes'), 'notText', 'Content']] },
  { name: 'the encoder list does not say software twice', setup: signedIn(), steps: toAdd(),
    dom: [['#opt-encoder', 'notText', '(software)'], ['#opt-encoder', 'text', 'Software (CPU)']] },
  { name: 'rows follow the order of the event and leave with their source',
    setup: signedIn([state([liveEntry({ streamId: 'b', label: 'Bee' }), liveEntry({ streamId: 'a', label: 'Ay' })]),
      state([liveEntry({ streamId: 'b', label: 'Bee' }), liveEntry({ streamId: 'c', label: 'Cee' })])]),
    dom: [['#source-list > li', 'count', 2], ['#source-list > li:first-child .name-btn', 'textIs', 'Bee'],
      ['#source-list > li:last-child .name-btn', 'textIs', 'Cee'], [row('a'), 'exists', false], ['#nav-source-count', 'textIs', '2']] },
  { name: 'no sources: an invitation to add one instead of a list', setup: signedIn([state([])]),
    dom: [['#sources-empty', 'visible', true], ['#stop-all', 'visible', false], ['#source-list > li', 'count', 0]] },
  { name: 'a state event leaves a rename being typed alone and updates the figures', setup: signedIn(),
    steps: [['click', row('s-live', '.name-btn')], ['fill', row('s-live', 'input.rename'), 'Half typed'],
      ['deliver', state([liveEntry({ streamId: 's-live', label: 'Main screen', sendKbps: 777 })])]],
    posts: [], dom: [[row('s-live', 'input.rename'), 'value', 'Half typed'], [row('s-live', 'input.rename'), 'focused', true],
      [row('s-live', '.stats'), 'text', '777 kbit/s']] },
  { name: 'live pictures reach live rows only', setup: signedIn([{ event: 'streamPreview', streamId: 's-live', data: JPEG },
    { event: 'streamPreview', streamId: 's-missing', data: JPEG }]),
  dom: [[row('s-live', 'img.preview'), 'src', JPEG], [row('s-missing', 'img.preview'), 'src', '']] },
  { name: 'a picture that came before its row is shown when the row appears', setup: [ev('settings'), authed(), state([]),
    { event: 'streamPreview', streamId: 's-live', data: JPEG }, state()], dom: [[row('s-live', 'img.preview'), 'src', JPEG]] },
  { name: 'the title bar shows an unreachable wall', setup: signedIn([state(undefined, { halvit: { online: false, retrySeconds: 5 } })]),
    dom: [['#wall-status', 'text', 'Wall unreachable - retrying every 5 s'], ['#wall-status', 'attr:class', 'status bad']] },

  // Sources: what each action posts.
  { name: 'stop', setup: signedIn(), steps: [['click', row('s-live', '[data-act=stop]')]], posts: [{ cmd: 'stopSource', streamId: 's-live' }] },
  { name: 'stop a source that is only saved', setup: signedIn(), steps: [['click', row('s-missing', '[data-act=stop]')]],
    posts: [{ cmd: 'stopSource', streamId: 's-missing' }] },
  { name: 'privacy of one source', setup: signedIn(), steps: [['check', row('s-live', '.switch input'), true], ['check', row('s-priv', '.switch input'), false]],
    posts: [{ cmd: 'setPrivate', streamId: 's-live', private: true }, { cmd: 'setPrivate', streamId: 's-priv', private: false }] },
  { name: 'privacy of all sources', setup: signedIn(), steps: [['check', '#privacy-all', true]], posts: [{ cmd: 'setPrivacyAll', private: true }] },
  { name: 'show a window source', setup: signedIn(), steps: [['click', row('s-win', '[data-act=focus]')]], posts: [{ cmd: 'focusSource', streamId: 's-win' }] },
  { name: 'edit the area of a display area', setup: signedIn(), steps: [['click', row('s-area', '[data-act=region]')]],
    posts: [{ cmd: 'updateRegion', streamId: 's-area' }] },
  { name: 'reconnect a source the wall removed', setup: signedIn(), steps: [['click', row('s-inactive', '[data-act=reconnect]')]],
    posts: [{ cmd: 'reconnectSource', streamId: 's-inactive' }] },
  ...[['Enter', 'Lobby left', [{ cmd: 'renameSource', streamId: 's-live', label: 'Lobby left' }]], ['Escape', 'Lobby left', []],
    ['Enter', '   ', []], ['Enter', 'Main screen', []]].map(([key, typed, posts]) => ({
    name: 'rename typed "' + typed + '" and ' + key, setup: signedIn(),
    steps: [['click', row('s-live', '.name-btn')], ['fill', row('s-live', 'input.rename'), typed], ['key', row('s-live', 'input.rename'), key]],
    posts, dom: [[row('s-live', 'input.rename'), 'exists', false], [row('s-live', '.name-btn'), 'visible', true]] })),
  { name: 'limits of a live source', setup: signedIn(), steps: [['click', row('s-live', '[data-act=limits]')],
    ['fill', row('s-live', '[data-field=maxBitrateKbps]'), '3000'], ['fill', row('s-live', '[data-field=maxFps]'), '24'],
    ['submit', row('s-live', '.limits-panel form')]], posts: [{ cmd: 'setQuality', streamId: 's-live', maxBitrateKbps: 3000, maxFps: 24 }] },
  { name: 'opening the sound panel lists the microphones and shows the inputs', setup: signedIn(),
    steps: [['click', row('s-live', '[data-act=audio]')]], posts: [{ cmd: 'listMicrophones' }],
    dom: [[row('s-live', '.audio-input'), 'count', 2], [row('s-live', '[data-input-id="5"]'), 'text', 'Unmute'],
      [row('s-live', '[data-input-id="5"]'), 'text', '50%'], [row('s-live', '[data-input-id="3"] input[type=range]'), 'value', '1']] },
  { name: 'volumes follow the program while not being moved', setup: signedIn(), steps: [['click', row('s-live', '[data-act=audio]')],
    ['deliver', state([liveEntry({ streamId: 's-live', label: 'Main screen', audioInputs: [{ id: 3, label: 'System audio', kind: 'system', gain: 2, muted: false }] })])]],
  dom: [[row('s-live', '[data-input-id="3"] input[type=range]'), 'value', '2'], [row('s-live', '[data-input-id="3"]'), 'text', '200%'],
    [row('s-live', '.audio-input'), 'count', 1]] },
  { name: 'system sound is added to a source', setup: signedIn(), steps: [['click', row('s-live', '[data-act=audio]')],
    ['deliver', ev('microphones')], ['mark'], ['submit', row('s-live', 'form.add-audio')]],
    posts: [{ cmd: 'addAudioInput', streamId: 's-live', kind: 'system', deviceId: '', label: '' }] },
  { name: 'a chosen microphone is added to a source', setup: signedIn(), steps: [['click', row('s-live', '[data-act=audio]')],
    ['deliver', ev('microphones')], ['mark'], ['select', row('s-live', '.kind-select'), 'mic'],
    ['select', row('s-live', '.mic-select'), () => F.microphones.items[1].id], ['submit', row('s-live', 'form.add-audio')]],
    posts: () => [{ cmd: 'addAudioInput', streamId: 's-live', kind: 'mic', deviceId: F.microphones.items[1].id, label: F.microphones.items[1].name }] },
  { name: 'mute, unmute, volume and removal of sound inputs', setup: signedIn(), steps: [['click', row('s-live', '[data-act=audio]')], ['mark'],
    ['click', row('s-live', '[data-input-id="3"] [data-act=mute]')], ['click', row('s-live', '[data-input-id="5"] [data-act=mute]')],
    ['range', row('s-live', '[data-input-id="3"] input[type=range]'), '2.5'], ['click', row('s-live', '[data-input-id="5"] [data-act=remove]')]],
  posts: [{ cmd: 'setAudioMuted', streamId: 's-live', inputId: 3, muted: true }, { cmd: 'setAudioMuted', streamId: 's-live', inputId: 5, muted: false },
    { cmd: 'setAudioGain', streamId: 's-live', inputId: 3, gain: 2.5 }, { cmd: 'removeAudioInput', streamId: 's-live', inputId: 5 }] },
  { name: 'stop all asks once more before it stops', setup: signedIn(), steps: [['click', '#stop-all'], ['mark'], ['click', '#stop-all']],
    posts: [{ cmd: 'stopAllSources' }] },
  { name: 'one click on stop all stops nothing', setup: signedIn(), steps: [['click', '#stop-all']], posts: [],
    dom: [['#stop-all', 'text', 'Stop every source?']] },
  { name: 'the stop all question does not lapse while it is read', setup: signedIn(), steps: [['click', '#stop-all'], ['sleep', 4500], ['mark'], ['click', '#stop-all']],
    posts: [{ cmd: 'stopAllSources' }] },
  ...[['a click elsewhere', ['click', '#view-sources h1']], ['Esc', ['key', '#stop-all', 'Escape']]].map(([what, step]) => ({
    name: 'the stop all question is taken back by ' + what, setup: signedIn(), steps: [['click', '#stop-all'], step, ['mark'], ['click', '#stop-all']],
    posts: [], dom: [['#stop-all', 'text', 'Stop every source?']] })),
  ...[[32, 0, 30], [29, 0, 30], [61, 0, 60], [17, 0, 17], [32, 24, 24]].map(([measured, limit, shown]) => ({
    name: 'a capture counted at ' + measured + ' fps' + (limit ? ' with a limit of ' + limit : '') + ' reads ' + shown + ' fps',
    setup: signedIn([state([liveEntry({ streamId: 's-live', label: 'Main screen', capturedFps: measured, encodeFps: measured, maxFps: limit })])]),
    dom: [[row('s-live', '.stats'), 'text', 'Capture 1920×1080 at ' + shown + ' fps'], [row('s-live', '.stats'), 'text', 'Sent 1280×720 at ' + shown + ' fps']] })),
  { name: 'replacing a source starts the new one in its place', setup: signedIn(), steps: [['click', row('s-live', '[data-act=replace]')],
    ['deliver', ev('displays')], ['click', '#picker [data-key="1"]'], ['mark'], ['click', '#share']],
  posts: [{ cmd: 'startDisplay', index: 1, replaceStreamId: 's-live', ...startKeys() }],
  dom: [['#view-sources', 'visible', true]] },

  // Adding sources.
  { name: 'the add view asks for fresh lists and pictures', setup: signedIn(), steps: [['nav', 'add']], posts: LISTS },
  { name: 'camera pictures run only while the cameras are shown', setup: signedIn(), steps: [['nav', 'add'], ['mark'],
    ['click', '#tab-devices'], ['click', '#tab-windows'], ['click', '#tab-devices'], ['nav', 'sources']],
  posts: [{ cmd: 'startDevicePreviews' }, { cmd: 'stopDevicePreviews' }, { cmd: 'startDevicePreviews' }, { cmd: 'stopDevicePreviews' }] },
  ...[['displays', '0', false, { cmd: 'startDisplay', index: 0, ...startKeys() }],
    ['displays', '1', true, { cmd: 'selectDisplayArea', index: 1, ...startKeys() }],
    ['windows', 'hwnd:0x2a', false, { cmd: 'startWindow', windowId: 'hwnd:0x2a', ...startKeys() }],
    ['windows', 'hwnd:0x2a', true, { cmd: 'selectWindowArea', windowId: 'hwnd:0x2a', ...startKeys() }]].map(([tab, key, area, command]) => ({
    name: 'share ' + (area ? 'an area of ' : '') + tab + ' ' + key, setup: signedIn(),
    steps: toAdd().concat([['click', '#tab-' + tab], ['click', '#picker [data-key="' + key + '"]'], ['mark'], ['click', area ? '#share-area' : '#share']]),
    posts: [command] })),
  ...[[false, 'startDevice'], [true, 'selectDeviceArea']].map(([area, cmd]) => ({
    name: 'share ' + (area ? 'an area of ' : '') + 'a camera in its recommended mode with its own microphone', setup: signedIn(),
    steps: toAdd().concat([['click', '#tab-devices'], ['click', () => '#picker [data-key="' + F.devices.items[0].id + '"]'], ['mark'],
      ['click', area ? '#share-area' : '#share']]),
    posts: () => {
      const d = F.devices.items[0];
      const m = d.modes[d.recommendedModeIndex];
      return [{ cmd, deviceId: d.id, mode: { width: m.width, height: m.height, fps: m.fps, format: m.format },
        audioSource: F.audioInputDevices.items.find((a) => a.containerId === d.containerId).id, ...deviceKeys() }];
    } })),
  { name: 'a camera offers its modes and sound, not the pointer or screen sound', setup: signedIn(),
    steps: toAdd().concat([['click', '#tab-devices'], ['click', () => '#picker [data-key="' + F.devices.items[0].id + '"]']]),
    dom: () => [['#opt-mode option', 'values', F.devices.items[0].modes.map((m, i) => String(i))], ['#opt-mode', 'value', String(F.devices.items[0].recommendedModeIndex)],
      ['#opt-audio', 'visible', false], ['#opt-cursor', 'visible', false], ['#opt-fps', 'exists', false], ['#options-card', 'notText', 'null']] },
  { name: 'a camera in another mode and without sound', setup: signedIn(),
    steps: toAdd().concat([['click', '#tab-devices'], ['click', () => '#picker [data-key="' + F.devices.items[0].id + '"]'],
      ['select', '#opt-mode', '0'], ['select', '#opt-audio-source', ''], ['mark'], ['click', '#share']]),
    posts: () => {
      const d = F.devices.items[0];
      const m = d.modes[0];
      return [{ cmd: 'startDevice', deviceId: d.id, mode: { width: m.width, height: m.height, fps: m.fps, format: m.format }, audioSource: '', ...deviceKeys() }];
    } },
  { name: 'chosen codec, encoder, rate, limits, name and sound go with the start', setup: signedIn(),
    steps: toAdd().concat([['click', '#picker [data-key="0"]'], ['select', '#opt-codec', 'h264'], ['select', '#opt-encoder', 'vaapi'],
      ['select', '#opt-fps', '60'], ['fill', '#opt-max-kbps', '5000'], ['fill', '#opt-max-fps', '25'], ['fill', '#opt-label', ' Stage '],
      ['check', '#opt-audio', false], ['check', '#opt-cursor', false], ['mark'], ['click', '#share']]),
    posts: [{ cmd: 'startDisplay', index: 0, ...startKeys({ fps: 60, label: 'Stage', maxBitrateKbps: 5000, maxFps: 25, codec: 'h264', encoder: 'vaapi', audio: false, cursor: false }) }] },
  { name: 'in a small window the share bar covers no field at any scroll position', size: [800, 560], setup: signedIn(),
    steps: toAdd().concat([['click', '#picker [data-key="0"]'], ['run', (win, doc) => {
      const content = doc.querySelector('.content');
      for (let top = 0; top <= content.scrollHeight - content.clientHeight; top += 10) {
        content.scrollTop = top;
        const bar = doc.querySelector('.footer-bar').getBoundingClientRect();
        for (const field of doc.querySelectorAll('#options-card input, #options-card select')) {
          const r = field.getBoundingClientRect();
          if (r.height && r.top < bar.bottom && bar.top < r.bottom) throw new Error('at ' + top + ' px the bar covers ' + field.id);
        }
      }
    }]]), dom: [['#share', 'disabled', false]] },
  ...['#opt-audio', '#opt-cursor'].map((box) => ({
    name: 'at 1280x800 ' + box + ' takes the focus above the share bar', size: [1280, 800], setup: signedIn(),
    steps: toAdd().concat([['click', '#picker [data-key="0"]'], ['run', (win, doc) => { doc.querySelector('.content').scrollTop = 0; }],
      ['focus', box], ['sleep', 100]]),
    dom: [[box, 'focused', true], [box, 'inView', true], ['#options-card .checks', 'clearOf', '.footer-bar']] })),
  { name: 'Enter on Add source leaves the keyboard on the new view', setup: signedIn(),
    steps: [['focus', '#add-source'], ['click', '#add-source'], ['deliver', ev('displays')], ['deliver', ev('windows')]],
    dom: [['#view-add h1', 'focused', true]] },
  { name: 'after Share the keyboard is on the sources', setup: signedIn(),
    steps: toAdd().concat([['click', '#picker [data-key="0"]'], ['focus', '#share'], ['click', '#share']]),
    dom: [['#view-sources h1', 'focused', true]] },
  { name: 'choosing a tile leaves the keyboard on it', setup: signedIn(),
    steps: toAdd().concat([['focus', '#picker [data-key="1"]'], ['click', '#picker [data-key="1"]']]),
    dom: [['#picker [data-key="1"]', 'focused', true], ['#picker [data-key="1"]', 'attr:aria-selected', 'true']] },
  { name: 'arrows move between the tiles', setup: signedIn(),
    steps: toAdd().concat([['focus', '#picker [data-key="0"]'], ['key', '#picker [data-key="0"]', 'ArrowRight']]),
    dom: [['#picker [data-key="1"]', 'focused', true]] },
  { name: 'arrows move between the tabs and open them', setup: signedIn(),
    steps: toAdd().concat([['focus', '#tab-displays'], ['key', '#tab-displays', 'ArrowRight']]),
    dom: [['#tab-windows', 'focused', true], ['#tab-windows', 'attr:aria-selected', 'true'], ['#picker [data-key="hwnd:0x2a"]', 'exists', true]] },
  { name: 'pictures are marked as loading until the refresh completes', setup: signedIn(),
    steps: toAdd(), dom: [['#thumbs-loading', 'visible', true]] },
  { name: 'a completed refresh drops the loading mark', setup: signedIn(),
    steps: toAdd().concat([['deliver', { event: 'thumbnailsComplete' }]]), dom: [['#thumbs-loading', 'visible', false]] },
  { name: 'a single display is chosen from the start', setup: signedIn(),
    steps: [['nav', 'add'], ['deliver', Object.assign(ev('displays'), { items: ev('displays').items.slice(0, 1) })], ['mark'], ['click', '#share']],
    dom: [['#picker [data-key="0"]', 'attr:aria-selected', 'true']], posts: [{ cmd: 'startDisplay', index: 0, ...startKeys() }] },
  { name: 'nothing can be shared before something is selected', setup: signedIn(), steps: toAdd(),
    dom: [['#share', 'disabled', true], ['#share-area', 'disabled', true]] },
  { name: 'pickers show the listed displays and windows with their pictures', setup: signedIn(),
    steps: toAdd().concat([['deliver', { event: 'thumbnail', id: 'display:1', kind: 'display', data: JPEG }]]),
    dom: [['#picker .tile', 'count', 2], ['#picker [data-key="0"]', 'text', 'Primary'], ['#picker [data-key="1"]', 'notText', 'Primary'],
      ['#picker [data-key="1"]', 'text', '2560×1440'], ['#picker [data-key="1"] img.thumb', 'src', JPEG], ['#picker [data-key="0"] img.thumb', 'src', '']] },
  { name: 'a picture that came before the list is used when the tiles appear', setup: signedIn([{ event: 'thumbnail', id: 'hwnd:0x2a', kind: 'window', data: JPEG }]),
    steps: toAdd().concat([['click', '#tab-windows']]),
    dom: [['#picker [data-key="hwnd:0x2a"] img.thumb', 'src', JPEG], ['#picker [data-key="hwnd:0x2a"]', 'text', 'Slides']] },
  { name: 'a camera tile follows every new picture of its device', setup: signedIn(),
    steps: toAdd().concat([['click', '#tab-devices'], ['deliver', { event: 'thumbnail', id: '/dev/video7', kind: 'device', data: JPEG }],
      ['deliver', { event: 'thumbnail', id: '/dev/video7', kind: 'device', data: 'TGF0ZXI=' }]]),
    dom: [['#picker [data-key="/dev/video7"] img.thumb', 'src', 'TGF0ZXI=']] },
  { name: 'codecs come from the event with its default chosen and software decoding marked', setup: signedIn(), steps: toAdd(),
    dom: () => [['#opt-codec option', 'values', F.codecs.items.map((i) => i.value)], ['#opt-codec', 'value', F.codecs.default],
      ['#options-card', 'notText', 'software only']] },
  { name: 'a codec the wall decodes in software is marked when chosen', setup: signedIn(), steps: toAdd().concat([['select', '#opt-codec', 'h264']]),
    dom: [['#options-card', 'text', 'The wall decodes this codec in software only.']] },
  ...[['vp9', ['', 'software']], ['h264', ['', 'vaapi']], ['av1', ['', 'software', 'vaapi']]].map(([codec, encoders]) => ({
    name: 'encoders offered for ' + codec, setup: signedIn(), steps: toAdd().concat([['select', '#opt-codec', codec]]),
    dom: [['#opt-encoder option', 'values', encoders]] })),
  { name: 'windows that cannot be captured say why', setup: signedIn([state(undefined, { capabilities: Object.assign(clone(F.state.capabilities),
    { windowCapture: false, windowReason: { key: 'No compositor', vars: {} } }) })]), steps: toAdd().concat([['click', '#tab-windows']]),
  dom: [['#window-reason', 'text', 'No compositor']] },

  // Video files and test patterns.
  { name: 'video files are hidden without developer mode', setup: signedIn(), dom: [['.nav[data-view=files]', 'visible', false]] },
  { name: 'developer mode shows the video files', setup: developer(), dom: [['.nav[data-view=files]', 'visible', true]] },
  { name: 'choose a file', setup: developer(), steps: [['nav', 'files'], ['click', '#pick-file']],
    posts: [{ cmd: 'pickVideoFile', title: 'Choose a video file', videoFiles: 'Video files', allFiles: 'All files' }] },
  ...[['el', 'Επιλογή αρχείου βίντεο', 'Αρχεία βίντεο', 'Όλα τα αρχεία'], ['vi', 'Chọn tệp video', 'Tệp video', 'Tất cả tệp'],
    ['ar', 'اختيار ملف فيديو', 'ملفات الفيديو', 'كل الملفات']].map(([tag, title, videoFiles, allFiles]) => ({
    name: 'in ' + tag + ' the file dialog is asked for in the words of the page', query: '?lang=' + tag, setup: developer(),
    steps: [['nav', 'files'], ['click', '#pick-file']], posts: [{ cmd: 'pickVideoFile', title, videoFiles, allFiles }] })),
  { name: 'check a typed path', setup: developer(), steps: [['nav', 'files'], ['fill', '#file-path', ' /media/a.mp4 '], ['submit', '#probe-form']],
    posts: [{ cmd: 'probeVideoFile', path: '/media/a.mp4' }] },
  { name: 'stream copies of a checked file', setup: developer([fileInfo(probe())]), steps: [['nav', 'files'], ['fill', '#file-count', '3'], ['click', '#stream-file']],
    posts: [{ cmd: 'startSynthetic', source: 'file', path: '/media/talk.mov', count: 3, codec: 'vp9' }] },
  { name: 're-encode a file the wall cannot take as is', setup: developer([fileInfo(probe())]),
    steps: [['nav', 'files'], ['select', '#transcode-codec', 'av1'], ['click', '#transcode']],
    posts: [{ cmd: 'transcodeVideoFile', path: '/media/talk.mov', codec: 'av1' }] },
  { name: 'a file that can be sent as is offers no re-encode', setup: developer([fileInfo(probe({ passthrough: true, issues: [] }))]),
    steps: [['nav', 'files']], dom: [['#transcode', 'exists', false], ['[data-verdict]', 'attr:data-verdict', 'passthrough'], ['#file-card', 'notText', 'null']] },
  { name: 'a checked file shows its facts and why it is not sent as is', setup: developer([fileInfo(probe())]), steps: [['nav', 'files']],
    dom: [['#file-card', 'text', 'This wall does not decode HEVC.'], ['#file-card', 'text', '1920×1080'], ['#file-card', 'text', '12:34'],
      ['[data-verdict]', 'attr:data-verdict', 'live']] },
  { name: 'a file of several tracks names the one that plays, and an unknown length is said',
    setup: developer([fileInfo(probe({ durationMs: 0, overallKbps: 0, video: Object.assign({}, probe().video, { track: 2, tracks: 2 }),
      audio: Object.assign({}, probe().audio, { track: 1, tracks: 1 }) }))]), steps: [['nav', 'files']],
    dom: [['#file-card', 'text', 'track 2 of 2'], ['#file-card', 'text', 'unknown'], ['#file-card', 'notText', '0:00'],
      ['#file-card', 'notText', 'track 1 of 1']] },
  { name: 'a file that cannot be read shows its error', setup: developer([fileInfo(probe({ ok: false, error: 'cannot open file' }))]), steps: [['nav', 'files']],
    dom: [['#file-card', 'text', 'cannot open file'], ['#stream-file', 'exists', false]] },
  { name: 'earlier re-encodes are offered', setup: developer([fileInfo(probe(), { reencoded: [probe({ path: '/media/talk.halvit.mp4', fileName: 'talk.halvit.mp4', passthrough: true, issues: [] })] })]),
    steps: [['nav', 'files'], ['click', '[data-act=use-copy]']], posts: [{ cmd: 'probeVideoFile', path: '/media/talk.halvit.mp4' }],
    dom: [['#file-path', 'value', '/media/talk.halvit.mp4']] },
  { name: 'one re-encode at a time', setup: developer([fileInfo(probe()), transcode({ state: 'running', progress: 0.3 })]), steps: [['nav', 'files']],
    dom: [['#transcode', 'disabled', true]] },
  { name: 'a finished re-encode allows the next', setup: developer([fileInfo(probe()), transcode({ state: 'running', progress: 0.3 })]),
    steps: [['nav', 'files'], ['deliver', transcode({ state: 'canceled' })]], dom: [['#transcode', 'disabled', false], ['#transcode-state', 'text', 'Re-encode canceled.']] },
  { name: 'a cancelled choice says so', setup: developer([{ event: 'videoFileInfo', context: 'pick', canceled: true }]), steps: [['nav', 'files']],
    dom: [['#pick-canceled', 'visible', true]] },
  { name: 're-encode progress and cancel', setup: developer([fileInfo(probe()), transcode({ state: 'running', progress: 0.42 })]),
    steps: [['nav', 'files'], ['click', '#cancel-transcode']], posts: [{ cmd: 'cancelTranscode' }],
    dom: [['#transcode-state', 'text', '42%'], ['#transcode-state progress', 'value', '42']] },
  { name: 're-encode progress leaves a path being typed alone', setup: developer([fileInfo(probe()), transcode({ state: 'running', progress: 0.1 })]),
    steps: [['nav', 'files'], ['fill', '#file-path', '/media/next.mkv'], ['deliver', transcode({ state: 'running', progress: 0.8 })]],
    dom: [['#file-path', 'value', '/media/next.mkv'], ['#file-path', 'focused', true], ['#transcode-state', 'text', '80%']] },
  { name: 'a finished re-encode is offered for streaming', setup: developer([fileInfo(probe()),
    transcode({ state: 'done', output: '/media/talk.halvit.mp4', notes: [], info: probe({ path: '/media/talk.halvit.mp4', passthrough: true, issues: [] }) })]),
    steps: [['nav', 'files'], ['click', '#stream-output']], posts: [{ cmd: 'startSynthetic', source: 'file', path: '/media/talk.halvit.mp4', count: 1, codec: 'vp9' }] },
  { name: 'a finished re-encode that cannot be used is not offered', setup: developer([transcode({ state: 'done', output: '/media/talk.halvit.mp4', notes: [],
    info: probe({ path: '/media/talk.halvit.mp4', ok: false, error: 'This file cannot be sent as is and this machine cannot decode it.' }) })]),
    steps: [['nav', 'files']], dom: [['#stream-output', 'exists', false], ['#transcode-state', 'text', 'cannot be sent as is']] },
  { name: 'checking a finished re-encode', setup: developer([transcode({ state: 'done', output: '/media/talk.halvit.mp4', notes: [],
    info: probe({ path: '/media/talk.halvit.mp4', passthrough: true, issues: [] }) })]),
    steps: [['nav', 'files'], ['click', '[data-act=use-output]']], posts: [{ cmd: 'probeVideoFile', path: '/media/talk.halvit.mp4' }],
    dom: [['#file-path', 'value', '/media/talk.halvit.mp4']] },
  ...[[transcode({ state: 'done', output: '/media/talk.halvit.mp4', notes: ['kept 2 s keyframes'], info: probe({ path: '/media/talk.halvit.mp4', passthrough: true, issues: [] }) }),
    ['Re-encoded to /media/talk.halvit.mp4', 'kept 2 s keyframes']],
  [transcode({ state: 'error', error: 'disk full', notes: [] }), ['Re-encode failed: disk full']],
  [transcode({ state: 'canceled' }), ['Re-encode canceled.']]].map(([event, texts]) => ({
    name: 're-encode ' + event.state + ' is shown', setup: developer([event]), steps: [['nav', 'files']],
    dom: texts.map((t) => ['#transcode-state', 'text', t]).concat([['#cancel-transcode', 'exists', false]]) })),
  { name: 'start test patterns', setup: developer(), steps: [['nav', 'files'], ['fill', '#pattern-count', '4'], ['fill', '#pattern-width', '1280'],
    ['fill', '#pattern-height', '720'], ['select', '#pattern-fps', '60'], ['select', '#pattern-audio', 'count'], ['click', '#start-patterns']],
  posts: [{ cmd: 'startSynthetic', count: 4, width: 1280, height: 720, fps: 60, codec: 'vp9', audio: 'count' }] },

  // Settings.
  { name: 'the settings view asks for the settings and the sound inputs', setup: signedIn(), steps: [['nav', 'settings']],
    posts: [{ cmd: 'getSettings' }, { cmd: 'listAudioInputDevices' }] },
  ...[['check', '#set-auto-recover', () => !F.settings.autoRecoverMissing, () => ({ autoRecoverMissing: !F.settings.autoRecoverMissing })],
    ['select', '#set-match-mode', 'loose', { autoRecoveryMatchMode: 'loose' }],
    ['check', '#set-developer', true, { developerMode: true }]].map(([how, sel, value, keys]) => ({
    name: 'setting ' + sel, setup: signedIn(), steps: [['nav', 'settings'], ['mark'], [how, sel, value]],
    posts: () => [Object.assign({ cmd: 'setSettings' }, typeof keys === 'function' ? keys() : keys)] })),
  { name: 'settings show what the event says', setup: signedIn([settings({ autoRecoverMissing: true, autoRecoveryMatchMode: 'loose', developerMode: true })]),
    steps: [['nav', 'settings']], dom: [['#set-auto-recover', 'checked', true], ['#set-match-mode', 'value', 'loose'], ['#set-developer', 'checked', true]] },
  ...[[' Foyer PC ', [{ cmd: 'setLabel', label: 'Foyer PC' }]], ['  ', []]].map(([typed, posts]) => ({
    name: 'this source named "' + typed + '"', setup: signedIn(), steps: [['nav', 'settings'], ['mark'], ['fill', '#set-label', typed], ['submit', '#label-form']], posts })),
  { name: 'signalling endpoint', setup: signedIn(), steps: [['nav', 'settings'], ['mark'], ['click', '#signal-card summary'], ['fill', '#signal-host', '127.0.0.1'], ['fill', '#signal-port', '9444'],
    ['submit', '#signal-form']], posts: [{ cmd: 'setSignal', host: '127.0.0.1', port: 9444 }] },
  { name: 'settings show the version and the capture capabilities of the state', setup: signedIn(), steps: [['nav', 'settings']],
    dom: () => [['#about-card', 'text', F.state.app.version], ['#about-card', 'text', F.state.app.build], ['#about-card', 'text', F.state.capabilities.os]] },

  { name: 'settings speak plainly and keep identifiers in the details', setup: signedIn([state(undefined, {
    capabilities: Object.assign(clone(F.state.capabilities), { displayCapture: true, displayBackend: 'wgc', os: 'Debian GNU/Linux version 12 (build 6.1.0-18-amd64)' }) })]),
    steps: [['nav', 'settings']],
    dom: [['#about-card', 'text', 'Display capture: available'], ['#about-card', 'text', 'Debian GNU/Linux 12 (Linux kernel 6.1.0-18-amd64)'],
      ['#about-card > p', 'notText', 'wgc'], ['#about-card', 'notText', 'Display capture: wgc'], ['#about-card > p', 'notText', 'build'],
      ['#about-card details', 'text', 'X11 Composite'], ['#recovery-card', 'notText', 'Developer'], ['#developer-card', 'text', 'Developer mode'],
      ['#signal-host', 'visible', false], ['#identity-card', 'notText', F.state.client.id || 'no client id']] },
  { name: 'system sound is offered even without a microphone', setup: signedIn([{ event: 'audioInputDevices', items: [] }]),
    steps: [['nav', 'settings'], ['deliver', { event: 'audioInputDevices', items: [] }]],
    dom: [['#audio-devices-card', 'notText', 'No sound inputs'], ['#system-sound', 'visible', true], ['#no-microphones', 'visible', true]] },

  // Messages as they come.
  { name: 'an info line goes to the activity list only', setup: signedIn([{ event: 'log', level: 'info', msg: 'renamed source s-1' }]),
    steps: [['nav', 'activity']], dom: [['#activity-list', 'text', 'renamed source s-1'], ['#toasts', 'notText', 'renamed source s-1']] },
  ...['warn', 'error'].map((level) => ({
    name: 'a ' + level + ' line is also shown at once', setup: signedIn([{ event: 'log', level, msg: 'no such source: x-' + level }]),
    dom: [['#toasts', 'text', 'no such source: x-' + level], ['#nav-activity-count', 'textIs', '1']] })),
  { name: 'texts from the program are shown as text, never as markup',
    setup: signedIn([state([liveEntry({ streamId: 's-x', label: '<b>Bold</b> & co' })]), { event: 'log', level: 'error', msg: '<img src=x>failed' }]),
    steps: [['nav', 'activity']],
    dom: [[row('s-x', '.name-btn'), 'textIs', '<b>Bold</b> & co'], [row('s-x', '.name-btn b'), 'exists', false],
      ['#activity-list', 'text', '<img src=x>failed'], ['#activity-list img', 'exists', false], ['#toasts img', 'exists', false]] },
  { name: 'activity names sources and tells a new source once', setup: signedIn([state([liveEntry({ streamId: '0f3c2a1b-7d4e-4a6b-9c8d-1e2f3a4b5c6d', label: 'Main screen' })]),
    { event: 'log', level: 'info', msg: "added 'Main screen' (0f3c2a1b-7d4e-4a6b-9c8d-1e2f3a4b5c6d)" },
    { event: 'log', level: 'info', msg: "resumed 'Main screen' (0f3c2a1b-7d4e-4a6b-9c8d-1e2f3a4b5c6d)" },
    { event: 'log', level: 'info', msg: 'stopped 0f3c2a1b-7d4e-4a6b-9c8d-1e2f3a4b5c6d' }]),
    steps: [['nav', 'activity']],
    dom: [['#activity-list', 'text', "Added 'Main screen'"], ['#activity-list', 'text', "stopped 'Main screen'"], ['#activity-list', 'notText', '0f3c2a1b'],
      ['#activity-list', 'notText', 'resumed'], ['#activity-list', 'notText', 'on the wall again'], ['#activity-list li', 'count', 2]] },
  { name: 'an event that arrives as JSON text is read like an object', setup: signedIn([JSON.stringify({ event: 'log', level: 'info', msg: 'as text' })]),
    steps: [['nav', 'activity']], dom: [['#activity-list', 'text', 'as text']] },
  { name: 'the activity list can be narrowed to problems', setup: signedIn([{ event: 'log', level: 'info', msg: 'one' }, { event: 'log', level: 'error', msg: 'two' }]),
    steps: [['nav', 'activity'], ['click', '#activity-warn']], dom: [['#activity-list', 'notText', 'one'], ['#activity-list', 'text', 'two']] },
  { name: 'heavy load is shown with the streams it reduced', setup: signedIn([ev('loadHeavy')]),
    dom: [['#load-banner', 'text', 'This computer is working hard'], ['#load-banner', 'text', 'CPU 93%'], ['#load-banner', 'text', 'Reduced: Main screen'],
      [row('s-live', '.badges'), 'text', 'Reduced'], [row('s-area', '.badges'), 'notText', 'Reduced']] },
  ...['cpu', 'gpu', 'cpu+gpu'].map((bottleneck) => ({
    name: 'the load notice reads the same whatever is loaded (' + bottleneck + ')',
    setup: signedIn([ev('loadHeavy', { bottleneck, message: { key: bottleneck.toUpperCase() + ' under heavy load. Stream quality may be reduced.', vars: {} } })]),
    dom: [['#load-banner strong', 'textIs', 'This computer is working hard'], ['#load-banner', 'notText', 'under heavy load']] })),
  { name: 'the load notice moves nothing on the page', setup: signedIn(),
    steps: [['run', (win, doc) => { win.firstTop = doc.querySelector('#view-sources h1').getBoundingClientRect().top; }],
      ['deliver', ev('loadHeavy')],
      ['run', (win, doc) => {
        const moved = doc.querySelector('#view-sources h1').getBoundingClientRect().top - win.firstTop;
        if (moved !== 0) throw new Error('the view moved ' + moved + ' px');
      }]],
    dom: [['#load-banner', 'visible', true], ['#load-banner', 'inView', true]] },
  { name: 'load that drops for a moment keeps the notice in place', setup: signedIn([ev('loadHeavy'), ev('loadCalm'), ev('loadHeavy'), ev('loadCalm')]),
    dom: [['#load-banner', 'visible', true]] },
  { name: 'load that stays normal takes the notice away', setup: signedIn([ev('loadHeavy'), ev('loadCalm')]),
    steps: [['run', (win) => { const t = win.HV.now() + 60000; win.HV.now = () => t; }], ['deliver', ev('loadCalm')]],
    dom: [['#load-banner', 'exists', false], [row('s-live', '.badges'), 'notText', 'Reduced']] },
  { name: 'with nothing streaming there is no load notice', setup: signedIn([state(SOURCES().filter((x) => x.missing)), ev('loadHeavy')]),
    dom: [['#load-banner', 'exists', false]] },
  { name: 'the load notice goes with the last stream', setup: signedIn([ev('loadHeavy'), state([])]),
    dom: [['#load-banner', 'exists', false]] },

  // A percent sign written right after its figure stays beside it, on the
  // side the translation's own text puts it: in Hebrew "100%".
  ...[['he', '%'], ['ar', '٪']].map(([lang, sign]) => ({
    name: 'in ' + lang + ' the load notice keeps the percent sign where the text puts it',
    query: '?lang=' + lang, size: [800, 560], setup: signedIn([ev('loadHeavy', { cpu: 93 })]),
    steps: [['run', (win, doc) => {
      const place = (text) => {
        const walker = doc.createTreeWalker(doc.getElementById('load-banner'), win.NodeFilter.SHOW_TEXT);
        for (let node; (node = walker.nextNode());) {
          const at = node.data.indexOf(text);
          if (at < 0) continue;
          const range = doc.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + text.length);
          return range.getBoundingClientRect();
        }
        throw new Error('no ' + text + ' in ' + doc.getElementById('load-banner').textContent);
      };
      // As the same words read as plain text, with nothing around the figure.
      const plain = doc.createElement('div');
      plain.dir = 'rtl';
      plain.style.cssText = 'position:fixed;top:40px;left:0;white-space:nowrap';
      plain.textContent = 'x 93' + sign;
      doc.body.append(plain);
      const r = doc.createRange();
      r.setStart(plain.firstChild, 2); r.setEnd(plain.firstChild, 4);
      const digitsPlain = r.getBoundingClientRect();
      r.setStart(plain.firstChild, 4); r.setEnd(plain.firstChild, 5);
      const signPlain = r.getBoundingClientRect();
      plain.remove();
      const signAfter = signPlain.left >= digitsPlain.right - 1;
      const digits = place('93');
      const mark = place(sign);
      if ((mark.left >= digits.right - 1) !== signAfter) throw new Error('the sign is on the ' + (signAfter ? 'left' : 'right') + ' of the figure: ' + doc.getElementById('load-banner').textContent);
    }]] })),
  // Where things are and stay.
  // A switch's box is hidden inside the switch: one further down than the
  // window is high must neither make the window scroll nor, when Tab
  // reaches it, move the whole page (header and side bar) up.
  ...[[[800, 560], ''], [[800, 560], '?lang=he']].map(([size, query]) => ({
    name: 'at ' + size.join('x') + (query ? ' in ' + query : '') + ' a row\'s switch far down takes the focus without moving the page',
    size, query, setup: signedIn(),
    steps: [['nav', 'sources'], ['run', (win, doc) => {
      const view = 'sources';
      const root = doc.scrollingElement;
      const content = doc.querySelector('.content');
      const boxes = Array.from(doc.querySelectorAll('#view-' + view + ' .switch input')).filter((box) => box.closest('.switch').getClientRects().length);
      if (!boxes.some((box) => box.closest('.switch').getBoundingClientRect().top > win.innerHeight)) throw new Error('no switch below the window');
      if (root.scrollHeight > root.clientHeight) throw new Error('the window scrolls: ' + root.scrollHeight + ' px in ' + root.clientHeight);
      for (const box of boxes) {
        box.focus();
        const track = box.nextElementSibling.getBoundingClientRect();
        const shown = content.getBoundingClientRect();
        const header = doc.querySelector('.titlebar').getBoundingClientRect();
        if (root.scrollTop !== 0 || root.scrollLeft !== 0 || header.top !== 0) throw new Error('the page moved to ' + root.scrollLeft + ',' + root.scrollTop + ' for ' + box.closest('.switch').textContent);
        if (track.top < shown.top || track.bottom > shown.bottom) throw new Error('the switch ' + box.closest('.switch').textContent + ' is out of sight at ' + Math.round(track.top));
      }
    }]] })),
  ...['wall', 'settings', 'activity', 'sources'].map((view) => ({
    name: 'the ' + view + ' view opens at its top after a scrolled view', size: [800, 560], setup: signedIn(),
    steps: toAdd().concat([['click', '#picker [data-key="0"]'], ['run', (win, doc) => {
      const content = doc.querySelector('.content');
      content.scrollTop = 300;
      if (content.scrollTop < 100) throw new Error('the add view did not scroll: ' + content.scrollTop);
    }], ['nav', view], ['run', (win, doc) => {
      const top = doc.querySelector('.content').scrollTop;
      if (top !== 0) throw new Error('opened ' + top + ' px down');
    }]]),
    dom: [['#view-' + view + ' h1', 'inView', true]] })),
  ...[['no wall chosen', [unauth({ host: '', controlPort: 0 })], false], ['a search', [unauth({ host: '', controlPort: 0 }), DISCOVERY()], true],
    ['a wall named', [unauth()], true]].map(([what, setup, shown]) => ({
    name: 'the site key is ' + (shown ? '' : 'not ') + 'offered with ' + what, setup, dom: [['#site-key-card', 'exists', shown]] })),
  { name: 'in Arabic at 800x560 the header keeps every part on one line', query: '?lang=ar', size: [800, 560],
    setup: signedIn([authed({ host: '127.0.0.1', controlPort: 47543, clientLabel: 'Foyer reception PC' }),
      state(undefined, { client: { id: 'c-1', label: 'Foyer reception PC' } })]),
    dom: [['.brand', 'lines', 1], ['#wall-status', 'lines', 1], ['#privacy-all-wrap', 'lines', 1], ['#client-label', 'lines', 1], ['#sign-out', 'lines', 1],
      ['#sign-out', 'inView', true]] },

  // A video file as a source.
  { name: 'a video file is named as one with its file name, and shows only the figures it has',
    setup: signedIn([state([
      liveEntry({ streamId: 's-file', label: 'talk', kind: 'file', sourceKey: 'file:/media/talk.mov', codec: 'h264', encoderKey: '',
        encoderName: '', encoderImpl: '', encodeWidth: 0, encodeHeight: 0, fileKbps: 650, linkKbps: 0 }),
      savedEntry({ streamId: 's-file-parked', label: 'talk 2', kind: 'file', sourceKey: 'file:/media/talk.mov', codec: 'vp9', encoder: '',
        reason: 'parked', fileKbps: 650, linkKbps: 0 }),
      liveEntry({ streamId: 's-file-link', label: 'talk 3', kind: 'file', sourceKey: 'file:/media/talk.mov', fileKbps: 8000, linkKbps: 2500, linkFallback: true })])]),
    dom: [[row('s-file', '.source-body > span'), 'textIs', 'Video file: talk.mov'], [row('s-file-parked', '.source-body > span'), 'textIs', 'Video file: talk.mov'],
      [row('s-file-parked', '.no-picture'), 'textIs', 'Video file: talk.mov'],
      [row('s-file', '.notes'), 'textIs', 'File 650 kbit/s'], [row('s-file-parked', '.notes'), 'textIs', 'File 650 kbit/s'],
      [row('s-file', '.stats'), 'textIs', 'Capture 1920×1080 at 30 fps · 2500 kbit/s · H264'], [row('s-file-parked', '.stats'), 'textIs', 'VP9'],
      [row('s-file-link', '.notes'), 'text', 'File 8000 kbit/s, link 2500 kbit/s']] },

  // Messages of the sign-in.
  { name: 'a sign-in message coming and going moves nothing the user is about to click', size: [800, 560],
    setup: [unauth({ configured: true, mode: 'request', joinEnabled: true })],
    steps: [['run', rememberPlaces], ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true,
      error: { key: 'Login failed ({status})', vars: { status: '503' } } })], ['run', samePlaces],
    ['fill', '#pin', ' '], ['submit', '#pin-form'], ['run', samePlaces],
    ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true })], ['run', samePlaces]],
    dom: [['#pin-error', 'exists', true], ['#auth-error', 'exists', false]] },
  { name: 'a trusted sign-in refused moves nothing the user is about to click', size: [800, 560],
    setup: [unauth({ configured: true, mode: 'trusted' })],
    steps: [['run', rememberPlaces], ['click', '#login-trusted'], ['deliver', unauth({ configured: true, mode: 'trusted', status: 'authing' })],
      ['deliver', unauth({ configured: true, mode: 'trusted', error: { key: "This machine isn't on the trusted list", vars: {} } })], ['run', samePlaces]],
    dom: [['#auth-error', 'text', 'trusted list']] },
  { name: 'a trusted sign-in refused is not carried over to the PIN card that replaces it',
    setup: [unauth({ configured: true, mode: 'trusted' })],
    steps: [['click', '#login-trusted'], ['deliver', unauth({ configured: true, mode: 'trusted', status: 'authing' })],
      ['deliver', unauth({ configured: true, mode: 'trusted', error: { key: "This machine isn't on the trusted list", vars: {} } })],
      ['deliver', unauth({ configured: true, mode: 'pin', error: { key: "This machine isn't on the trusted list", vars: {} } })]],
    dom: [['#pin', 'exists', true], ['#view-wall', 'notText', 'trusted list'], ['#auth-error', 'exists', false]] },
  { name: 'an address message coming and going moves nothing the user is about to click', size: [800, 560],
    setup: [unauth({ host: '', controlPort: 0 })],
    steps: [['run', rememberPlaces], ['fill', '#control-host', 'wall:99999'], ['submit', '#connect-form'], ['run', samePlaces],
      ['fill', '#control-host', '127.0.0.1:1'], ['submit', '#connect-form'], ['run', samePlaces],
      ['deliver', answer(unauth, { host: '127.0.0.1', controlPort: 1, configured: false, error: { key: 'Could not reach {host}', vars: { host: '127.0.0.1' } } })],
      ['run', samePlaces]],
    dom: [['#auth-error', 'text', 'Could not reach 127.0.0.1:1']] },
  ...[['an empty PIN replaces it', [], 'Type the PIN'],
    ['a join request ends it', [['click', '#request-join']], ''],
    ['a denial replaces it', [['click', '#request-join'], ['deliver', unauth({ configured: true, status: 'awaiting-approval' })],
      ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true, error: { key: 'Request denied by operator', vars: {} } })]], 'Request denied'],
    ['a cancel ends it', [['click', '#request-join'], ['deliver', unauth({ configured: true, status: 'awaiting-approval' })], ['click', '#cancel-join'],
      ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true })]], ''],
    ['a sign-in ends it', [['deliver', authed()], ['nav', 'wall']], ''],
    ['a sign-out ends it', [['deliver', state([])], ['deliver', authed()], ['click', '#sign-out'], ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true })]], '']
  ].map(([what, steps, shown]) => ({
    name: 'after an incorrect PIN and an empty one, ' + what,
    setup: [unauth({ configured: true, mode: 'request', joinEnabled: true })],
    steps: [['fill', '#pin', '1234'], ['submit', '#pin-form'], ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true, status: 'authing' })],
      ['deliver', unauth({ configured: true, mode: 'request', joinEnabled: true, error: { key: 'Incorrect PIN', vars: {} } })],
      ['fill', '#pin', ''], ['submit', '#pin-form']].concat(steps),
    dom: [['#view-wall', 'notText', 'Incorrect PIN']].concat(shown ? [['#view-wall', 'text', shown]] : [],
      shown === 'Type the PIN' ? [] : [['#view-wall', 'notText', 'Type the PIN']]) })),

  // Activity since the start.
  { name: 'activity shows what the program said before the page was there, once',
    setup: signedIn([{ event: 'log', level: 'info', msg: 'second' },
      { event: 'logHistory', lines: [{ level: 'info', msg: 'restoring 1 saved capture(s)', at: 1765765000000 }, { level: 'info', msg: 'second', at: 1765765001000 }] }]),
    steps: [['nav', 'activity']],
    dom: [['#activity-list li', 'count', 2], ['#activity-list li:last-child', 'text', 'restoring 1 saved capture(s)'], ['#activity-list li:first-child', 'text', 'second']] },
  { name: 'activity keeps that the load notice came', setup: signedIn([ev('loadHeavy')]), steps: [['nav', 'activity']],
    dom: [['#activity-list', 'text', 'This computer is working hard'], ['#activity-list', 'text', 'CPU 93%'], ['#activity-list', 'notText', 'Nothing yet']] },
  // The program's lines are English (for its log file); the page reads them in its language.
  { name: 'in German the activity list and its toasts read German, with the source named', query: '?lang=de',
    setup: signedIn([state([liveEntry({ streamId: '0f3c2a1b-7d4e-4a6b-9c8d-1e2f3a4b5c6d', label: 'Folien' })]),
      { event: 'logHistory', lines: [{ level: 'info', msg: 'Halvit Deck System connected', at: 1765765000000 }] },
      { event: 'log', level: 'info', msg: "renamed source 0f3c2a1b-7d4e-4a6b-9c8d-1e2f3a4b5c6d -> 'Folien'" },
      { event: 'log', level: 'warn', msg: 'session was rejected by the Halvit Deck System - sign in again' }]),
    steps: [['nav', 'activity']],
    dom: [['#activity-list', 'text', 'Mit dem Halvit Deck System verbunden'], ['#activity-list', 'text', "Quelle 'Folien' in „Folien“ umbenannt"],
      ['#activity-list', 'notText', '0f3c2a1b'], ['#activity-list', 'notText', 'renamed'],
      ['#toasts', 'text', 'Das Halvit Deck System hat die Sitzung abgelehnt - bitte erneut anmelden'], ['#toasts', 'notText', 'rejected']] },
  { name: 'in Japanese an error toast reads Japanese and keeps what the program filled in as given', query: '?lang=ja',
    setup: signedIn([{ event: 'log', level: 'error', msg: 'no such source: <b>x-1</b>' }]),
    dom: [['#toasts', 'text', '該当するソースがありません: <b>x-1</b>'], ['#toasts b', 'exists', false]] },
  // Lines of a megabyte (a wall's message, a text no template fits) are read
  // against every template in time linear in their length: lazy groups took
  // minutes for one and held the page past its recovery limit.
  { name: 'in German a log line of a megabyte is read and shown at once', query: '?lang=de', setup: signedIn(),
    steps: [['run', (win) => {
      const bridge = win.chrome.webview;
      const started = win.performance.now();
      bridge.deliver({ event: 'log', level: 'error', msg: 'protocol_error (bad_stream) - ' + 'y'.repeat(1 << 20) });
      bridge.deliver({ event: 'log', level: 'info', msg: 'z'.repeat(1 << 20) });
      const took = win.performance.now() - started;
      if (took > 10000) throw new Error('two lines of a megabyte took ' + Math.round(took) + ' ms');
    }], ['nav', 'activity']],
    dom: [['#toasts', 'text', 'Protokollfehler (bad_stream) - yyy'], ['#activity-list', 'text', 'zzz']] },

  // Right-to-left pages: figures, sizes, versions and addresses keep their own order.
  ...['ar', 'he'].flatMap((tag) => [
    { name: 'in ' + tag + ' a live row, the version and the address read in their own order', query: '?lang=' + tag,
      setup: signedIn([authed({ host: 'wall-a', controlPort: 9443 }),
        state([liveEntry({ streamId: 's-live', label: 'Main screen', encoderName: 'Example HEVC Encoder', encoderKey: 'hw-example', encoderHardware: true })])]),
      dom: [[row('s-live', '.stats'), 'order', ['1920', '1080']], [row('s-live', '.stats'), 'order', ['1280', '720']],
        [row('s-live', '.stats'), 'order', ['Example', 'HEVC', 'Encoder']],
        // Right to left: the first piece (the capture) is the rightmost, the codec left of the rate.
        [row('s-live', '.stats'), 'order', ['VP9', '2500', '1920']],
        ['.sidebar-foot', 'order', ['2026', 'R1', '1.0.0.52']], ['#wall-status', 'order', ['wall-a', '9443']]] },
    { name: 'in ' + tag + ' the display tiles read landscape', query: '?lang=' + tag, setup: signedIn(), steps: toAdd(),
      dom: [['#picker [data-key="0"]', 'order', ['1920', '1080']], ['#picker [data-key="1"]', 'order', ['2560', '1440']]] },
    // Read from the right: the codec, then the encoder that makes it.
    { name: 'in ' + tag + ' a live row names the codec before its software encoder', query: '?lang=' + tag, size: [800, 560],
      setup: signedIn([state([liveEntry({ streamId: 's-live', label: 'Main screen', encoderName: 'Software (CPU)' })])]),
      dom: [[row('s-live', '.stats'), 'order', [{ ar: 'المعالج', he: 'מעבד' }[tag], 'VP9']],
        [row('s-live', '.stats'), 'oneLine', [{ ar: 'المعالج', he: 'מעבד' }[tag], 'VP9']]] },
    // Each figure with its unit on one line; the pieces in reading order (the codec first, at the right).
    { name: 'in ' + tag + ' at 800x560 the file check keeps each figure with its unit, in order', query: '?lang=' + tag, size: [800, 560],
      setup: developer([fileInfo(probe({ audio: { codec: 'aac', sampleRate: 48000, channels: 1, kbps: 96, decodable: true } }))]),
      steps: [['nav', 'files']],
      dom: (() => {
        const [kbit, fps] = tag === 'ar' ? ['كيلوبت/ث', 'إطار/ث'] : ['kbit/s', 'fps'];
        const dd = (n) => '#file-card .facts dd:nth-of-type(' + n + ')';
        return [[dd(4), 'oneLine', ['650', kbit]], [dd(4), 'oneLine', ['29.97', fps]], [dd(5), 'oneLine', ['96', kbit]],
          [dd(4), 'order', ['650', '29.97', '1920', 'HEVC']], [dd(5), 'order', ['96', '48000', 'aac']], [dd(3), 'order', ['780', '73.4']]];
      })() }]),
  // A kept file that does not read, over every view until it reads again:
  // the reader's reason in the page's words with its values (its path, here
  // a user's folder named in Arabic, and where the file goes wrong), each
  // value in its own order in a right-to-left sentence, apart from the words
  // around it.
  ...['en', 'ar', 'he', 'ja'].map((tag) => ({
    name: 'in ' + tag + ' a kept file that does not read is said over every view in its words, its path in its own order',
    query: '?lang=' + tag, size: [800, 560],
    setup: signedIn([authed({ keptFiles: [{ key: programKey('A file the program keeps cannot be read: {problem}'),
      vars: { problem: { key: '{path} is not valid JSON (line {line}, column {column})',
        vars: { path: '/home/مستخدم/.config/HalvitDeck/source-client/sessions.json', line: '9', column: '37' } } } },
    { key: programKey('A file the program keeps cannot be read: {problem}'),
      vars: { problem: { key: 'In {path}, {member} is not a whole number',
        vars: { path: '/home/u/.local/share/HalvitDeck/source-client/window.json', member: 'w' } } } }] })]),
    steps: [['nav', 'activity']],
    dom: [['#kept-file-banner-0', 'visible', true], ['#kept-file-banner-0', 'order', ['/home/', '.config/HalvitDeck', 'sessions.json']],
      ['#kept-file-banner-0', 'oneLine', ['/home/', 'sessions.json']],
      ['#kept-file-banner-0', 'text', { en: 'line 9, column 37', ar: 'السطر 9، العمود 37', he: '9', ja: '9' }[tag]],
      ['#kept-file-banner-0', 'notText', tag === 'en' ? 'parse error' : 'not valid JSON'],
      ['#kept-file-banner-0', 'text', { en: 'Mend the file or move it away', ar: 'أصلِح الملف', he: 'יש לתקן', ja: '修復' }[tag]],
      ['#kept-file-banner-1', 'text', { en: 'w is not a whole number', ar: 'ليس عددًا صحيحًا', he: 'אינו מספר שלם', ja: '整数ではありません' }[tag]],
      ['#kept-file-banner-1', 'notText', tag === 'en' ? 'is a text' : 'whole number']] })),
  // The line in Activity and its toast for that file say what the notice
  // says, in the page's words to the reason inside it, with the path and the
  // member whole in their own order; while the notice lasts, the toasts keep
  // off it.
  ...['he', 'zh-Hans', 'ar', 'ja'].map((tag) => {
    const unread = { key: programKey('A file the program keeps cannot be read: {problem}'),
      vars: { problem: { key: 'In {path}, {member} is not a whole number',
        vars: { path: '/home/u/.local/share/window.json', member: 'w' } } } };
    return { name: 'in ' + tag + ' the line and the toast of a kept file read in its words, the path whole, clear of the notice',
      query: '?lang=' + tag, size: [800, 560],
      setup: signedIn([authed({ keptFiles: [unread] }), { event: 'log', level: 'error',
        msg: 'A file the program keeps cannot be read: In /home/u/.local/share/window.json, w is not a whole number. It is left as it is, and nothing is written to it. Mend the file or move it away: what this run saves for it meanwhile is kept, and written then.',
        text: unread }]),
      dom: () => {
        const words = { he: 'אינו מספר שלם', 'zh-Hans': '不是整数', ar: 'ليس عددًا صحيحًا', ja: '整数ではありません' }[tag];
        const path = ['/home/u/', '.local/share', 'window.json'];
        return [['#toasts .toast', 'text', words], ['#toasts .toast', 'notText', 'whole number'], ['#toasts .toast', 'order', path],
          ['#toasts .toast', 'notText', 'It is left as it is'],
          ['#toasts .toast', 'clearOf', '#kept-file-banner-0'], ['#kept-file-banner-0', 'visible', true],
          ['#activity-list', 'text', words], ['#activity-list', 'notText', 'whole number'], ['#activity-list li', 'order', path]];
      },
      steps: [['nav', 'activity']] };
  }),
  { name: 'every language writes a rate and a frame rate with one unit throughout', steps: [['run', (win) => {
    const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const bad = [];
    for (const tag of LANGUAGES) {
      const own = win.HV.pageTexts[tag];
      const units = [[own['row.rate'].replace('{kbps}', '').trim(), ['row.file', 'row.fileRate', 'row.maxKbps', 'add.maxKbps']],
        [own['add.fpsItem'].replace('{fps}', '').trim(), ['row.captureFps', 'row.encode', 'row.linkFps']]];
      for (const [unit, keys] of units) {
        const written = new RegExp(escape(unit) + '(?!\\p{L})', 'u');
        for (const key of keys) if (!written.test(own[key])) bad.push(tag + ' ' + key + ': ' + own[key] + ' (not ' + unit + ')');
      }
    }
    if (bad.length) throw new Error(bad.join(' | '));
  }]] },

  // Language.
  { name: 'the page speaks the language of its start address', query: '?lang=de', setup: [unauth({ error: { key: 'Login failed ({status})', vars: { status: 401 } } })],
    dom: [['.nav[data-view=sources]', 'text', 'Quellen'], ['#auth-error', 'text', 'Die Wall hat die Anmeldung nicht angenommen'], ['#auth-error', 'notText', '401'],
      ['.nav[data-view=wall]', 'text', 'Wall'], ['html', 'attr:lang', 'de']] },
  { name: 'texts without a translation are shown as given', query: '?lang=de', setup: [unauth({ error: { key: 'Wall busy ({n})', vars: { n: 2 } } })],
    dom: [['#auth-error', 'textIs', 'Wall busy (2)']] },
  { name: 'a right-to-left language turns the page', query: '?lang=ar', setup: [unauth()], dom: [['html', 'attr:dir', 'rtl']] },
  { name: 'in German the sources view, its buttons, the status and the load notice are German', query: '?lang=de', setup: signedIn([ev('loadHeavy')]),
    dom: [['#view-sources h1', 'textIs', 'Quellen'], ['#stop-all', 'textIs', 'Alle beenden'], ['#add-source', 'textIs', 'Quelle hinzufügen'],
      ['#wall-status', 'textIs', 'Verbunden mit 127.0.0.1'], ['#load-banner strong', 'textIs', 'Dieser Rechner ist stark ausgelastet'],
      [row('s-live', '[data-act=stop]'), 'textIs', 'Beenden']] },
  ...LANGUAGES.map((tag) => ({
    name: 'the page speaks ' + tag + ' as fully as English', query: '?lang=' + tag, setup: signedIn(),
    steps: [['run', (win) => {
      const own = win.HV.pageTexts[tag] || {};
      // Texts that are names or figures read the same in every language.
      const same = ['app.name'];
      const missing = Object.keys(win.HV.pageTexts.en).filter((k) => !same.includes(k) && !own[k]);
      if (missing.length) throw new Error(tag + ' lacks ' + missing.join(', '));
      for (const [k, text] of Object.entries(own)) {
        for (const p of win.HV.pageTexts.en[k].match(/\{\w+\}/g) || []) {
          if (!text.includes(p) && !k.endsWith('.one')) throw new Error(tag + ' ' + k + ' drops ' + p);
        }
      }
    }]],
    dom: [['html', 'attr:lang', tag], ['html', 'attr:dir', ['ar', 'he'].includes(tag) ? 'rtl' : 'ltr'], ['#view-sources h1', 'notText', 'undefined']] })),
  { name: 'the table of the program\'s texts holds only texts the program sends', steps: [['run', (win) => {
    const stale = Object.keys(win.HV.programTranslationRows).filter((k) => !F.programTexts.includes(k));
    if (stale.length) throw new Error('never sent: ' + stale.join(' | '));
  }]] },
  ...LANGUAGES.map((tag) => ({
    name: 'every text the program sends reads in ' + tag, query: '?lang=' + tag, setup: [unauth()],
    steps: [['run', (win) => {
      const table = win.HV.programTexts[tag] || {};
      // The page words these from its own texts.
      const worded = { 'Login failed ({status})': { status: '0' }, 'Could not reach {host}': { host: 'wall-a' },
        '"{address}" is not an address: type a name or IP address, optionally with :port.': { address: 'wall..' },
        '"{address}" has no valid port: a port is a number from 1 to 65535.': { address: 'wall:0' },
        "Type the wall's address, such as wall.example or 192.168.1.20.": {} };
      for (const [key, vars] of Object.entries(worded)) {
        if (win.HV.authText({ key, vars }, {}) === win.HV.fill(key, vars)) throw new Error(tag + ' shows "' + key + '" in English');
      }
      const missing = F.programTexts.filter((k) => !worded[k] && !table[k]);
      if (missing.length) throw new Error(tag + ' lacks ' + missing.join(' | '));
      for (const [k, text] of Object.entries(table)) {
        for (const p of k.match(/\{\w+\}/g) || []) if (!text.includes(p)) throw new Error(tag + ' "' + k + '" drops ' + p);
      }
    }]] })),
  ...LANGUAGES.map((tag) => ({
    name: 'in ' + tag + ' the sign-in answer, codecs, encoders and sound inputs the program names are translated', query: '?lang=' + tag,
    setup: [ev('settings'), ev('codecs'), ev('encoders'), unauth({ configured: true, error: { key: 'Request denied by operator', vars: {} } })],
    steps: [['run', (win, doc) => {
      const shown = doc.getElementById('auth-error').textContent;
      if (shown !== win.HV.programTexts[tag]['Request denied by operator']) throw new Error('the refusal reads "' + shown + '"');
    }], ['deliver', authed()], ['deliver', state([liveEntry({ streamId: 's-sw', label: 'Main', encoderKey: 'software', encoderName: 'Software (CPU)',
      audioInputs: [{ id: 3, label: 'System audio', kind: 'system', gain: 1, muted: false }] })])]].concat(toAdd(), [['run', (win, doc) => {
      const want = (english, vars) => win.HV.fill(win.HV.programTexts[tag][english], vars || {});
      const texts = (sel) => Array.from(doc.querySelectorAll(sel)).map((o) => o.textContent);
      if (!texts('#opt-codec option').includes(want('{codec} (wall: software decode)', { codec: 'H.264' }))) throw new Error('codecs: ' + texts('#opt-codec option'));
      if (!texts('#opt-encoder option').includes(want('Software (CPU)'))) throw new Error('encoders: ' + texts('#opt-encoder option'));
    }], ['nav', 'sources'], ['click', row('s-sw', '[data-act=audio]')], ['run', (win, doc) => {
      const want = (english) => win.HV.programTexts[tag][english];
      const stats = doc.querySelector(row('s-sw', '.stats')).textContent;
      if (!stats.includes(want('Software (CPU)'))) throw new Error('the row reads ' + stats);
      const input = doc.querySelector(row('s-sw', '.audio-label')).textContent;
      if (input !== want('System audio')) throw new Error('the sound input reads ' + input);
    }]]) })),
  { name: 'a live row names the software encoder once', setup: signedIn([state([liveEntry({ streamId: 's-sw', label: 'Main', encoderKey: 'software', encoderName: 'Software (CPU)' })])]),
    dom: [[row('s-sw', '.stats'), 'text', 'VP9 · Software (CPU)'], [row('s-sw', '.stats'), 'notText', '(software)']] },
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' no label of the stream options repeats another', query: '?lang=' + tag, setup: signedIn(),
    steps: toAdd().concat([['run', (win, doc) => {
      const labels = Array.from(doc.querySelectorAll('#options-card .field > label')).map((l) => l.textContent.trim().toLocaleLowerCase(tag));
      if (labels.length < 4) throw new Error('labels: ' + labels);
      labels.forEach((a, i) => labels.forEach((b, j) => { if (i !== j && b.includes(a)) throw new Error('"' + a + '" beside "' + b + '"'); }));
    }]]) })),
  // The address box's Connect and the card's sign-in are two steps: in no
  // language do two buttons of the wall view read alike, whatever card it shows.
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' no two buttons of the wall view share a name', query: '?lang=' + tag, setup: [unauth({ configured: true })],
    steps: ['pin', 'trusted', 'request'].flatMap((mode) => [['deliver', unauth({ configured: true, mode, joinEnabled: true })], ['run', (win, doc) => {
      const names = Array.from(doc.querySelectorAll('#view-wall button')).filter((b) => b.offsetParent !== null)
        .map((b) => b.textContent.trim().toLocaleLowerCase(tag));
      if (names.length < 3) throw new Error(mode + ': buttons ' + names);
      names.forEach((a, i) => names.forEach((b, j) => { if (i < j && a === b) throw new Error(mode + ': two buttons read "' + a + '"'); }));
    }]]) })),
  // A wall chosen by its name is the wall, not an address, on every card.
  ...Object.entries({ en: 'address', ar: 'عنوان', da: 'adresse', de: 'adresse', el: 'διεύθυνση', es: 'dirección', fr: 'adresse',
    he: 'כתובת', it: 'indirizzo', ja: 'アドレス', ko: '주소', nl: 'adres', pl: 'adres', 'pt-BR': 'endereço', ru: 'адрес', sv: 'adress',
    tr: 'adres', vi: 'địa chỉ', 'zh-Hans': '地址', 'zh-Hant': '位址' }).map(([tag, word]) => ({
    name: 'in ' + tag + ' a wall chosen by name is not called an address on its sign-in card', query: '?lang=' + tag, setup: [unauth(), DISCOVERY()],
    steps: [['click', '#systems [data-system-id="w1"] button']].concat(['pin', 'trusted', 'request'].flatMap((mode) => [
      ['deliver', answer(unauth, { host: '127.0.0.1', controlPort: 8443, configured: true, mode, joinEnabled: true })], ['run', (win, doc) => {
        const title = doc.querySelector('#signin-card h2').textContent;
        if (!title.includes('Atrium')) throw new Error(mode + ': the card reads "' + title + '"');
        if (title.toLocaleLowerCase(tag).includes(word)) throw new Error(mode + ': "' + title + '" calls the wall an address');
      }]])) })),
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' at 800x560 the name field shows its whole hint', query: '?lang=' + tag, size: [800, 560], setup: signedIn(),
    steps: toAdd().concat([['run', (win, doc) => {
      const input = doc.getElementById('opt-label');
      const style = win.getComputedStyle(input);
      const context = doc.createElement('canvas').getContext('2d');
      context.font = style.font;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needed = context.measureText(input.placeholder).width;
      if (!input.placeholder || needed > room) throw new Error('"' + input.placeholder + '" needs ' + Math.ceil(needed) + ' px of ' + Math.floor(room));
    }]]) })),
  ...['en', 'ar'].map((tag) => ({
    name: 'in ' + tag + ' at 800x560 every control of a sound input stays inside its panel', query: '?lang=' + tag, size: [800, 560], setup: signedIn(),
    steps: [['click', row('s-live', '[data-act=audio]')], ['run', (win, doc) => {
      const panel = doc.querySelector(row('s-live', '.audio-panel')).getBoundingClientRect();
      for (const el of doc.querySelectorAll(row('s-live', '.audio-input > *'))) {
        const r = el.getBoundingClientRect();
        if (r.left < panel.left || r.right > panel.right) throw new Error(el.className + ' ' + [r.left, r.right].map(Math.round) + ' outside ' + [panel.left, panel.right].map(Math.round));
      }
    }]] })),
  ...LANGUAGES.map((tag) => ({
    name: 'in ' + tag + ' what a check of a video file finds is translated', query: '?lang=' + tag,
    setup: developer([fileInfo(probe({ issues: ['Video is HEVC - the wall receives H.264 or AV1 as is.',
      'Keyframes at least 6.0 s apart - a wall joining or recovering from packet loss would wait that long (at most 5 s).'],
    warnings: ['This wall decodes HEVC on its CPU, not in hardware.'] }))]),
    steps: [['nav', 'files'], ['run', (win, doc) => {
      const table = win.HV.programTexts[tag];
      const want = [win.HV.fill(table['Video is {codec} - the wall receives H.264 or AV1 as is.'], { codec: 'HEVC' }),
        win.HV.fill(table['Keyframes at least {seconds} s apart - a wall joining or recovering from packet loss would wait that long (at most 5 s).'], { seconds: '6.0' }),
        win.HV.fill(table['This wall decodes {codec} on its CPU, not in hardware.'], { codec: 'HEVC' })];
      const shown = Array.from(doc.querySelectorAll('#file-card ul.issues li, #file-card ul.warnings li')).map((li) => li.textContent);
      if (JSON.stringify(shown) !== JSON.stringify(want)) throw new Error('shows ' + JSON.stringify(shown));
    }]] })),
  ...LANGUAGES.map((tag) => ({
    name: 'in ' + tag + ' a failed re-encode says why in words of the language', query: '?lang=' + tag,
    setup: developer([fileInfo(probe()), transcode({ state: 'error', error: 'The output file could not be created (Permission denied, error 13).',
      notes: ['Frame rate reduced from 120 to 60 fps.'] })]),
    steps: [['nav', 'files'], ['run', (win, doc) => {
      const table = win.HV.programTexts[tag];
      const error = win.HV.t('files.failed', { error: win.HV.fill(table['The output file could not be created ({reason}, error {code}).'], { reason: 'Permission denied', code: '13' }) });
      const note = win.HV.fill(table['Frame rate reduced from {from} to {to} fps.'], { from: '120', to: '60' });
      const shown = doc.querySelector('#transcode-state .error-text').textContent;
      if (shown !== error) throw new Error('says ' + shown);
      if (doc.querySelector('#transcode-state ul.notes li').textContent !== note) throw new Error('notes ' + doc.querySelector('#transcode-state ul.notes').textContent);
    }]] })),
  // A view that is open is updated in place.
  ...[['Settings, a button', signedIn(), [['nav', 'settings']], '#label-form button', state()],
    ['Settings, the Advanced heading', signedIn(), [['nav', 'settings']], '#signal-card summary', state()],
    ['Settings, a switch', signedIn(), [['nav', 'settings']], '#set-developer', state()],
    ['Settings, the name being typed', signedIn(), [['nav', 'settings'], ['fill', '#set-label', 'Front desk']], '#set-label', state()],
    ['Settings, a choice', signedIn(), [['nav', 'settings']], '#set-match-mode', ev('audioInputDevices')],
    ['Add source, the name being typed', signedIn(), toAdd().concat([['fill', '#opt-label', 'Slides']]), '#opt-label', ev('codecs')],
    ['Add source, Refresh', signedIn(), toAdd(), '#refresh-lists', ev('windows')],
    ['the wall view, a found wall', [unauth(), DISCOVERY()], [], '#systems [data-system-id="w1"] button', unauth({ siteKeySet: true })],
    ['the wall view, the site key being typed', [unauth(), DISCOVERY()], [['fill', '#site-key', 'k-12345']], '#site-key', DISCOVERY()],
    ['Video files, the path being typed', developer([fileInfo(probe())]), [['nav', 'files'], ['fill', '#file-path', '/media/next.mkv']], '#file-path', settings({ developerMode: true })],
    ['Video files, a pattern field', developer([fileInfo(probe())]), [['nav', 'files']], '#pattern-width', fileInfo(probe())]
  ].map(([what, setup, open, sel, event]) => ({
    name: 'in ' + what + ' the focus, the caret and the scroll stay through an update', size: [800, 560], setup,
    steps: open.concat([holdPlace(sel, 40), ['deliver', event], ['deliver', event], kept(sel)]) })),
  { name: 'a field of Settings being typed is sent as typed after a state event', setup: signedIn(),
    steps: [['nav', 'settings'], ['fill', '#set-label', 'Front desk'], ['deliver', state()], ['mark'], ['submit', '#label-form']],
    posts: [{ cmd: 'setLabel', label: 'Front desk' }] },
  { name: 'the Advanced settings stay open and sent as typed through state events', setup: signedIn(),
    steps: [['nav', 'settings'], ['click', '#signal-card summary'], ['fill', '#signal-host', '10.0.0.9'], ['fill', '#signal-port', '9555'],
      ['deliver', state()], ['mark'], ['submit', '#signal-form']],
    posts: [{ cmd: 'setSignal', host: '10.0.0.9', port: 9555 }], dom: [['#signal-card', 'attr:open', '']] },

  // The Tab cycle stays in the page.
  ...[['Sources', signedIn(), []], ['Add source', signedIn(), toAdd()], ['the wall view', [unauth({ configured: true }), DISCOVERY()], []],
    ['Settings', signedIn(), [['nav', 'settings']]], ['Activity', signedIn(), [['nav', 'activity']]],
    ['Video files', developer([fileInfo(probe())]), [['nav', 'files']]]].map(([what, setup, open]) => ({
    name: 'in ' + what + ' Tab after the last control goes to the first and Shift+Tab back', size: [800, 560], setup,
    steps: open.concat([tabWraps]) })),

  // Sign-in messages leave with their card.
  ...[['a trusted sign-in refused as the wall asks for a PIN', { mode: 'trusted' }, '#login-trusted',
    { mode: 'pin', error: { key: "This machine isn't on the trusted list", vars: {} } }, 'trusted list'],
  ['a join request turned down as the wall asks for a PIN', { mode: 'request', joinEnabled: true }, '#request-join',
    { mode: 'pin', error: { key: 'Join request denied', vars: {} } }, 'denied'],
  ['a PIN refused as the wall trusts this machine', { mode: 'pin' }, null,
    { mode: 'trusted', error: { key: 'Incorrect PIN', vars: {} } }, 'Incorrect PIN']].map(([what, first, button, answer, words]) => ({
    name: 'the message of ' + what + ' does not follow onto the next card', setup: [unauth(Object.assign({ configured: true }, first))],
    steps: (button ? [['click', button]] : [['fill', '#pin', '1234'], ['submit', '#pin-form']]).concat([
      ['deliver', unauth(Object.assign({ configured: true, status: 'authing' }, first))],
      ['deliver', unauth(Object.assign({ configured: true }, answer))]]),
    dom: [['#view-wall', 'notText', words], ['#auth-error', 'exists', false], ['#signin-message', 'exists', true]] })),
  { name: 'a PIN refused on the PIN card stays on it', setup: [unauth({ configured: true })],
    steps: [['fill', '#pin', '1234'], ['submit', '#pin-form'], ['deliver', unauth({ configured: true, status: 'authing' })],
      ['deliver', unauth({ configured: true, error: { key: 'Incorrect PIN', vars: {} } })]],
    dom: [['#auth-error', 'text', 'Incorrect PIN']] },

  // Discovery.
  { name: 'walls found after a search take the focus to the first of them', setup: [unauth()],
    steps: [['focus', '#discover'], ['click', '#discover'], ['deliver', { event: 'discovery', state: 'searching', systems: [] }], ['deliver', DISCOVERY()]],
    dom: [['#systems [data-system-id="w1"] button', 'focused', true]] },
  { name: 'a search that found nothing leaves the focus on the search button', setup: [unauth()],
    steps: [['focus', '#discover'], ['click', '#discover'], ['deliver', { event: 'discovery', state: 'searching', systems: [] }],
      ['deliver', Object.assign(DISCOVERY(), { systems: [] })]],
    dom: [['#discover', 'focused', true]] },
  { name: 'the wall signed in to is found as the one in use, not as a new one',
    setup: signedIn([Object.assign(DISCOVERY(), { systems: DISCOVERY().systems.map((x) => Object.assign(x, { paired: false, signatureValid: false })) })]),
    steps: [['nav', 'wall']],
    dom: [['#systems [data-system-id="w1"]', 'text', 'Signed in'], ['#systems [data-system-id="w1"]', 'notText', 'Not paired yet'],
      ['#systems [data-system-id="w1"] button', 'exists', false], ['#systems [data-system-id="w2"] button', 'exists', true],
      ['#systems [data-system-id="w2"]', 'notText', 'Signed in']] },

  // Columns and cut texts in every language.
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' at 800x560 each level of Activity keeps clear of its message', query: '?lang=' + tag, size: [800, 560],
    setup: signedIn(['info', 'warn', 'error'].map((level) => ({ event: 'log', level, msg: 'no such source: x-' + level }))),
    steps: [['nav', 'activity'], ['run', (win, doc) => {
      const lines = doc.querySelectorAll('#activity-list .log-line');
      if (lines.length !== 3) throw new Error(lines.length + ' lines');
      const starts = new Set();
      for (const line of lines) {
        const level = line.querySelector('.level');
        const msg = line.querySelector('.msg').getBoundingClientRect();
        const box = level.getBoundingClientRect();
        const needed = textWidth(win, doc, level, level.textContent);
        if (box.width + 0.5 < needed) throw new Error('"' + level.textContent + '" has ' + Math.round(box.width) + ' of ' + Math.ceil(needed) + ' px');
        if (box.right > msg.left && msg.right > box.left) throw new Error('"' + level.textContent + '" runs into the message');
        starts.add(Math.round(msg.left));
      }
      if (starts.size !== 1) throw new Error('the messages start at ' + Array.from(starts));
    }]] })),
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' at 800x560 the wall address box shows its whole hint', query: '?lang=' + tag, size: [800, 560], setup: [unauth()],
    steps: [['run', (win, doc) => {
      const input = doc.getElementById('control-host');
      const style = win.getComputedStyle(input);
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needed = textWidth(win, doc, input, input.placeholder);
      if (!input.placeholder || needed > room) throw new Error('"' + input.placeholder + '" needs ' + Math.ceil(needed) + ' px of ' + Math.floor(room));
      if (input.getBoundingClientRect().right > doc.getElementById('connect-card').getBoundingClientRect().right) throw new Error('the box leaves its card');
    }]] })),
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' at 800x560 every codec and encoder choice is shown whole', query: '?lang=' + tag, size: [800, 560],
    setup: signedIn(), steps: toAdd().concat([['run', (win, doc) => {
      for (const sel of ['#opt-codec', '#opt-encoder']) {
        const box = doc.querySelector(sel);
        const style = win.getComputedStyle(box);
        // The arrow of the list takes up to 24 px beside the text.
        const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 24;
        for (const option of box.options) {
          const needed = textWidth(win, doc, box, option.textContent);
          if (needed > room) throw new Error(sel + ': "' + option.textContent + '" needs ' + Math.ceil(needed) + ' px of ' + Math.floor(room));
        }
        if (box.getAttribute('title') !== box.options[box.selectedIndex].textContent) throw new Error(sel + ' hovers as ' + box.getAttribute('title'));
      }
    }]]) })),
  ...['en', 'el', 'vi', 'ar'].map((tag) => ({
    name: 'in ' + tag + ' at 800x560 a long file name as a row title ends in an ellipsis and is whole on hover and to a screen reader',
    query: '?lang=' + tag, size: [800, 560],
    setup: signedIn([state([liveEntry({ streamId: 's-file', kind: 'file', label: 'Quarterly_review_of_the_northern_region_sales_figures_and_forecast_2026_final_cut.mp4',
      sourceKey: 'file:/media/Quarterly_review_of_the_northern_region_sales_figures_and_forecast_2026_final_cut.mp4' })])]),
    steps: [['run', (win, doc) => {
      const name = doc.querySelector(row('s-file', '.name-btn'));
      const full = 'Quarterly_review_of_the_northern_region_sales_figures_and_forecast_2026_final_cut.mp4';
      const style = win.getComputedStyle(name);
      const body = doc.querySelector(row('s-file', '.source-body')).getBoundingClientRect();
      const r = name.getBoundingClientRect();
      if (r.left < body.left - 0.5 || r.right > body.right + 0.5) throw new Error('the name leaves its row');
      if (name.scrollWidth <= name.clientWidth) throw new Error('the name is not cut at this size: the case shows nothing');
      if (style.textOverflow !== 'ellipsis' || style.overflowX !== 'hidden' || style.whiteSpace !== 'nowrap') throw new Error('cut without an ellipsis');
      if (name.title.split('\n')[0] !== full) throw new Error('hovers as ' + name.title);
      if (name.textContent !== full && name.getAttribute('aria-label') !== full) throw new Error('reads as ' + name.textContent);
    }]] })),

  // Words.
  ...LANGUAGES.map((tag) => ({
    name: 'in ' + tag + ' the test patterns give their rate in the unit of Add source', query: '?lang=' + tag, setup: developer(),
    steps: toAdd().concat([['run', (win, doc) => { win.rates = Array.from(doc.querySelectorAll('#opt-fps option')).map((o) => [o.value, o.textContent]); }],
      ['nav', 'files'], ['run', (win, doc) => {
        const shown = Array.from(doc.querySelectorAll('#pattern-fps option'));
        if (shown.length < 2) throw new Error('no rates');
        for (const o of shown) {
          const same = win.rates.find(([value]) => value === o.value);
          if (!same || same[1] !== o.textContent) throw new Error('"' + o.textContent + '" beside "' + (same && same[1]) + '"');
        }
      }]]) })),
  ...LANGUAGES.map((tag) => ({
    name: 'in ' + tag + ' a file that cannot be read is said to look damaged or incomplete', query: '?lang=' + tag,
    setup: developer([fileInfo(probe({ ok: false, error: 'This file cannot be played: it looks damaged or incomplete (0xC00D36C4).', video: null, audio: null, issues: [] }))]),
    steps: [['nav', 'files'], ['run', (win, doc) => {
      const template = win.HV.programTexts[tag]['This file cannot be played: it looks damaged or incomplete ({detail}).'];
      if (!template) throw new Error('no ' + tag + ' words for it');
      const shown = doc.querySelector('#file-card .error-text').textContent;
      if (shown !== win.HV.fill(template, { detail: '0xC00D36C4' })) throw new Error('says ' + shown);
    }]] })),
  { name: 'the match mode says what each choice does', setup: signedIn(), steps: [['nav', 'settings']],
    dom: [['#set-match-mode + .hint', 'text', 'Strict:'], ['#set-match-mode + .hint', 'text', 'Loose:']] },
  // ---- The answer to an address request ----
  ...[['::1', 47761, '[0:0::1]:47761'], ['::1', 47761, '[0:0:0:0:0:0:0:1]:47761'], ['::1', 47761, '::1'], ['::1', 47761, '[::1]'],
    ['::1', 47761, '[::1]:47761'], ['127.0.0.1', 9443, '127.1:9443'], ['127.0.0.1', 9443, '127.0.0.1.:9443'],
    ['127.0.0.1', 9443, '[::ffff:127.0.0.1]:9443'], ['wall-a.example', 9443, 'WALL-A.example:9443'], ['wall-a.example', 8443, 'wall-a.example:8443'],
    ['wall-a.example', 8443, 'wall-a.example']].map(([host, port, typed]) => ({
    name: 'the wall in use typed again as "' + typed + '" is contacted until the program answers that request',
    setup: [ev('settings'), authed({ host, controlPort: port }), state([])],
    steps: [['nav', 'wall'], ['fill', '#control-host', typed], ['submit', '#connect-form'],
      ['run', (win, doc) => { if (!doc.getElementById('connecting')) throw new Error('not contacting'); }],
      // The supervisor's event in the meantime answers no request.
      ['deliver', authed({ host, controlPort: port })],
      ['run', (win, doc) => { if (!doc.getElementById('connecting')) throw new Error('ended by an event that answered nothing'); }],
      ['deliver', answer(authed, { host, controlPort: port })]],
    dom: [['#connecting', 'exists', false], ['#address-error', 'exists', false],
      ['#control-host', 'value', host.includes(':') ? '[' + host + ']:' + port : port === 8443 ? host : host + ':' + port]] })),
  { name: 'the answer to an earlier address request does not end a later one', setup: [ev('settings'), authed({ host: '127.0.0.1', controlPort: 9443 }), state([])],
    steps: [['nav', 'wall'], ['fill', '#control-host', '127.0.0.2:9443'], ['submit', '#connect-form'], ['run', (win) => { win.earlier = win.HV.wall.connectingId; }],
      ['fill', '#control-host', '127.0.0.3:9443'], ['submit', '#connect-form'],
      ['deliver', (win) => authed({ host: '127.0.0.1', controlPort: 9443, answered: win.earlier, attempt: { host: '127.0.0.2', port: 9443, id: win.earlier, count: 1,
        error: { key: 'The wall at {address} did not answer. Nothing was changed.', vars: { address: '127.0.0.2:9443' } } } })]],
    dom: [['#connecting', 'text', '127.0.0.3:9443'], ['#address-error', 'exists', false]] },
  { name: 'a typed wall that did not answer is said under the box, which keeps the address', setup: [ev('settings'), authed({ host: '::1', controlPort: 47761 }), state([])],
    steps: [['nav', 'wall'], ['fill', '#control-host', '[::1]:9'], ['submit', '#connect-form'],
      ['deliver', (win) => authed({ host: '::1', controlPort: 47761, answered: win.HV.wall.connectingId, attempt: { host: '::1', port: 9, id: win.HV.wall.connectingId, count: 1,
        error: { key: 'The wall at {address} did not answer. Nothing was changed.', vars: { address: '[::1]:9' } } } })]],
    dom: [['#connecting', 'exists', false], ['#address-error', 'textIs', 'The wall at [::1]:9 did not answer. Nothing was changed.'],
      ['#address-error bdi.value', 'textIs', '[::1]:9'], ['#control-host', 'value', '[::1]:9'], ['#signin-card', 'text', 'Signed in to [::1]:47761']] },

  // ---- Lasting notices ----
  ...[['signed in', authed], ['signed out', unauth]].map(([what, make]) => ({
    name: 'on the Wall view ' + what + ' each lasting notice is said once, above the card', size: [958, 800],
    setup: [ev('settings'), state([]), make({ configured: true, certificate: refusedCertificate(), settingsProblem: unreadSettings() })],
    steps: [['nav', 'wall'], ['run', (win, doc) => {
      for (const id of ['certificate-banner', 'settings-banner']) {
        const text = doc.getElementById(id).textContent;
        const copies = Array.from(doc.querySelectorAll('.content *')).filter((el) => el.textContent === text && visible(el) && !el.parentElement.closest('[id$="-banner"]'));
        if (copies.length !== 1) throw new Error(id + ' is said ' + copies.length + ' times');
      }
      const card = doc.getElementById('signin-card').getBoundingClientRect();
      if (card.top > 400) throw new Error('the sign-in card starts at ' + Math.round(card.top) + ' of 800');
    }]],
    dom: [['#banners #certificate-banner', 'exists', true], ['#banners #settings-banner', 'exists', true]] })),
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' at 800x560 the lasting notices and a setting not saved say why in the page\'s words, each path whole and apart',
    query: '?lang=' + tag, size: [800, 560],
    setup: signedIn([settings({ saveProblem: notSaved() }), authed({ certificate: refusedCertificate(), settingsProblem: unreadSettings() })]),
    steps: [['nav', 'settings'], ['run', (win, doc) => {
      for (const [id, text] of [['settings-save-problem', notSaved()], ['settings-banner', unreadSettings()], ['certificate-banner', refusedCertificate()]]) {
        const shown = doc.getElementById(id).textContent;
        if (shown !== win.HV.ui(text)) throw new Error(id + ' reads "' + shown + '", not "' + win.HV.ui(text) + '"');
        if (tag !== 'en') {
          for (const english of ['cannot', 'could not', 'read-only', 'Read-only', 'not valid', 'pinned for it']) {
            if (shown.includes(english)) throw new Error(id + ' holds English "' + english + '": ' + shown);
          }
        }
      }
      const paths = Array.from(doc.querySelectorAll('#settings-save-problem bdi.value, #settings-banner bdi.value')).map((b) => b.textContent);
      if (!paths.includes(SETTINGS_FILE + '.lock') || !paths.includes(SETTINGS_FILE)) throw new Error('paths not apart: ' + paths.join(' | '));
    }], oneLineEach('#banners bdi.value, #settings-save-problem bdi.value'),
      // The brackets and marks that touch a value stay on its line.
      oneLineEach('#banners .value-run, #settings-save-problem .value-run')],
    dom: tag === 'en' ? [['#certificate-banner .value-run', 'textIs', '(3f9a0c27d1e84b56…),']] : [] })),
  // A settings folder refused: said over every view, and by Connect in place
  // of a wall that did not answer (the wall was asked nothing), in the page's
  // words, the link and the folder each whole and apart.
  ...['en', 'ar', 'he', 'ja'].map((tag) => ({
    name: 'in ' + tag + ' at 800x560 a refused settings folder is said over every view and by Connect in the page\'s words',
    query: '?lang=' + tag, size: [800, 560],
    setup: [ev('settings'), state([]), unauth({ configured: false, host: '127.0.0.1', controlPort: 47443, error: refusedFolder(), settingsProblem: refusedFolder() })],
    steps: [['nav', 'wall'], ['run', (win, doc) => {
      for (const id of ['settings-banner', 'auth-error']) {
        const shown = doc.getElementById(id).textContent;
        if (shown !== win.HV.ui(refusedFolder())) throw new Error(id + ' reads "' + shown + '", not "' + win.HV.ui(refusedFolder()) + '"');
        if (tag !== 'en') {
          for (const english of ['cannot', 'symbolic', 'written by', 'Could not reach', 'Check the address']) {
            if (shown.includes(english)) throw new Error(id + ' holds English "' + english + '": ' + shown);
          }
        }
        const paths = Array.from(doc.querySelectorAll('#' + id + ' bdi.value')).map((b) => b.textContent);
        if (paths.join(' | ') !== '/home/user/.config/HalvitDeck | /srv/مشترك/hd') throw new Error(id + ' values: ' + paths.join(' | '));
      }
    }], oneLineEach('#settings-banner bdi.value, #auth-error bdi.value')],
    dom: [['#auth-error', 'notText', '127.0.0.1']] })),
  ...['en', 'ru', 'de', 'ar', 'el'].map((tag) => ({
    name: 'in ' + tag + ' at 800x560 the one-wall-per-address message keeps the wall\'s id and each address whole', query: '?lang=' + tag, size: [800, 560],
    setup: [ev('settings'), authed({ host: '127.0.0.1', controlPort: 47443 }), state([])],
    steps: [['nav', 'wall'], ['fill', '#control-host', '127.0.0.1:47444'], ['submit', '#connect-form'],
      ['deliver', (win) => authed({ host: '127.0.0.1', controlPort: 47443, answered: win.HV.wall.connectingId,
        attempt: { host: '127.0.0.1', port: 47444, id: win.HV.wall.connectingId, count: 1, error: oneWallPerAddress() } })],
      oneLineEach('#address-error bdi.value')],
    dom: [['#address-error', 'text', 'sys-6441a0c2e9b14f7d']] })),
  ...['en'].concat(LANGUAGES).map((tag) => ({
    name: 'in ' + tag + ' at 800x560 each side-bar entry takes one line and choosing one moves nothing', query: '?lang=' + tag, size: [800, 560],
    setup: developer(), steps: [['run', (win, doc) => {
      const navs = Array.from(doc.querySelectorAll('.nav')).filter((b) => visible(b));
      const places = () => navs.map((b) => b.getBoundingClientRect()).map((r) => [r.top, r.height, r.width].map(Math.round).join(','))
        .concat([Math.round(doc.querySelector('.content').getBoundingClientRect().left)]).join(' ');
      let first = null;
      for (const b of navs) {
        b.click();
        for (const n of navs) {
          const label = n.querySelector('span[data-t]');
          if (linesOf(doc, label) !== 1) throw new Error('"' + label.textContent + '" wraps with ' + b.dataset.view + ' chosen');
        }
        const now = places();
        if (first !== null && now !== first) throw new Error('choosing ' + b.dataset.view + ' moved the entries: ' + first + ' -> ' + now);
        first = now;
      }
    }]] })),

  // ---- Sources of a wall left behind ----
  ...['en', 'ar'].map((tag) => ({
    name: 'in ' + tag + ' after a switch the sources left behind are listed parked under their wall, nothing live', query: '?lang=' + tag,
    setup: [ev('settings'), unauth({ host: '127.0.0.2', controlPort: 9443, configured: true }),
      state([savedEntry({ streamId: 's-a1', label: 'Lobby', reason: 'parked', wall: { host: '127.0.0.1', port: 9443 } }),
        savedEntry({ streamId: 's-a2', label: 'Stage', reason: 'parked', wall: { host: '127.0.0.1', port: 9443 } })], { wall: { host: '127.0.0.2', port: 9443 } })],
    steps: [['nav', 'sources']],
    dom: [['#source-list > li:first-child', 'attr:class', 'wall-group'], ['#source-list .wall-group bdi bdi', 'textIs', '127.0.0.1:9443'],
      [row('s-a1', '[data-state]'), 'attr:data-state', 'parked'], [row('s-a2', '[data-state]'), 'attr:data-state', 'parked'],
      ['#stop-all', 'visible', false], ['#nav-source-count', 'textIs', '2']] })),
  { name: 'the sources of the wall in use come first, those of a wall left behind under its heading after them',
    setup: [ev('settings'), authed({ host: '127.0.0.2', controlPort: 9443 }),
      state([savedEntry({ streamId: 'a-left', label: 'Left', reason: 'parked', wall: { host: '127.0.0.1', port: 9443 } }),
        liveEntry({ streamId: 'b-live', label: 'Here', wall: { host: '127.0.0.2', port: 9443 } })], { wall: { host: '127.0.0.2', port: 9443 } })],
    steps: [['nav', 'sources']],
    dom: [['#source-list > li:nth-child(1)', 'attr:data-stream-id', 'b-live'], ['#source-list > li:nth-child(2)', 'attr:class', 'wall-group'],
      ['#source-list > li:nth-child(3)', 'attr:data-stream-id', 'a-left'], ['#stop-all', 'visible', true]] },
  { name: 'the language tag is read whatever its case', query: '?lang=PT-br', setup: signedIn(),
    dom: [['#view-sources h1', 'textIs', 'Fontes'], ['html', 'attr:lang', 'pt-BR']] }
];

// ---- Running ----

function sameJson(a, b) {
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    return ka.length === kb.length && ka.every((k, i) => k === kb[i] && sameJson(a[k], b[k]));
  }
  return a === b;
}

function visible(el) {
  for (let e = el; e; e = e.parentElement) if (e.hidden) return false;
  // The inside of a closed <details> keeps its boxes but is not drawn.
  return el.getClientRects().length > 0 && (!el.checkVisibility || el.checkVisibility());
}

function openPage(query, size) {
  // Each case starts from a page that has stored nothing.
  localStorage.clear();
  return new Promise((resolve, reject) => {
    const frame = document.createElement('iframe');
    frame.style.width = (size ? size[0] : 1280) + 'px';
    frame.style.height = (size ? size[1] : 800) + 'px';
    frame.style.border = '0';
    frame.addEventListener('load', () => resolve(frame), { once: true });
    setTimeout(() => reject(new Error('the page did not load')), 10000);
    frame.src = '/index.html' + (query || '');
    document.body.append(frame);
  });
}

function runStep(win, doc, bridge, step) {
  const [what, rawSel, rawValue] = step;
  const value = typeof rawValue === 'function' ? rawValue() : rawValue;
  // ['deliver', event] or ['deliver', (win) => event]: an answer that names what the page sent.
  if (what === 'deliver') return bridge.deliver(clone(typeof rawSel === 'function' ? rawSel(win) : rawSel));
  // ['sleep', ms]: real time passes (for what must outlast a timer).
  if (what === 'sleep') return new Promise((resolve) => setTimeout(resolve, rawSel));
  // ['run', (win, doc) => ...]: what no user action reaches, such as the page's clock.
  if (what === 'run') return rawSel(win, doc);
  if (what === 'mark') { bridge.posted.length = 0; return undefined; }
  const sel = what === 'nav' ? '.nav[data-view="' + rawSel + '"]' : (typeof rawSel === 'function' ? rawSel() : rawSel);
  const el = doc.querySelector(sel);
  if (!el) throw new Error('step ' + what + ': nothing matches ' + sel);
  if (what !== 'fill' && what !== 'key' && !visible(el)) throw new Error('step ' + what + ': ' + sel + ' is not visible');
  if (what === 'click' || what === 'nav') el.click();
  else if (what === 'fill') { el.focus(); el.value = value; el.dispatchEvent(new win.Event('input', { bubbles: true })); }
  else if (what === 'check') { el.checked = value; el.dispatchEvent(new win.Event('change', { bubbles: true })); }
  else if (what === 'select' || what === 'range') {
    el.value = value;
    if (el.value !== String(value)) throw new Error('step ' + what + ': ' + sel + ' has no value ' + value);
    el.dispatchEvent(new win.Event('change', { bubbles: true }));
  } else if (what === 'submit') el.requestSubmit();
  else if (what === 'focus') el.focus();
  else if (what === 'key') el.dispatchEvent(new win.KeyboardEvent('keydown', { key: value, bubbles: true, cancelable: true }));
  else throw new Error('unknown step ' + what);
  return undefined;
}

// Where `part` (within one text node of `el`) is drawn.
function textRect(doc, el, part) {
  const walker = doc.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.data.indexOf(part);
    if (at < 0) continue;
    const range = doc.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + part.length);
    return range.getBoundingClientRect();
  }
  return null;
}

// The lines the text of `el` is drawn on.
function linesOf(doc, el) {
  const range = doc.createRange();
  range.selectNodeContents(el);
  const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0).sort((a, b) => a.top - b.top);
  let lines = 0;
  let bottom = -Infinity;
  for (const r of rects) { if (r.top >= bottom - 2) { lines++; bottom = r.bottom; } else bottom = Math.max(bottom, r.bottom); }
  return lines;
}

function check(doc, [sel, test, expected]) {
  const all = doc.querySelectorAll(sel);
  const el = all[0];
  const fail = (got) => { throw new Error(sel + ' ' + test + ': expected ' + JSON.stringify(expected) + ', got ' + JSON.stringify(got)); };
  if (test === 'exists') { if (!!el !== expected) fail(!!el); return; }
  if (test === 'count') { if (all.length !== expected) fail(all.length); return; }
  if (!el) fail('nothing matches');
  const text = el.textContent.replace(/\s+/g, ' ').trim();
  if (test === 'text') { if (!text.includes(expected)) fail(text); } else if (test === 'notText') { if (text.includes(expected)) fail(text); } else if (test === 'textIs') { if (text !== expected) fail(text); } else if (test === 'visible') { if (visible(el) !== expected) fail(visible(el)); } else if (test === 'value') { if (String(el.value) !== expected) fail(el.value); } else if (test === 'checked') { if (el.checked !== expected) fail(el.checked); } else if (test === 'disabled') { if (el.disabled !== expected) fail(el.disabled); } else if (test === 'focused') { if ((doc.activeElement === el) !== expected) fail(doc.activeElement && doc.activeElement.outerHTML.slice(0, 80)); } else if (test === 'values') { const got = Array.from(all).map((o) => o.value); if (!sameJson(got, expected)) fail(got); } else if (test === 'src') {
    const src = el.getAttribute('src') || '';
    if (expected ? !src.endsWith(expected) || !src.startsWith('data:image/jpeg;base64,') : src !== '') fail(src.slice(0, 60));
  } else if (test === 'clearOf') {
    // Neither box covers the other (both in the page's coordinates).
    const a = el.getBoundingClientRect();
    const other = doc.querySelector(expected);
    if (!other) fail('nothing matches ' + expected);
    const b = other.getBoundingClientRect();
    if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) fail([a.top, a.bottom, b.top, b.bottom].map(Math.round));
  } else if (test === 'inView') {
    const r = el.getBoundingClientRect();
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= doc.documentElement.clientHeight && r.right <= doc.documentElement.clientWidth;
    if (inside !== expected) fail([r.left, r.top, r.right, r.bottom].map(Math.round));
  } else if (test === 'order') {
    // The texts appear left to right on screen in the order given.
    const lefts = expected.map((part) => {
      const r = textRect(doc, el, part);
      if (!r) fail('no "' + part + '" in ' + text);
      return r.left;
    });
    if (lefts.some((x, i) => i && x <= lefts[i - 1])) fail(expected.map((part, i) => part + '@' + Math.round(lefts[i])).join(' '));
  } else if (test === 'oneLine') {
    // The texts are drawn on one line (their boxes share a middle).
    const rects = expected.map((part) => {
      const r = textRect(doc, el, part);
      if (!r) fail('no "' + part + '" in ' + text);
      return r;
    });
    const middle = (r) => (r.top + r.bottom) / 2;
    if (rects.some((r) => Math.abs(middle(r) - middle(rects[0])) > 3)) fail(expected.map((part, i) => part + '@' + Math.round(rects[i].top)).join(' '));
  } else if (test === 'lines') {
    const lines = linesOf(doc, el);
    if (lines !== expected) fail(lines + ' lines: ' + text);
  } else if (test.startsWith('attr:')) { const got = el.getAttribute(test.slice(5)); if (got !== expected) fail(got); } else throw new Error('unknown check ' + test);
}

async function runCase(c) {
  const frame = await openPage(c.query, c.size);
  try {
    const win = frame.contentWindow;
    const doc = frame.contentDocument;
    if (c.noBridge) {
      for (const d of c.dom) check(doc, d);
      return [];
    }
    const bridge = win.chrome && win.chrome.webview;
    if (!bridge || !bridge.deliver) throw new Error('the stand-in bridge is missing');
    const posts = typeof c.posts === 'function' ? c.posts() : c.posts;
    if (c.startup) {
      if (!sameJson(bridge.posted, posts)) throw new Error('posted ' + JSON.stringify(bridge.posted) + ', expected ' + JSON.stringify(posts));
      return bridge.posted.map((p) => p.cmd);
    }
    for (const event of c.setup || []) bridge.deliver(clone(event));
    bridge.posted.length = 0;
    const sent = [];
    for (const step of c.steps || []) {
      if (step[0] === 'mark') sent.push(...bridge.posted.map((p) => p.cmd));
      await runStep(win, doc, bridge, step);
    }
    sent.push(...bridge.posted.map((p) => p.cmd));
    // An address request carries the page's own id for it: any text will do.
    const posted = bridge.posted.map((p) => (p.cmd === 'setControlHost' && typeof p.attempt === 'string' && p.attempt ? Object.assign({}, p, { attempt: 'ID' }) : p));
    if (posts !== undefined && !sameJson(posted, posts)) {
      throw new Error('posted ' + JSON.stringify(bridge.posted) + ', expected ' + JSON.stringify(posts));
    }
    for (const d of (typeof c.dom === 'function' ? c.dom() : c.dom) || []) check(doc, d);
    return sent;
  } finally {
    frame.remove();
  }
}

async function report(path, body) {
  await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

async function main() {
  F = await (await fetch('/__test/events.json')).json();
  const cases = CASES();
  await report('/__test/plan', { cases: cases.map((c) => c.name) });
  const commands = new Set();
  for (const c of cases) {
    let result;
    try {
      const sent = await runCase(c);
      sent.forEach((cmd) => commands.add(cmd));
      result = { name: c.name, ok: true, detail: '' };
    } catch (e) {
      result = { name: c.name, ok: false, detail: String(e && e.message ? e.message : e) };
    }
    await report('/__test/result', result);
  }
  // The events the page draws from, as its code registers them.
  const frame = await openPage('');
  const listened = Object.keys(frame.contentWindow.HV.listeners).filter((n) => n !== '*').sort();
  frame.remove();
  await report('/__test/done', { commands: Array.from(commands).sort(), events: listened });
}

window.addEventListener('load', () => {
  main().catch((e) => report('/__test/done', { error: String(e && e.stack ? e.stack : e), commands: [] }));
});
