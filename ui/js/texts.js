// The page's own texts by key, per language, and the translation of the
// program's texts ({"key","vars"}, whose key is the English template).
// English is complete; another language lists what it translates and falls
// back to English key by key.
'use strict';
window.HV = window.HV || {};

HV.pageTexts = {
  en: {
    'app.name': 'Halvit Deck Source', 'app.noBridge': 'This page is not connected to the program: open it from Halvit Deck Source.',
    'nav.sources': 'Sources', 'nav.add': 'Add source', 'nav.files': 'Video files',
    'nav.wall': 'Wall', 'nav.settings': 'Settings', 'nav.activity': 'Activity',
    'header.privacyAll': 'All private',
    'status.online': 'Connected to {host}', 'status.offline': 'Wall unreachable - retrying every {seconds} s',
    'status.certificate': 'Wall certificate refused - see the notice',
    'status.signedOut': 'Not signed in', 'status.starting': 'Starting…', 'status.restoring': 'Restoring sources…',
    'common.cancel': 'Cancel', 'common.save': 'Save', 'common.close': 'Close', 'common.apply': 'Apply',
    'common.auto': 'Automatic', 'common.none': 'None', 'common.refresh': 'Refresh',

    'signin.title': 'Connect to a wall', 'signin.hostLabel': 'Wall address',
    'signin.hostHint': 'host or host:port', 'signin.connect': 'Connect',
    'signin.discover': 'Find walls on this network', 'signin.searching': 'Searching…',
    'signin.throttled': 'A search ran moments ago - try again in a few seconds.',
    'signin.found.one': '{count} wall found', 'signin.found.other': '{count} walls found', 'signin.noneFound': 'No wall answered.',
    'signin.chooseWall': 'Choose the wall to share with', 'signin.otherWall': 'Use another wall',
    'signin.connecting': 'Contacting {host}…',
    'signin.addressEmpty': "Type the wall's address, such as wall.example or 192.168.1.20.",
    'signin.addressBad': '"{address}" is not an address: type a name or IP address, optionally with :port.',
    'signin.portBad': '"{address}" has no valid port: a port is a number from 1 to 65535.',
    'signin.unreachable': 'Could not reach {host}. Check the address and that the wall is on.',
    'signin.noAnswer': 'The wall did not answer. Check that it is on and reachable, then try again.',
    'signin.refused': 'The wall did not accept the sign-in. Try again; if it keeps failing, ask whoever runs the wall.',
    'signin.pinEmpty': 'Type the PIN shown on the wall.',
    'signin.use': 'Use this wall', 'signin.trusted': 'Verified', 'signin.unverified': 'Identity changed',
    'signin.unsigned': 'Unsigned', 'signin.new': 'Not paired yet', 'signin.inUse': 'Signed in', 'signin.conflict': 'Duplicate id',
    'signin.pinTitle': 'Sign in to {host}', 'signin.pin': 'PIN', 'signin.signIn': 'Sign in',
    'signin.trustedTitle': 'This machine is trusted by {host}', 'signin.signInTrusted': 'Sign in',
    'signin.requestTitle': 'Ask {host} to let this machine in', 'signin.request': 'Request to join',
    'signin.orPin': 'or sign in with a PIN', 'signin.waiting': 'Waiting for approval on the wall…',
    'signin.cancelJoin': 'Cancel request', 'signin.authing': 'Signing in…',
    'signin.signOut': 'Sign out', 'signin.signedIn': 'Signed in to {host}', 'signin.as': 'This source is called',
    'signin.siteKey': 'Site key', 'signin.siteKeySet': 'A site key is stored', 'signin.siteKeyNone': 'No site key stored',
    'signin.siteKeyHint': 'Lets discovery reach walls that ask for one', 'signin.siteKeySave': 'Store key',
    'signin.pinRequired': 'PIN', 'signin.joinOk': 'Join requests',
    'signin.protocol': 'Incompatible wall', 'signin.port': 'port {port}',

    'sources.title': 'Sources', 'sources.empty': 'Nothing is shared yet.',
    'sources.emptyHint': 'Share a display, a window or a camera with the wall.',
    'sources.add': 'Add source', 'sources.stopAll': 'Stop all', 'sources.confirmStopAll': 'Stop every source?',
    'sources.otherWall': 'Shared with {wall}: back when you sign in to it again',
    'state.live': 'Live', 'state.connecting': 'Connecting', 'state.waiting': 'Waiting', 'state.searching': 'Searching',
    'state.missing': 'Missing', 'state.inactive': 'Removed on wall', 'state.private': 'Private',
    'state.offline': 'Wall offline', 'state.noslot': 'No free slot', 'state.error': 'Start failed',
    'state.reduced': 'Reduced', 'state.parked': 'Parked until you sign in',
    'signin.confirmSignOut.one': 'Sign out and stop {count} live source?',
    'signin.confirmSignOut.other': 'Sign out and stop {count} live sources?',
    'kind.display': 'Display', 'kind.window': 'Window', 'kind.device': 'Camera', 'kind.synthetic': 'Test pattern',
    'kind.file': 'Video file',
    'row.rename': 'Rename', 'row.private': 'Private', 'row.focus': 'Show window', 'row.region': 'Edit area',
    'row.reconnect': 'Reconnect', 'row.replace': 'Replace', 'row.stop': 'Stop', 'row.more': 'Details',
    'row.quality': 'Limits', 'row.maxKbps': 'Max bitrate (kbit/s)', 'row.maxFps': 'Max frame rate',
    'row.noLimit': '0 = no limit', 'row.audio': 'Audio', 'row.noAudio': 'No audio inputs',
    'row.addSystem': 'System audio', 'row.addMic': 'Microphone', 'row.addWindow': "Window's audio",
    'row.addAudio': 'Add', 'row.mute': 'Mute', 'row.unmute': 'Unmute', 'row.remove': 'Remove',
    'row.gain': 'Volume of {label}', 'row.capture': 'Capture {w}×{h}', 'row.captureFps': 'Capture {w}×{h} at {fps} fps',
    'row.zeroCopy': 'zero-copy', 'row.impl': 'Encoder: {name} ({impl})', 'row.encode': 'Sent {w}×{h} at {fps} fps',
    'row.rate': '{kbps} kbit/s', 'row.encoder': '{codec} · {encoder}', 'row.hw': 'hardware', 'row.sw': 'software',
    'row.notHonored': 'encoder differs from the choice', 'row.onCanvas': 'On the wall canvas',
    'row.regionHeld': 'Area held: drawn on {rw}×{rh}, display now {nw}×{nh}', 'row.area': 'Area',
    'row.file': 'File {kbps} kbit/s, link {link} kbit/s',
    'row.fileRate': 'File {kbps} kbit/s',
    'row.linkFallback': 'Encoding live: the link is too slow for the file', 'row.linkFps': 'Link limits to {fps} fps',
    'row.labelField': 'Name', 'row.streamId': 'Stream id', 'row.sourceKey': 'Captures', 'row.encoderImpl': 'Encoder in use',
    'content.minimized': 'The window is minimized: the wall keeps its last picture',
    'content.notResponding': 'The window is not responding',
    'content.stalled': 'No new pictures are arriving from the capture',
    'content.sessionDetached': 'This computer is locked or showing another user: nothing new to capture',

    'add.title': 'Add a source', 'add.replaceTitle': 'Replace "{label}"',
    'add.displays': 'Displays', 'add.windows': 'Windows', 'add.devices': 'Cameras',
    'add.share': 'Share', 'add.shareArea': 'Share an area…', 'add.replace': 'Replace', 'add.replaceArea': 'Replace with an area…',
    'add.cancelReplace': 'Cancel replace',
    'add.primary': 'Primary', 'add.none.displays': 'No displays found.', 'add.none.windows': 'No windows to share.',
    'add.none.devices': 'No cameras found.', 'add.loadingThumbs': 'Loading pictures…',
    'add.options': 'Stream options', 'add.codec': 'Codec', 'add.encoder': 'Encoder', 'add.fps': 'Capture rate', 'add.fpsItem': '{fps} fps',
    'add.maxKbps': 'Max bitrate (kbit/s)', 'add.maxFps': 'Max frame rate', 'add.label': 'Name on the wall',
    'add.labelHint': 'Leave empty to use the title', 'add.audio': 'Include audio', 'add.cursor': 'Show the pointer',
    'add.mode': 'Mode', 'add.audioSource': 'Sound from', 'add.noAudioSource': 'No sound',
    'add.swDecode': 'The wall decodes this codec in software only.', 'add.decodeUnknown': 'The wall has not said which codecs it decodes.',
    'add.signInFirst': 'Sign in to a wall to share with it.', 'add.displayUnavailable': 'Display capture is not available on this machine.', 'add.windowUnavailable': 'Window capture is not available',
    'add.select': 'Select one to share', 'add.drawArea': 'Draw the area to share on the screen; Esc cancels.', 'add.selected': 'Selected: {name}',

    'files.title': 'Video files', 'files.pick': 'Choose a file…', 'files.chooseTitle': 'Choose a video file', 'files.allFiles': 'All files', 'files.path': 'File path', 'files.probe': 'Check',
    'files.canceled': 'No file chosen.', 'files.stream': 'Stream', 'files.copies': 'Copies',
    'files.transcode': 'Re-encode for the wall', 'files.cancelTranscode': 'Cancel re-encode',
    'files.progress': 'Re-encoding… {percent}%', 'files.done': 'Re-encoded to {path}', 'files.canceledTranscode': 'Re-encode canceled.',
    'files.failed': 'Re-encode failed: {error}', 'files.passthrough': 'Can be sent as is',
    'files.notPassthrough': 'Will be encoded live', 'files.issues': 'Why not as is', 'files.warnings': 'Notes',
    'files.reencoded': 'Earlier re-encodes', 'files.useThis': 'Use this copy',
    'files.video': 'Video', 'files.audioTrack': 'Audio', 'files.noAudio': 'no audio', 'files.duration': 'Duration',
    'files.size': 'Size', 'files.sizeUnits': 'B KB MB GB TB', 'files.channels': '{count} ch', 'files.sampleRate': '{hz} Hz', 'files.track': 'track {track} of {tracks}', 'files.unknown': 'unknown', 'files.container': 'Container', 'files.patterns': 'Test patterns', 'files.count': 'Count',
    'files.width': 'Width', 'files.height': 'Height', 'files.patternAudio': 'Sound', 'files.patternAudioNone': 'None',
    'files.patternAudioCount': 'Spoken count', 'files.patternAudioLofi': 'Music', 'files.startPatterns': 'Start patterns',
    'files.devOnly': 'These tools need developer mode (Settings).',

    'settings.title': 'Settings', 'settings.recovery': 'Sources that went missing',
    'settings.developerTitle': 'Developer tools', 'settings.advanced': 'Advanced',
    'settings.signalHint': 'The wall tells this program where to send its streams. Change this only when support asks you to.',
    'settings.systemSound': 'System sound (everything this computer plays)', 'settings.noMicrophones': 'No microphones found.',
    'settings.build': 'Build', 'settings.displayBackend': 'Display capture method', 'settings.osRaw': 'System as reported',
    'settings.osKernel': '{system} (Linux kernel {kernel})',
    'settings.autoRecover': 'Bring missing sources back automatically',
    'settings.matchMode': 'Match windows and devices', 'settings.strict': 'Strict', 'settings.loose': 'Loose',
    'settings.matchHint': 'Strict: a missing window comes back only when that same window is found. Loose: failing that, a window of the same program or with the same title is taken.', 'settings.developer': 'Developer mode',
    'settings.developerHint': 'Video files, test patterns and re-encoding',
    'settings.identity': 'This source', 'settings.label': 'Name shown on the wall', 'settings.clientId': 'Client id',
    'settings.signalHost': 'Streaming server', 'settings.signalPort': 'Port',
    'settings.about': 'About', 'settings.version': 'Version {version}',
    'settings.displayCapture': 'Display capture',
    'settings.windowCapture': 'Window capture', 'settings.available': 'available', 'settings.unavailable': 'unavailable',
    'settings.os': 'System: {os}', 'settings.audioDevices': 'Sound this computer can share',
    'settings.default': 'default',

    'activity.title': 'Activity', 'activity.clear': 'Clear', 'activity.all': 'All', 'activity.warnings': 'Warnings and errors',
    'activity.empty': 'Nothing yet.', 'activity.added': "Added '{label}'", 'activity.resumed': "'{label}' is on the wall again",
    'activity.aSource': 'a source',
    'load.title': 'This computer is working hard', 'load.detail': 'Streams may be sent at lower quality.',
    'load.cpu': 'CPU {cpu}%', 'load.gpu': 'GPU {gpu}%', 'load.sources': 'Reduced: {names}',
    'level.info': 'Info', 'level.warn': 'Warning', 'level.error': 'Error'
  }
};

