// Settings: recovery of missing sources, developer mode, this source's name,
// the signalling endpoint, sound inputs and what this machine can capture.
'use strict';

HV.enterSettings = function () {
  HV.send('getSettings');
  HV.send('listAudioInputDevices');
};

HV.renderSettings = function () { HV.redraw('view-settings', HV.drawSettings); };

HV.drawSettings = function (view) {
  const before = document.getElementById('signal-card');
  if (before) HV.settingsAdvancedOpen = before.open;  // the redraw keeps it open or closed
  HV.clear(view);
  const s = HV.events.settings || { autoRecoverMissing: false, autoRecoveryMatchMode: 'strict', developerMode: false };
  const state = HV.events.state || {};
  view.append(HV.h('div.view-head', {}, HV.h('h1', { text: HV.t('settings.title') })));
  // A change that could not be saved: the switches below show what is in use.
  if (s.saveProblem) view.append(HV.h('div.banner.error', { id: 'settings-save-problem', role: 'alert' }, HV.h('span', {}, HV.uiNodes(s.saveProblem))));

  view.append(HV.h('div.card', { id: 'recovery-card' },
    HV.h('h2', { text: HV.t('settings.recovery') }),
    HV.checkbox(HV.t('settings.autoRecover'), !!s.autoRecoverMissing,
      (e) => HV.send('setSettings', { autoRecoverMissing: e.target.checked }), 'set-auto-recover'),
    HV.field(HV.t('settings.matchMode'), HV.select([{ value: 'strict', label: HV.t('settings.strict') }, { value: 'loose', label: HV.t('settings.loose') }],
      s.autoRecoveryMatchMode, (e) => HV.send('setSettings', { autoRecoveryMatchMode: e.target.value }), 'set-match-mode'),
      HV.t('settings.matchHint'))));

  const client = state.client || {};
  const label = HV.h('input', { id: 'set-label', type: 'text', maxlength: '64', value: client.label || '' });
  view.append(HV.h('div.card', { id: 'identity-card' },
    HV.h('h2', { text: HV.t('settings.identity') }),
    HV.h('form.inline-form', { id: 'label-form', onsubmit: (e) => {
      e.preventDefault();
      const typed = document.getElementById('set-label').value.trim();
      if (typed) HV.send('setLabel', { label: typed });
    } },
      HV.field(HV.t('settings.label'), label), HV.h('button.btn', { type: 'submit', text: HV.t('common.save') }))));

  // System sound is always there to capture; the list below it is the microphones.
  const inputs = (HV.events.audioInputDevices && HV.events.audioInputDevices.items) || [];
  view.append(HV.h('div.card', { id: 'audio-devices-card' },
    HV.h('h2', { text: HV.t('settings.audioDevices') }),
    HV.h('ul.plain', {}, HV.h('li', { id: 'system-sound', text: HV.t('settings.systemSound') }),
      inputs.map((x) => HV.h('li', {}, HV.isolate(HV.ui(x.name)), x.default ? ' (' + HV.t('settings.default') + ')' : ''))),
    inputs.length ? null : HV.h('p.muted.small', { id: 'no-microphones', text: HV.t('settings.noMicrophones') })));

  view.append(HV.h('div.card', { id: 'developer-card' },
    HV.h('h2', { text: HV.t('settings.developerTitle') }),
    HV.checkbox(HV.t('settings.developer'), !!s.developerMode,
      (e) => HV.send('setSettings', { developerMode: e.target.checked }), 'set-developer'),
    HV.h('div.hint', { text: HV.t('settings.developerHint') })));

  // The wall tells the program where to stream; this overrides it, for support.
  const signal = state.signal || {};
  const sigHost = HV.h('input', { id: 'signal-host', type: 'text', spellcheck: 'false', value: signal.host || '' });
  const sigPort = HV.h('input', { id: 'signal-port', type: 'number', min: '1', max: '65535', value: String(signal.port || '') });
  const advanced = HV.h('details.card', { id: 'signal-card', open: !!HV.settingsAdvancedOpen },
    HV.h('summary', {}, HV.h('h2', { text: HV.t('settings.advanced') })),
    HV.h('p.muted.small', { text: HV.t('settings.signalHint') }),
    HV.h('form.inline-form', { id: 'signal-form', onsubmit: (e) => {
      e.preventDefault();
      const port = document.getElementById('signal-port').value;
      const keys = { host: document.getElementById('signal-host').value.trim() };
      if (port !== '') keys.port = Number(port);
      HV.send('setSignal', keys);
    } }, HV.field(HV.t('settings.signalHost'), sigHost), HV.field(HV.t('settings.signalPort'), sigPort),
    HV.h('button.btn', { type: 'submit', text: HV.t('common.apply') })));
  view.append(advanced);

  const caps = state.capabilities || {};
  const app = state.app || {};
  const os = HV.plainOs(caps.os || '');
  const facts = [[HV.t('settings.clientId'), client.id], [HV.t('settings.build'), app.build],
    [HV.t('settings.displayBackend'), caps.displayBackendName || caps.displayBackend], [HV.t('settings.osRaw'), caps.os]].filter(([, v]) => v);
  view.append(HV.h('div.card', { id: 'about-card' },
    HV.h('h2', { text: HV.t('settings.about') }),
    HV.h('p', {}, HV.tb('settings.version', { version: app.version || '' })),
    HV.h('p.small', { text: HV.t('settings.displayCapture') + ': ' + HV.t(caps.displayCapture ? 'settings.available' : 'settings.unavailable') }),
    HV.h('p.small', { text: HV.t('settings.windowCapture') + ': ' + HV.t(caps.windowCapture ? 'settings.available' : 'settings.unavailable') +
      (caps.windowReason ? ' - ' + HV.ui(caps.windowReason) : '') }),
    os ? HV.h('p.small.muted', {}, HV.tb('settings.os', { os })) : null,
    facts.length ? HV.h('details.about-details', {}, HV.h('summary', { text: HV.t('row.more') }),
      HV.h('dl.facts.small', {}, facts.map(([k, v]) => [HV.h('dt', { text: k }), HV.h('dd', { dir: 'auto', text: v })]))) : null));
};

// "Debian GNU/Linux version 12 (build 6.1.0-18-amd64)": the number in
// brackets is the kernel's release, not a build of the system.
HV.plainOs = function (text) {
  const m = /^(.*?)(?: version ([^(]+?))?(?: \(build ([^)]+)\))?$/.exec(text);
  if (!m || !(m[2] || m[3])) return text;
  const system = m[1] + (m[2] ? ' ' + m[2] : '');
  return m[3] ? HV.t('settings.osKernel', { system, kernel: m[3] }) : system;
};

HV.on('settings', () => {
  HV.applyDeveloperMode();
  if (HV.currentView === 'settings') HV.renderSettings();
  if (HV.currentView === 'files') HV.renderFiles();
});
HV.on('audioInputDevices', () => { if (HV.currentView === 'settings') HV.renderSettings(); });
