// The sources list: one row per source with its live picture, state, figures
// and actions (privacy, show window, edit area, replace, limits, sound,
// rename, reconnect, stop). Rows are kept per stream id and updated in place,
// so a state event every second leaves focus and open panels alone.
'use strict';

HV.rows = {};            // stream id -> {el, parts, open: {audio, limits}}
HV.wallGroups = {};      // address of a wall left behind -> its heading in the list
HV.stopAllArmed = false;

HV.sources = function () { return (HV.events.state && HV.events.state.sources) || []; };
HV.sourceLabel = function (id) {
  const s = HV.sources().find((x) => x.streamId === id);
  return s ? s.label || s.streamId : id;
};

// [state key, css class] of a source as the user should read it.
HV.sourceState = function (s) {
  if (!s.missing) {
    if (s.private) return ['private', 'warn'];
    return s.connected ? ['live', 'ok'] : ['connecting', 'busy'];
  }
  if (s.reason === 'parked') return ['parked', 'off'];
  if (s.inactive) return ['inactive', 'off'];
  if (s.reason === 'offline' || s.reason === 'noslot' || s.reason === 'error') return [s.reason, 'bad'];
  if (s.pending) return ['waiting', 'busy'];
  if (s.searching) return ['searching', 'busy'];
  return ['missing', 'bad'];
};

// A rate counted over one second swings a frame or two around the rate the
// source runs at (32 for 30); the user chose that rate, so it is what is shown.
HV.commonRates = [15, 24, 25, 30, 50, 60, 120];
HV.steadyFps = function (measured, limit) {
  let fps = Number(measured) || 0;
  if (limit > 0 && fps > limit) return limit;
  const near = HV.commonRates.find((r) => Math.abs(fps - r) <= Math.max(1, r * 0.07));
  if (near) fps = near;
  return limit > 0 ? Math.min(fps, limit) : fps;
};

// Pieces of a line between separators. Without a separator given, each
// piece stays whole on one line with the dot after it, and a line wraps only
// between pieces.
HV.joined = function (pieces, separator) {
  if (separator) return pieces.flatMap((piece, i) => (i ? [separator, piece] : [piece]));
  return pieces.flatMap((piece, i) => (i < pieces.length - 1 ? [HV.h('span.piece', {}, piece, '\u00a0·'), '  '] : [HV.h('span.piece', {}, piece)]));
};

// What a source shows: its kind, and for a video file also the file's name.
HV.kindText = function (s) {
  const kind = HV.t('kind.' + s.kind);
  const path = s.kind === 'file' && String(s.sourceKey || '').startsWith('file:') ? s.sourceKey.slice(5) : '';
  return path ? [kind + ': ', HV.isolate(path.slice(path.lastIndexOf('/') + 1))] : [kind];
};

// The codec and the encoder that makes it; a source that encodes nothing
// (parked, or a file sent as it is) names its codec only.
HV.codecText = function (s, live) {
  const codec = String(s.codec).toUpperCase();
  // The software encoder's name already says what it is.
  const kindNote = s.encoderKey !== 'software' ? ' (' + HV.t(s.encoderHardware ? 'row.hw' : 'row.sw') + ')' : '';
  const encoder = live ? (s.encoderName ? HV.ui(s.encoderName) + kindNote : '')
    : (s.encoder && s.encoder !== 'auto' ? HV.ui(s.encoder) : '');
  return encoder ? HV.tb('row.encoder', { codec, encoder }) : HV.isolate(codec);
};

// A file's own rate, and the link's only where one was measured.
HV.fileRates = function (s) {
  return s.linkKbps ? HV.tb('row.file', { kbps: s.fileKbps, link: s.linkKbps }) : HV.tb('row.fileRate', { kbps: s.fileKbps });
};

HV.renderSourcesFrame = function () {
  const view = document.getElementById('view-sources');
  if (view.dataset.built) return;
  view.dataset.built = '1';
  view.append(
    HV.h('div.view-head', {},
      HV.h('h1', { text: HV.t('sources.title') }),
      HV.h('div.spacer'),
      HV.h('button.btn.danger-ghost', { id: 'stop-all', text: HV.t('sources.stopAll'), onclick: HV.onStopAll }),
      HV.h('button.btn.primary', { id: 'add-source', text: HV.t('sources.add'), onclick: () => { HV.add.replacing = null; HV.show('add'); } })),
    HV.h('div.empty-state', { id: 'sources-empty' },
      HV.h('div.empty-art', { 'aria-hidden': 'true' }),
      HV.h('h2', { text: HV.t('sources.empty') }),
      HV.h('p.muted', { text: HV.t('sources.emptyHint') }),
      HV.h('button.btn.primary', { text: HV.t('sources.add'), onclick: () => HV.show('add') })),
    HV.h('ul.sources', { id: 'source-list' }));
};

