// Developer tools: video files (choose, check against the wall, stream as
// copies, re-encode with progress and cancel) and test patterns.
'use strict';

HV.files = { path: '', count: 1, transcodeCodec: 'h264', pattern: { count: 4, width: 1920, height: 1080, fps: 30, audio: '' } };

HV.developerMode = function () { return !!(HV.events.settings && HV.events.settings.developerMode); };

// The file's figures: each number stays with its unit on one line, and each
// piece is a run of its own, so a right-to-left page keeps them in order.
HV.fileFacts = function (info) {
  const v = info.video || {};
  const a = info.audio;
  const size = (w, h) => HV.h('bdi', { dir: 'ltr', text: w + '×' + h });
  // Which track plays, where the file has more than one of its kind.
  const track = (t) => (t && t.tracks > 1 ? [HV.tb('files.track', { track: t.track, tracks: t.tracks })] : []);
  // A file without a length has no overall rate either.
  const known = Number(info.durationMs) > 0;
  return [
    [HV.t('files.container'), [HV.isolate(info.container || HV.t('files.unknown'))]],
    [HV.t('files.duration'), [known ? HV.h('bdi', { dir: 'ltr', text: HV.formatDuration(info.durationMs) }) : HV.t('files.unknown')]],
    [HV.t('files.size'), [HV.isolate(HV.formatBytes(info.fileSizeBytes))].concat(known ? [HV.tb('row.rate', { kbps: info.overallKbps })] : [])],
    [HV.t('files.video'), [HV.isolate([v.codec, v.profile, v.level].filter(Boolean).join(' ')), size(v.width, v.height),
      HV.tb('add.fpsItem', { fps: Math.round((v.fps || 0) * 100) / 100 }), HV.tb('row.rate', { kbps: v.kbps })].concat(track(v))],
    [HV.t('files.audioTrack'), a ? [HV.isolate(a.codec), HV.tb('files.sampleRate', { hz: a.sampleRate }),
      HV.tb('files.channels', { count: a.channels }), HV.tb('row.rate', { kbps: a.kbps })].concat(track(a)) : [HV.t('files.noAudio')]]
  ];
};

HV.fileInfoCard = function (info, title) {
  const rows = HV.fileFacts(info);
  const card = HV.h('div.file-info', { dataset: { path: info.path || '' } },
    info.poster ? HV.h('img.poster', { alt: '', src: 'data:image/jpeg;base64,' + info.poster }) : null,
    HV.h('div', {},
      HV.h('h3', { text: title || info.fileName || info.path }),
      info.ok ? HV.h('span.badge.' + (info.passthrough ? 'ok' : 'warn'), { dataset: { verdict: info.passthrough ? 'passthrough' : 'live' },
        text: HV.t(info.passthrough ? 'files.passthrough' : 'files.notPassthrough') }) : null,
      !info.ok ? HV.h('p.error-text', { text: HV.ui(info.error) }) : null,
      info.ok ? HV.h('dl.facts', {}, rows.map(([k, pieces]) => [HV.h('dt', { text: k }), HV.h('dd', {}, HV.joined(pieces))])) : null,
      (info.issues || []).length ? HV.h('div', {}, HV.h('h4', { text: HV.t('files.issues') }), HV.h('ul.issues', {}, info.issues.map((x) => HV.h('li', { text: HV.ui(x) })))) : null,
      (info.warnings || []).length ? HV.h('div', {}, HV.h('h4', { text: HV.t('files.warnings') }), HV.h('ul.warnings', {}, info.warnings.map((x) => HV.h('li', { text: HV.ui(x) })))) : null));
  return card;
};

HV.renderFiles = function () { HV.redraw('view-files', HV.drawFiles); };