// Translations of the program's own English templates, per language
// (filled by translations.js).
HV.programTexts = {};

HV.lang = (function () {
  const tag = new URLSearchParams(location.search).get('lang') || 'en';
  return /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(tag) ? tag : 'en';
})();
// The program's tag spelling ("pt-BR", "zh-Hant"), whatever the case of the address.
HV.languageTag = function () {
  return (HV.languages || []).find((t) => t.toLowerCase() === HV.lang.toLowerCase()) || HV.lang;
};

HV.fill = function (template, vars) {
  return String(template).replace(/\{(\w+)\}/g, (whole, name) =>
    vars && Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole);
};

// The page's own text for `key`.
HV.t = function (key, vars) {
  const own = HV.pageTexts[HV.lang] || {};
  const text = own[key] !== undefined ? own[key] : HV.pageTexts.en[key];
  return HV.fill(text !== undefined ? text : key, vars);
};

// Figures, sizes, addresses and names are runs of their own inside a
// translated sentence: each value is isolated (<bdi>, whose direction comes
// from its own text), so a right-to-left page neither reverses "1920×1080"
// nor moves "kbit/s" to the other side of its number. A size "{w}×{h}" is one
// left-to-right run. The whole text is isolated too, so a piece that reads
// left to right keeps its order among right-to-left neighbours.
HV.isolate = function (text) { return HV.h('bdi', { text: String(text) }); };
HV.tb = function (key, vars) {
  const own = HV.pageTexts[HV.lang] || {};
  return HV.isolatedFill(String(own[key] !== undefined ? own[key] : HV.pageTexts.en[key] !== undefined ? HV.pageTexts.en[key] : key), vars);
};
HV.isolatedFill = function (template, vars) {
  const has = (name) => vars && Object.prototype.hasOwnProperty.call(vars, name);
  const out = HV.h('bdi');
  // A template of values and signs only ("{codec} · {encoder}") reads in
  // the page's direction; its values alone would turn it left to right.
  if (!/\p{L}/u.test(template.replace(/\{\w+\}/g, ''))) out.dir = document.documentElement.dir || 'ltr';
  let at = 0;
  // A percent sign right after a value is isolated with it: left outside, in
  // a right-to-left text it went to the far side of the figure ("%93").
  const placeholder = /\{(\w+)\}(?:×\{(\w+)\})?([%٪]?)/g;
  for (let m; (m = placeholder.exec(template));) {
    if (!has(m[1]) || (m[2] && !has(m[2]))) continue;
    out.append(template.slice(at, m.index));
    const run = m[2] ? HV.h('bdi', { dir: 'ltr', text: vars[m[1]] + '×' + vars[m[2]] + m[3] }) : HV.isolate(vars[m[1]] + m[3]);
    out.append(run);
    at = m.index + m[0].length;
  }
  out.append(template.slice(at));
  return out;
};
// Replaces an element's content with `nodes` only when it changed, so a
// redraw every second does not disturb a selection.
HV.setNodes = function (el, nodes) {
  const box = HV.h('span', {}, nodes);
  if (el.innerHTML !== box.innerHTML) HV.clear(el).append(...Array.from(box.childNodes));
};