// Stop all asks once more. The question stays until it is answered: a
// second click stops everything; a click elsewhere, Esc or another view
// takes it back. It never lapses while the user is reading it.
HV.disarmStopAll = function () {
  if (!HV.stopAllArmed) return;
  HV.stopAllArmed = false;
  const btn = document.getElementById('stop-all');
  btn.textContent = HV.t('sources.stopAll');
  btn.classList.remove('armed');
};
HV.onStopAll = function () {
  const btn = document.getElementById('stop-all');
  if (!HV.stopAllArmed) {
    HV.stopAllArmed = true;
    btn.textContent = HV.t('sources.confirmStopAll');
    btn.classList.add('armed');
    return;
  }
  HV.disarmStopAll();
  HV.send('stopAllSources');
};
document.addEventListener('click', (e) => { if (!e.target.closest || !e.target.closest('#stop-all')) HV.disarmStopAll(); }, true);
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') HV.disarmStopAll(); });

// The address of the wall a source stays with when that is not the wall in
// use (a wall left behind for another), else ''; both as the same "state"
// event has them.
HV.otherWallOf = function (s) {
  const inUse = (HV.events.state && HV.events.state.wall) || {};
  if (!s.wall || !s.wall.host || (s.wall.host === inUse.host && s.wall.port === inUse.port)) return '';
  return HV.formatHostPort(s.wall.host, s.wall.port);
};

HV.renderSources = function () {
  HV.renderSourcesFrame();
  const sources = HV.sources();
  HV.setText(document.getElementById('nav-source-count'), sources.length ? String(sources.length) : '');
  document.getElementById('sources-empty').hidden = sources.length > 0;
  document.getElementById('stop-all').hidden = !sources.some((s) => s.reason !== 'parked');
  // The wall in use's sources first, then each wall left behind under its
  // own heading with the sources parked on it.
  const groups = new Map([['', []]]);
  for (const s of sources) {
    const wall = HV.otherWallOf(s);
    if (!groups.has(wall)) groups.set(wall, []);
    groups.get(wall).push(s);
  }
  const items = [];
  const seen = new Set();
  for (const [wall, members] of groups) {
    if (wall) {
      const heading = HV.wallGroups[wall] || (HV.wallGroups[wall] = HV.h('li.wall-group', { dataset: { wall } }, HV.h('h2')));
      HV.setNodes(heading.firstChild, HV.tb('sources.otherWall', { wall: HV.wallTitle({ host: members[0].wall.host, controlPort: members[0].wall.port }) }));
      items.push(heading);
    }
    for (const s of members) {
      seen.add(s.streamId);
      let row = HV.rows[s.streamId];
      if (!row) row = HV.rows[s.streamId] = HV.buildRow(s.streamId);
      items.push(row.el);
      HV.updateRow(row, s);
    }
  }
  const list = document.getElementById('source-list');
  items.forEach((el, i) => { if (list.children[i] !== el) list.insertBefore(el, list.children[i] || null); });
  while (list.children.length > items.length) list.lastElementChild.remove();
  for (const id of Object.keys(HV.rows)) if (!seen.has(id)) delete HV.rows[id];
  for (const wall of Object.keys(HV.wallGroups)) if (!groups.has(wall)) delete HV.wallGroups[wall];
};