HV.drawFiles = function (view) {
  HV.clear(view);
  const f = HV.files;
  view.append(HV.h('div.view-head', {}, HV.h('h1', { text: HV.t('files.title') })));
  if (!HV.developerMode()) { view.append(HV.h('p.muted', { text: HV.t('files.devOnly') })); return; }

  const path = HV.h('input', { id: 'file-path', type: 'text', spellcheck: 'false', value: f.path, oninput: (e) => { f.path = e.target.value; } });
  const card = HV.h('div.card', { id: 'file-card' },
    HV.h('div.row-actions', {}, HV.h('button.btn.primary', { id: 'pick-file', text: HV.t('files.pick'), onclick: HV.pickFile })),
    HV.h('form.inline-form', { id: 'probe-form', onsubmit: (e) => { e.preventDefault(); if (f.path.trim()) HV.send('probeVideoFile', { path: f.path.trim() }); } },
      HV.field(HV.t('files.path'), path), HV.h('button.btn', { type: 'submit', text: HV.t('files.probe') })));

  const infoEvent = HV.events.videoFileInfo;
  if (infoEvent && infoEvent.canceled) card.append(HV.h('p.muted', { id: 'pick-canceled', text: HV.t('files.canceled') }));
  if (infoEvent && infoEvent.info) {
    const info = infoEvent.info;
    card.append(HV.fileInfoCard(info));
    for (const copy of infoEvent.reencoded || []) {
      card.append(HV.h('h4', { text: HV.t('files.reencoded') }), HV.fileInfoCard(copy),
        HV.h('button.btn.small', { dataset: { act: 'use-copy' }, text: HV.t('files.useThis'), onclick: () => HV.useFile(copy.path) }));
    }
    if (info.ok) {
      const count = HV.h('input', { id: 'file-count', type: 'number', min: '1', max: '16', value: String(f.count), oninput: (e) => { f.count = e.target.value; } });
      const codec = HV.select([{ value: 'h264', label: 'H.264' }, { value: 'av1', label: 'AV1' }], f.transcodeCodec,
        (e) => { f.transcodeCodec = e.target.value; }, 'transcode-codec');
      card.append(HV.h('div', {}, HV.h('div.inline-form', {},
        HV.field(HV.t('files.copies'), count),
        HV.h('button.btn.primary', { id: 'stream-file', text: HV.t('files.stream'), onclick: () => {
          HV.send('startSynthetic', { source: 'file', path: info.path, count: Math.max(1, Math.min(16, Number(f.count) || 1)), codec: HV.chosenCodec() });
          HV.show('sources');
        } })),
      info.passthrough ? null : HV.h('div.inline-form', {},
        HV.field(HV.t('add.codec'), codec),
        HV.h('button.btn', { id: 'transcode', text: HV.t('files.transcode'), disabled: HV.transcodeRunning(),
          onclick: () => HV.send('transcodeVideoFile', { path: info.path, codec: f.transcodeCodec }) }))));
    }
  }
  const box = HV.transcodeBox();
  if (box) card.append(box);
  view.append(card);
  HV.renderPatterns(view);
};

// The program's file dialog speaks the page's language.
HV.pickFile = function () {
  HV.send('pickVideoFile', { title: HV.t('files.chooseTitle'), videoFiles: HV.t('files.title'), allFiles: HV.t('files.allFiles') });
};

// Another file takes the card: checked again, so streaming it sends that file.
HV.useFile = function (path) {
  HV.files.path = path;
  HV.send('probeVideoFile', { path });
  HV.renderFiles();
};

// The program runs one re-encode at a time.
HV.transcodeRunning = function () { return !!HV.events.videoTranscode && HV.events.videoTranscode.state === 'running'; };