// A program text as it arrived: {"key","vars"}, null, or a plain string. A
// value that is itself a program text (the reason inside "could not be
// saved: {problem}") is worded in the page's language too.
HV.isProgramText = function (v) { return !!v && typeof v === 'object' && typeof v.key === 'string'; };
HV.programTemplate = function (text) {
  const table = HV.programTexts[HV.lang] || {};
  const key = String(text.key || '');
  return table[key] !== undefined ? table[key] : key;
};
HV.ui = function (text) {
  if (text === null || text === undefined) return '';
  if (typeof text === 'string') return HV.programText(text);
  const vars = {};
  for (const [name, v] of Object.entries(text.vars || {})) vars[name] = HV.isProgramText(v) ? HV.ui(v) : v;
  return HV.fill(HV.programTemplate(text), vars);
};
// The same as nodes for a sentence on the page: each value (a path, an id,
// an address, a figure) is a run of its own, isolated from the words around
// it, and moves to the next line whole rather than break where it would fit;
// the brackets and marks that touch it move with it, so no line starts with
// "." or ends with "(".
HV.uiNodes = function (text) {
  if (text === null || text === undefined) return [];
  if (typeof text === 'string') return [HV.programText(text)];
  const template = HV.programTemplate(text);
  const vars = text.vars || {};
  const out = [];
  let at = 0;
  for (const m of template.matchAll(/([(\[«"'“„‘（「]*)\{(\w+)\}([)\]»"'”’.,:;!?،؛。、，：；）」]*)/g)) {
    const [whole, before, name, after] = m;
    if (!Object.prototype.hasOwnProperty.call(vars, name)) continue;
    const v = vars[name];
    out.push(template.slice(at, m.index));
    if (HV.isProgramText(v)) out.push(before, HV.h('span', {}, HV.uiNodes(v)), after);
    else {
      const value = HV.h('bdi.value', { text: String(v) });
      out.push(before || after ? HV.h('span.value-run', {}, before, value, after) : value);
    }
    at = m.index + whole.length;
  }
  out.push(template.slice(at));
  return out.filter((part) => part !== '');
};

// A program text sent as plain English (a label, a reason): its translation,
// found by the text itself or by a template whose {name} parts match what
// the program filled in. A text the table does not know is shown as it came.
HV.programText = function (text) {
  const table = HV.programTexts[HV.lang];
  if (!table) return text;
  if (table[text] !== undefined) return table[text];
  for (const { key, parts, names } of HV.programTemplates(table)) {
    const values = HV.matchTemplate(parts, text);
    if (values) return HV.fill(table[key], Object.fromEntries(names.map((n, i) => [n, values[i]])));
  }
  return text;
};

// The values of a template's {name} parts in `text`, or null when the text
// is not that template filled in. `parts` are the fixed texts around the
// names (one more than the names). Each name takes at least one character
// and ends at the first place its next fixed text follows: the split a
// regular expression of lazy groups finds, found in time linear in the
// text's length, whatever the text (a wall's long message).
HV.matchTemplate = function (parts, text) {
  const last = parts.length - 1;
  if (!text.startsWith(parts[0]) || !text.endsWith(parts[last])) return null;
  const end = text.length - parts[last].length;
  const values = [];
  let at = parts[0].length;
  for (let i = 1; i < last; i++) {
    const found = text.indexOf(parts[i], at + 1);
    if (found < 0 || found + parts[i].length > end) return null;
    values.push(text.slice(at, found));
    at = found + parts[i].length;
  }
  if (end - at < 1) return null;
  values.push(text.slice(at, end));
  return values;
};

HV.programTemplates = function (table) {
  if (HV.programTemplates.of === table) return HV.programTemplates.list;
  HV.programTemplates.of = table;
  HV.programTemplates.list = Object.keys(table).filter((key) => /\{\w+\}/.test(key)).map((key) => {
    const names = [];
    const parts = [];
    key.split(/(\{\w+\})/).forEach((part, i) => {
      if (i % 2) names.push(part.slice(1, -1)); else parts.push(part);
    });
    return { key, parts, names, fixed: parts.join('').length };
  });
  // The template that fixes most of the text wins ("Keyframes at least {s}"
  // over "Keyframes {s}").
  HV.programTemplates.list.sort((a, b) => b.fixed - a.fixed);
  return HV.programTemplates.list;
};

// A text that names a count, in the plural form the language needs:
// `key`.one, `key`.few, ... falling back to `key`.other.
HV.plural = function (key, count, vars) {
  let form = 'other';
  try { form = new Intl.PluralRules(HV.lang).select(count); } catch (e) { /* unknown tag: "other" */ }
  const own = HV.pageTexts[HV.lang] || {};
  const name = own[key + '.' + form] !== undefined || HV.pageTexts.en[key + '.' + form] !== undefined ? key + '.' + form : key + '.other';
  return HV.t(name, Object.assign({ count }, vars || {}));
};

HV.applyPageTexts = function (root) {
  (root || document).querySelectorAll('[data-t]').forEach((el) => { el.textContent = HV.t(el.dataset.t); });
  document.documentElement.lang = HV.lang;
  document.documentElement.dir = (HV.rightToLeft || []).includes(HV.lang.split('-')[0].toLowerCase()) ? 'rtl' : 'ltr';
};