HV.buildRow = function (id) {
  const p = {};
  const row = { id, parts: p, open: { audio: false, limits: false }, source: null };
  p.img = HV.h('img.preview', { alt: '' });
  p.noPicture = HV.h('span.no-picture');
  p.name = HV.h('button.name-btn', { dir: 'auto', onclick: () => HV.beginRename(row) });
  p.kind = HV.h('span.muted.small');
  p.badges = HV.h('span.badges');
  p.stats = HV.h('div.stats.small');
  p.notes = HV.h('div.notes.small');
  // Identifiers are for support and the log, out of the way of the figures.
  p.details = HV.h('dl.facts.small');
  p.detailsBox = HV.h('details.row-details', {}, HV.h('summary', { text: HV.t('row.more') }), p.details);
  p.privacy = HV.h('input', { type: 'checkbox', onchange: (e) => HV.send('setPrivate', { streamId: id, private: e.target.checked }) });
  p.privacyWrap = HV.h('label.switch.small', { title: HV.t('row.private') }, p.privacy, HV.h('span.track'), HV.h('span', { text: HV.t('row.private') }));
  const act = (cls, key, handler) => HV.h('button.btn.small.' + cls, { text: HV.t(key), dataset: { act: cls }, onclick: handler });
  p.focus = act('focus', 'row.focus', () => HV.send('focusSource', { streamId: id }));
  p.region = act('region', 'row.region', () => HV.send('updateRegion', { streamId: id }));
  p.reconnect = act('reconnect', 'row.reconnect', () => HV.send('reconnectSource', { streamId: id }));
  p.replace = act('replace', 'row.replace', () => HV.startReplace(row.source));
  p.limits = act('limits', 'row.quality', () => { row.open.limits = !row.open.limits; HV.updateRow(row, row.source); });
  p.audio = act('audio', 'row.audio', () => {
    row.open.audio = !row.open.audio;
    if (row.open.audio) HV.send('listMicrophones');
    HV.updateRow(row, row.source);
  });
  p.stop = act('stop', 'row.stop', () => HV.send('stopSource', { streamId: id }));
  p.stop.classList.add('danger-ghost');
  p.limitsPanel = HV.h('div.panel.limits-panel');
  p.audioPanel = HV.h('div.panel.audio-panel');
  row.el = HV.h('li.source', { dataset: { streamId: id } },
    HV.h('div.preview-wrap', {}, p.img, p.noPicture),
    HV.h('div.source-body', {},
      HV.h('div.source-head', {}, p.name, p.badges),
      p.kind, p.stats, p.notes, p.detailsBox,
      HV.h('div.row-actions', {}, p.privacyWrap, p.focus, p.region, p.reconnect, p.replace, p.limits, p.audio, p.stop),
      p.limitsPanel, p.audioPanel));
  return row;
};

HV.beginRename = function (row) {
  const s = row.source;
  const input = HV.h('input.rename', { type: 'text', maxlength: '64', value: s.label, 'aria-label': HV.t('row.labelField') });
  let done = false;
  const finish = (save) => {
    if (done) return;
    done = true;
    const label = input.value.trim();
    if (save && label && label !== s.label) HV.send('renameSource', { streamId: s.streamId, label });
    input.replaceWith(row.parts.name);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    if (e.key === 'Escape') { e.preventDefault(); finish(false); }
  });
  input.addEventListener('blur', () => finish(true));
  row.parts.name.replaceWith(input);
  input.focus();
  input.select();
};