// The re-encode's progress or outcome; replaced on its own as events come.
HV.transcodeBox = function () {
  const f = HV.files;
  const t = HV.events.videoTranscode;
  if (!t) return null;
  const box = HV.h('div.transcode', { id: 'transcode-state', dataset: { state: t.state } });
  if (t.state === 'running') {
    const pct = Math.max(0, Math.min(100, Math.round((Number(t.progress) || 0) * 100)));
    box.append(HV.h('div.progress-label', { text: HV.t('files.progress', { percent: pct }) }),
      HV.h('progress', { max: '100', value: String(pct) }),
      HV.h('button.btn.small', { id: 'cancel-transcode', text: HV.t('files.cancelTranscode'), onclick: () => HV.send('cancelTranscode') }));
  } else if (t.state === 'done') {
    box.append(HV.h('p', { text: HV.t('files.done', { path: t.output }) }));
    if (t.info) box.append(HV.fileInfoCard(t.info));
    const actions = HV.h('div.row-actions', {});
    // The new file is offered for streaming at once; it goes as is when the wall takes it.
    if (t.info && t.info.ok) {
      actions.append(HV.h('button.btn.small.primary', { id: 'stream-output', text: HV.t('files.stream'), onclick: () => {
        HV.send('startSynthetic', { source: 'file', path: t.output, count: 1, codec: HV.chosenCodec() });
        HV.show('sources');
      } }));
    }
    actions.append(HV.h('button.btn.small', { dataset: { act: 'use-output' }, text: HV.t('files.useThis'),
      onclick: () => HV.useFile(t.output) }));
    box.append(actions);
  } else if (t.state === 'canceled') {
    box.append(HV.h('p.muted', { text: HV.t('files.canceledTranscode') }));
  } else {
    box.append(HV.h('p.error-text', { text: HV.t('files.failed', { error: HV.ui(t.error || '') }) }));
  }
  if ((t.notes || []).length) box.append(HV.h('ul.notes', {}, t.notes.map((n) => HV.h('li', { text: HV.ui(n) }))));
  return box;
};

HV.renderPatterns = function (view) {
  const p = HV.files.pattern;
  const num = (id, key, min, max) => HV.h('input', { id, type: 'number', min, max, value: String(p[key]), oninput: (e) => { p[key] = Number(e.target.value); } });
  view.append(HV.h('div.card', { id: 'pattern-card' },
    HV.h('h2', { text: HV.t('files.patterns') }),
    HV.h('div.grid2', {},
      HV.field(HV.t('files.count'), num('pattern-count', 'count', '1', '16')),
      HV.field(HV.t('add.fps'), HV.select([30, 60].map((v) => ({ value: String(v), label: HV.t('add.fpsItem', { fps: v }) })), String(p.fps), (e) => { p.fps = Number(e.target.value); }, 'pattern-fps')),
      HV.field(HV.t('files.width'), num('pattern-width', 'width', '16', '16384')),
      HV.field(HV.t('files.height'), num('pattern-height', 'height', '16', '16384')),
      HV.field(HV.t('files.patternAudio'), HV.select([{ value: '', label: HV.t('files.patternAudioNone') }, { value: 'count', label: HV.t('files.patternAudioCount') },
        { value: 'lofi', label: HV.t('files.patternAudioLofi') }], p.audio, (e) => { p.audio = e.target.value; }, 'pattern-audio'))),
    HV.h('div.row-actions', {}, HV.h('button.btn.primary', { id: 'start-patterns', text: HV.t('files.startPatterns'), onclick: () => {
      HV.send('startSynthetic', { count: p.count, width: p.width, height: p.height, fps: p.fps, codec: HV.chosenCodec(), audio: p.audio });
      HV.show('sources');
    } }))));
};

HV.on('videoFileInfo', (e) => {
  if (e.info && e.info.path) HV.files.path = e.info.path;
  if (HV.currentView === 'files') HV.renderFiles();
});
HV.on('videoTranscode', () => {
  const old = document.getElementById('transcode-state');
  if (HV.currentView !== 'files') return;
  const start = document.getElementById('transcode');
  if (start) start.disabled = HV.transcodeRunning();
  if (old) old.replaceWith(HV.transcodeBox()); else HV.renderFiles();
});
