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
    'status.signedOut': 'Not signed in', 'status.restoring': 'Restoring sources…',
    'common.cancel': 'Cancel', 'common.save': 'Save', 'common.close': 'Close', 'common.apply': 'Apply',
    'common.auto': 'Automatic', 'common.none': 'None', 'common.refresh': 'Refresh',

    'signin.title': 'Connect to a wall', 'signin.hostLabel': 'Wall address',
    'signin.hostHint': 'host or host:port', 'signin.connect': 'Connect',
    'signin.discover': 'Find walls on this network', 'signin.searching': 'Searching…',
    'signin.throttled': 'A search ran moments ago - try again in a few seconds.',
    'signin.found': '{count} wall(s) found', 'signin.noneFound': 'No wall answered.',
    'signin.use': 'Use this wall', 'signin.trusted': 'Verified', 'signin.unverified': 'Identity changed',
    'signin.unsigned': 'Unsigned', 'signin.new': 'Not paired yet', 'signin.conflict': 'Duplicate id',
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
    'state.live': 'Live', 'state.connecting': 'Connecting', 'state.waiting': 'Waiting', 'state.searching': 'Searching',
    'state.missing': 'Missing', 'state.inactive': 'Removed on wall', 'state.private': 'Private',
    'state.offline': 'Wall offline', 'state.noslot': 'No free slot', 'state.error': 'Start failed',
    'state.reduced': 'Reduced', 'state.parked': 'Parked until you sign in',
    'signin.confirmSignOut': 'Sign out and stop {count} live source(s)?',
    'kind.display': 'Display', 'kind.window': 'Window', 'kind.device': 'Camera', 'kind.synthetic': 'Test pattern',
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
    'row.content': 'Content: {state}', 'row.file': 'File {kbps} kbit/s, link {link} kbit/s',
    'row.linkFallback': 'Encoding live: the link is too slow for the file', 'row.linkFps': 'Link limits to {fps} fps',
    'row.labelField': 'Name',

    'add.title': 'Add a source', 'add.replaceTitle': 'Replace "{label}"',
    'add.displays': 'Displays', 'add.windows': 'Windows', 'add.devices': 'Cameras',
    'add.share': 'Share', 'add.shareArea': 'Share an area…', 'add.replace': 'Replace', 'add.replaceArea': 'Replace with an area…',
    'add.cancelReplace': 'Cancel replace',
    'add.primary': 'Primary', 'add.none.displays': 'No displays found.', 'add.none.windows': 'No windows to share.',
    'add.none.devices': 'No cameras found.', 'add.loadingThumbs': 'Loading pictures…',
    'add.options': 'Stream options', 'add.codec': 'Codec', 'add.encoder': 'Encoder', 'add.fps': 'Frame rate',
    'add.maxKbps': 'Max bitrate (kbit/s)', 'add.maxFps': 'Max frame rate', 'add.label': 'Name on the wall',
    'add.labelHint': 'Leave empty to use the title', 'add.audio': 'Include audio', 'add.cursor': 'Show the pointer',
    'add.mode': 'Mode', 'add.audioSource': 'Sound from', 'add.noAudioSource': 'No sound',
    'add.swDecode': 'The wall decodes this codec in software only.', 'add.decodeUnknown': 'The wall has not said which codecs it decodes.',
    'add.signInFirst': 'Sign in to a wall to share with it.', 'add.displayUnavailable': 'Display capture is not available on this machine.', 'add.windowUnavailable': 'Window capture is not available',
    'add.select': 'Select one to share', 'add.drawArea': 'Draw the area to share on the screen; Esc cancels.', 'add.selected': 'Selected: {name}',

    'files.title': 'Video files', 'files.pick': 'Choose a file…', 'files.path': 'File path', 'files.probe': 'Check',
    'files.canceled': 'No file chosen.', 'files.stream': 'Stream', 'files.copies': 'Copies',
    'files.transcode': 'Re-encode for the wall', 'files.cancelTranscode': 'Cancel re-encode',
    'files.progress': 'Re-encoding… {percent}%', 'files.done': 'Re-encoded to {path}', 'files.canceledTranscode': 'Re-encode canceled.',
    'files.failed': 'Re-encode failed: {error}', 'files.passthrough': 'Can be sent as is',
    'files.notPassthrough': 'Will be encoded live', 'files.issues': 'Why not as is', 'files.warnings': 'Notes',
    'files.reencoded': 'Earlier re-encodes', 'files.useThis': 'Use this copy',
    'files.video': 'Video', 'files.audioTrack': 'Audio', 'files.noAudio': 'no audio', 'files.duration': 'Duration',
    'files.size': 'Size', 'files.container': 'Container', 'files.patterns': 'Test patterns', 'files.count': 'Count',
    'files.width': 'Width', 'files.height': 'Height', 'files.patternAudio': 'Sound', 'files.patternAudioNone': 'None',
    'files.patternAudioCount': 'Spoken count', 'files.patternAudioLofi': 'Music', 'files.startPatterns': 'Start patterns',
    'files.devOnly': 'These tools need developer mode (Settings).',

    'settings.title': 'Settings', 'settings.recovery': 'Missing sources',
    'settings.autoRecover': 'Bring missing sources back automatically',
    'settings.matchMode': 'Match windows and devices', 'settings.strict': 'Strict', 'settings.loose': 'Loose', 'settings.developer': 'Developer mode',
    'settings.developerHint': 'Video files, test patterns and re-encoding',
    'settings.identity': 'This source', 'settings.label': 'Name shown on the wall', 'settings.clientId': 'Client id',
    'settings.signal': 'Signalling', 'settings.signalHost': 'Signalling host', 'settings.signalPort': 'Port',
    'settings.about': 'About', 'settings.version': 'Version {version} (build {build})',
    'settings.capture': 'Capture', 'settings.displayCapture': 'Display capture: {backend}',
    'settings.windowCapture': 'Window capture', 'settings.available': 'available', 'settings.unavailable': 'unavailable',
    'settings.os': 'System: {os}', 'settings.audioDevices': 'Sound inputs', 'settings.noAudioDevices': 'No sound inputs found.',
    'settings.default': 'default',

    'activity.title': 'Activity', 'activity.clear': 'Clear', 'activity.all': 'All', 'activity.warnings': 'Warnings and errors',
    'activity.empty': 'Nothing yet.',
    'load.cpu': 'CPU {cpu}%', 'load.gpu': 'GPU {gpu}%', 'load.sources': 'Reduced: {names}',
    'level.info': 'Info', 'level.warn': 'Warning', 'level.error': 'Error'
  },
  de: {
    'nav.sources': 'Quellen', 'nav.add': 'Quelle hinzufügen', 'nav.settings': 'Einstellungen',
    'nav.activity': 'Aktivität', 'signin.signIn': 'Anmelden', 'signin.signOut': 'Abmelden',
    'sources.empty': 'Noch wird nichts geteilt.', 'row.stop': 'Beenden', 'common.cancel': 'Abbrechen',
    'state.live': 'Live'
  }
};

// Translations of the program's own English templates, per language.
HV.programTexts = {
  de: {
    'Login failed ({status})': 'Anmeldung fehlgeschlagen ({status})',
    'Could not reach {host}': '{host} ist nicht erreichbar'
  }
};

HV.lang = (function () {
  const tag = new URLSearchParams(location.search).get('lang') || 'en';
  return /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(tag) ? tag : 'en';
})();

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

// A program text as it arrived: {"key","vars"}, null, or a plain string.
HV.ui = function (text) {
  if (text === null || text === undefined) return '';
  if (typeof text === 'string') return text;
  const table = HV.programTexts[HV.lang] || {};
  const key = String(text.key || '');
  return HV.fill(table[key] !== undefined ? table[key] : key, text.vars || {});
};

HV.applyPageTexts = function (root) {
  (root || document).querySelectorAll('[data-t]').forEach((el) => { el.textContent = HV.t(el.dataset.t); });
  document.documentElement.lang = HV.lang;
  document.documentElement.dir = /^(ar|he)(-|$)/.test(HV.lang) ? 'rtl' : 'ltr';
};