HV.updateRow = function (row, s) {
  row.source = s;
  const p = row.parts;
  const live = !s.missing;
  const [state, cls] = HV.sourceState(s);
  HV.setText(p.name, s.label || s.streamId);
  // A long name is cut with an ellipsis: hovering shows it whole.
  const nameTitle = (s.label || s.streamId) + '\n' + HV.t('row.rename');
  if (p.name.title !== nameTitle) p.name.title = nameTitle;
  HV.setPicture(p.img, live ? HV.previews[s.streamId] : null);
  HV.setNodes(p.noPicture, live ? [] : HV.kindText(s));
  row.el.className = 'source state-' + state + (live ? ' live' : ' saved');
  HV.clear(p.badges).append(HV.h('span.badge.' + cls, { dataset: { state }, text: HV.t('state.' + state) }));
  const load = HV.loadNotice.shown ? HV.loadNotice.figures : null;
  if (live && load && load.heavy && (load.sources || []).includes(s.streamId)) p.badges.append(HV.h('span.badge.warn', { text: HV.t('state.reduced') }));
  if (s.area) p.badges.append(HV.h('span.badge', { text: HV.t('row.area') }));
  HV.setNodes(p.kind, HV.kindText(s));
  const facts = [[HV.t('row.streamId'), s.streamId], [HV.t('row.sourceKey'), s.sourceKey],
    [HV.t('row.encoderImpl'), [s.encoderImpl, s.encoderKey].filter(Boolean).join(' · ')]].filter(([, v]) => v);
  const factsSig = JSON.stringify(facts);
  if (p.details.dataset.sig !== factsSig) {
    p.details.dataset.sig = factsSig;
    HV.clear(p.details).append(...facts.map(([k, v]) => [HV.h('dt', { text: k }), HV.h('dd', { dir: 'auto', text: v })]).flat());
  }

  // Each figure is a piece of its own, isolated from its neighbours.
  const stats = [];
  if (live) {
    const captured = HV.steadyFps(s.capturedFps, s.maxFps);
    if (s.width && s.height) stats.push(HV.tb(captured ? 'row.captureFps' : 'row.capture', { w: s.width, h: s.height, fps: captured }));
    if (s.encodeWidth && s.encodeHeight) stats.push(HV.tb('row.encode', { w: s.encodeWidth, h: s.encodeHeight, fps: HV.steadyFps(s.encodeFps, s.maxFps) }));
    if (s.connected) stats.push(HV.tb('row.rate', { kbps: s.sendKbps }));
  }
  if (s.codec) stats.push(HV.codecText(s, live));
  HV.setNodes(p.stats, HV.joined(stats));
  const impl = live && s.encoderName ? HV.t('row.impl', { name: HV.ui(s.encoderName), impl: [s.encoderImpl, s.encoderZeroCopy ? HV.t('row.zeroCopy') : ''].filter(Boolean).join(', ') }) : '';
  if (p.stats.title !== impl) p.stats.title = impl;

  const notes = [];
  if (live && !s.encoderHonored) notes.push(HV.tb('row.notHonored'));
  if (live && s.onCanvas) notes.push(HV.tb('row.onCanvas'));
  if (s.regionHeld) notes.push(HV.tb('row.regionHeld', { rw: s.regionRefW, rh: s.regionRefH, nw: s.regionNowW, nh: s.regionNowH }));
  // Only states that need the user's attention; "live", "private" and a held region show elsewhere.
  if (live && ['minimized', 'notResponding', 'stalled', 'sessionDetached'].includes(s.contentState)) notes.push(HV.tb('content.' + s.contentState));
  if (s.fileKbps) notes.push(HV.fileRates(s));
  if (s.linkFallback) notes.push(HV.tb('row.linkFallback'));
  if (live && s.linkFps) notes.push(HV.tb('row.linkFps', { fps: s.linkFps }));
  HV.setNodes(p.notes, HV.joined(notes));

  p.privacy.checked = !!s.private;
  p.privacyWrap.hidden = !live;
  p.focus.hidden = !(live && s.kind === 'window');
  p.region.hidden = !(live && s.kind === 'display' && s.area);
  // A parked source waits for the next sign-in; nothing is done to it meanwhile.
  const parked = state === 'parked';
  p.reconnect.hidden = !s.inactive || parked;
  p.replace.hidden = s.inactive || parked;
  p.stop.hidden = parked;
  p.limits.hidden = !live;
  p.audio.hidden = !live;
  p.limits.setAttribute('aria-expanded', String(live && row.open.limits));
  p.audio.setAttribute('aria-expanded', String(live && row.open.audio));
  HV.updateLimits(row, s, live && row.open.limits);
  HV.updateAudio(row, s, live && row.open.audio);
};

HV.updateLimits = function (row, s, open) {
  const panel = row.parts.limitsPanel;
  panel.hidden = !open;
  if (!open) { HV.clear(panel); return; }
  if (panel.firstChild) return;  // keep what is being typed
  const kbps = HV.h('input', { type: 'number', min: '0', value: String(s.maxBitrateKbps || 0), dataset: { field: 'maxBitrateKbps' } });
  const fps = HV.h('input', { type: 'number', min: '0', max: '240', value: String(s.maxFps || 0), dataset: { field: 'maxFps' } });
  panel.append(HV.h('form.inline-form', { onsubmit: (e) => {
    e.preventDefault();
    HV.send('setQuality', { streamId: s.streamId, maxBitrateKbps: Number(kbps.value) || 0, maxFps: Number(fps.value) || 0 });
    row.open.limits = false;
    HV.updateRow(row, row.source);
  } }, HV.field(HV.t('row.maxKbps'), kbps, HV.t('row.noLimit')), HV.field(HV.t('row.maxFps'), fps),
  HV.h('button.btn.primary', { type: 'submit', text: HV.t('common.apply') })));
};

HV.updateAudio = function (row, s, open) {
  const panel = row.parts.audioPanel;
  panel.hidden = !open;
  if (!open) { HV.clear(panel); row.audioSig = ''; return; }
  const inputs = s.audioInputs || [];
  const mics = (HV.events.microphones && HV.events.microphones.items) || [];
  const sig = JSON.stringify([inputs.map((x) => [x.id, x.label, x.kind, x.muted]), mics.map((m) => m.id)]);
  // Gains move under the user's hand: only the slider not being dragged follows the program.
  panel.querySelectorAll('input[type=range]').forEach((r) => {
    const input = inputs.find((x) => String(x.id) === r.dataset.inputId);
    if (input && document.activeElement !== r) {
      r.value = String(input.gain);
      r.nextElementSibling.textContent = Math.round(input.gain * 100) + '%';
    }
  });
  if (sig === row.audioSig) return;
  row.audioSig = sig;
  HV.clear(panel);
  const list = HV.h('ul.audio-inputs');
  if (!inputs.length) list.append(HV.h('li.muted', { text: HV.t('row.noAudio') }));
  for (const input of inputs) {
    const percent = HV.h('span.gain-value', { text: Math.round(input.gain * 100) + '%' });
    const gain = HV.h('input', { type: 'range', min: '0', max: '4', step: '0.05', value: String(input.gain),
      'aria-label': HV.t('row.gain', { label: HV.ui(input.label) }), dataset: { inputId: String(input.id) },
      oninput: (e) => { percent.textContent = Math.round(Number(e.target.value) * 100) + '%'; },
      onchange: (e) => HV.send('setAudioGain', { streamId: s.streamId, inputId: input.id, gain: Number(e.target.value) }) });
    list.append(HV.h('li.audio-input' + (input.muted ? '.muted-input' : ''), { dataset: { inputId: String(input.id) } },
      HV.h('span.audio-label', { dir: 'auto', text: HV.ui(input.label) }),
      gain, percent,
      HV.h('button.btn.small', { dataset: { act: 'mute' }, 'aria-pressed': String(!!input.muted), text: HV.t(input.muted ? 'row.unmute' : 'row.mute'),
        onclick: () => HV.send('setAudioMuted', { streamId: s.streamId, inputId: input.id, muted: !input.muted }) }),
      HV.h('button.btn.small.danger-ghost', { dataset: { act: 'remove' }, text: HV.t('row.remove'),
        onclick: () => HV.send('removeAudioInput', { streamId: s.streamId, inputId: input.id }) })));
  }
  const kinds = [{ value: 'system', label: HV.t('row.addSystem') }, { value: 'mic', label: HV.t('row.addMic') }];
  if (s.kind === 'window') kinds.push({ value: 'window', label: HV.t('row.addWindow') });
  const micSel = HV.select(mics.map((m) => ({ value: m.id, label: HV.ui(m.name) + (m.default ? ' (' + HV.t('settings.default') + ')' : '') })),
    (mics.find((m) => m.default) || mics[0] || {}).id, null);
  micSel.classList.add('mic-select');
  micSel.hidden = true;
  const kindSel = HV.select(kinds, 'system', (e) => { micSel.hidden = e.target.value !== 'mic'; });
  kindSel.classList.add('kind-select');
  const add = HV.h('form.inline-form.add-audio', { onsubmit: (e) => {
    e.preventDefault();
    const kind = kindSel.value;
    const mic = mics.find((m) => m.id === micSel.value);
    HV.send('addAudioInput', { streamId: s.streamId, kind, deviceId: kind === 'mic' && mic ? mic.id : '',
      label: kind === 'mic' && mic ? mic.name : '' });
  } }, kindSel, micSel, HV.h('button.btn.small', { type: 'submit', text: HV.t('row.addAudio') }));
  panel.append(list, add);
};

HV.on('state', () => { HV.renderLoadNotice(); HV.renderSources(); HV.renderHeader(); HV.renderBanners(); });
HV.on('microphones', () => { for (const row of Object.values(HV.rows)) if (row.open.audio) HV.updateRow(row, row.source); });
HV.on('load', () => { HV.renderSources(); });
HV.on('streamPreview', (e) => {
  const row = HV.rows[e.streamId];
  if (row && row.source && !row.source.missing) HV.setPicture(row.parts.img, e.data);
});
