// Adding (or replacing) a source: pickers of displays, windows and cameras
// with their pictures, the stream options, and share / share-an-area.
'use strict';

HV.add = { tab: 'displays', selected: { displays: null, windows: null, devices: null }, modeIndex: {}, audioSource: {}, replacing: null };

HV.startReplace = function (source) {
  HV.add.replacing = { streamId: source.streamId, label: source.label };
  HV.add.tab = source.kind === 'window' ? 'windows' : source.kind === 'device' ? 'devices' : 'displays';
  HV.show('add');
};

// Asks for fresh lists and pictures when the view opens.
HV.enterAdd = function () {
  HV.send('listDisplays');
  HV.send('listWindows');
  HV.send('listDevices');
  HV.send('listAudioInputDevices');
  HV.send('refreshThumbnails');
  HV.add.thumbsPending = true;
  if (HV.add.tab === 'devices') HV.setDevicePreviews(true);
};

HV.leaveAdd = function () { HV.setDevicePreviews(false); };

HV.setDevicePreviews = function (on) {
  if (on === !!HV.add.previewsOn) return;
  HV.add.previewsOn = on;
  HV.send(on ? 'startDevicePreviews' : 'stopDevicePreviews');
};

HV.pickerItems = function (tab) {
  const list = (name) => (HV.events[name] && HV.events[name].items) || [];
  if (tab === 'displays') return list('displays').map((d) => ({ key: String(d.index), thumb: 'display:' + d.index,
    name: d.name || (HV.t('kind.display') + ' ' + d.index), detail: [d.width + '×' + d.height], badge: d.primary ? HV.t('add.primary') : '', item: d }));
  if (tab === 'windows') return list('windows').map((w) => ({ key: w.id, thumb: w.id, name: w.title || w.processName,
    detail: [w.processName, w.width + '×' + w.height].filter(Boolean), icon: w.icon, item: w }));
  return list('devices').map((d) => {
    const m = (d.modes || [])[HV.deviceModeIndex(d)];
    return { key: d.id, thumb: d.id, name: d.name, detail: m ? [m.label || (m.width + '×' + m.height)] : [], item: d };
  });
};

// With a single item there is nothing to choose: it is the one selected.
HV.selectedItem = function () {
  const items = HV.pickerItems(HV.add.tab);
  const key = HV.add.selected[HV.add.tab];
  return items.find((x) => x.key === key) || (items.length === 1 ? items[0] : null);
};

// The start command for the selected item; `area` asks for a region first.
HV.startSelected = function (area) {
  const sel = HV.selectedItem();
  if (!sel) return;
  const tab = HV.add.tab;
  const kind = tab === 'displays' ? 'display' : tab === 'windows' ? 'window' : 'device';
  const keys = HV.commonStartKeys(kind);
  if (kind === 'display') keys.index = sel.item.index;
  else if (kind === 'window') keys.windowId = sel.item.id;
  else {
    keys.deviceId = sel.item.id;
    const modes = sel.item.modes || [];
    const m = modes[HV.deviceModeIndex(sel.item)];
    if (m) keys.mode = { width: m.width, height: m.height, fps: m.fps, format: m.format };
    keys.audioSource = HV.deviceAudioSource(sel.item);
  }
  if (HV.add.replacing) keys.replaceStreamId = HV.add.replacing.streamId;
  const names = { display: ['startDisplay', 'selectDisplayArea'], window: ['startWindow', 'selectWindowArea'], device: ['startDevice', 'selectDeviceArea'] };
  HV.send(names[kind][area ? 1 : 0], keys);
  if (area && kind !== 'device') HV.toast('info', HV.t('add.drawArea'));
  if (kind === 'device') HV.add.previewsOn = false;  // opening the device ends the previews
  HV.add.replacing = null;
  HV.show('sources');
};

HV.deviceModeIndex = function (device) {
  const chosen = HV.add.modeIndex[device.id];
  const count = (device.modes || []).length;
  if (chosen !== undefined && chosen < count) return chosen;
  const rec = device.recommendedModeIndex || 0;
  return rec >= 0 && rec < count ? rec : 0;
};

// A camera's own microphone (same container) is proposed for its sound.
HV.deviceAudioSource = function (device) {
  if (HV.add.audioSource[device.id] !== undefined) return HV.add.audioSource[device.id];
  const inputs = (HV.events.audioInputDevices && HV.events.audioInputDevices.items) || [];
  const own = device.containerId ? inputs.find((a) => a.containerId && a.containerId === device.containerId) : null;
  return own ? own.id : '';
};

HV.renderAdd = function () { HV.redraw('view-add', HV.drawAdd); };

HV.drawAdd = function (view) {
  HV.clear(view);
  const a = HV.add;
  const r = a.replacing;
  view.append(HV.h('div.view-head', {},
    // Focusable from a script, so a redraw keeps the focus the view was opened with.
    HV.h('h1', { id: 'add-title', tabindex: '-1', text: r ? HV.t('add.replaceTitle', { label: r.label }) : HV.t('add.title') }),
    HV.h('span.muted.small.busy-text', { id: 'thumbs-loading', hidden: !a.thumbsPending || a.tab === 'devices', text: HV.t('add.loadingThumbs') }),
    HV.h('div.spacer'),
    r ? HV.h('button.btn.ghost', { id: 'cancel-replace', text: HV.t('add.cancelReplace'), onclick: () => { a.replacing = null; HV.show('sources'); } }) : null,
    HV.h('button.btn.ghost', { id: 'refresh-lists', text: HV.t('common.refresh'), onclick: HV.enterAdd })));

  const tabs = HV.h('div.tabs', { role: 'tablist' });
  for (const tab of ['displays', 'windows', 'devices']) {
    tabs.append(HV.h('button.tab', { role: 'tab', id: 'tab-' + tab, 'aria-selected': String(a.tab === tab), text: HV.t('add.' + tab),
      onclick: () => { a.tab = tab; HV.setDevicePreviews(tab === 'devices'); HV.renderAdd(); } }));
  }
  view.append(tabs);

  const caps = (HV.events.state && HV.events.state.capabilities) || {};
  if (!HV.isAuthed()) {
    view.append(HV.h('div.banner.info', { id: 'add-signed-out' }, HV.h('span', { text: HV.t('add.signInFirst') }),
      HV.h('button.btn.small', { text: HV.t('nav.wall'), onclick: () => HV.show('wall') })));
  }
  if (a.tab === 'displays' && caps.displayCapture === false) {
    view.append(HV.h('div.banner.warn', { id: 'display-unavailable', text: HV.t('add.displayUnavailable') }));
  }
  if (a.tab === 'windows' && caps.windowCapture === false) {
    view.append(HV.h('div.banner.warn', { id: 'window-reason', text: HV.t('add.windowUnavailable') + (caps.windowReason ? ': ' + HV.ui(caps.windowReason) : '') }));
  }

  const items = HV.pickerItems(a.tab);
  const sel = HV.selectedItem();
  const grid = HV.h('div.picker', { id: 'picker', role: 'listbox', 'aria-label': HV.t('add.' + a.tab) });
  if (!items.length) grid.append(HV.h('p.muted.empty', { text: HV.t('add.none.' + a.tab) }));
  for (const it of items) {
    const img = HV.h('img.thumb', { alt: '', dataset: { thumb: it.thumb } });
    HV.setPicture(img, HV.thumbnails[it.thumb]);
    const selected = !!sel && sel.key === it.key;
    grid.append(HV.h('button.tile', { role: 'option', 'aria-selected': String(selected), dataset: { key: it.key },
      onclick: () => { a.selected[a.tab] = it.key; HV.renderAdd(); },
      ondblclick: () => { a.selected[a.tab] = it.key; HV.startSelected(false); } },
    HV.h('div.thumb-wrap', {}, img, it.badge ? HV.h('span.badge.ok.corner', { text: it.badge }) : null),
    HV.h('div.tile-text', {},
      it.icon ? HV.h('img.icon', { alt: '', src: 'data:image/png;base64,' + it.icon }) : null,
      // Names, sizes and modes are runs of their own in a right-to-left page.
      HV.h('div', {}, HV.h('div.tile-name', { dir: 'auto', text: it.name }),
        HV.h('div.muted.small', {}, HV.joined(it.detail.map(HV.isolate), ' · '))))));
  }
  view.append(grid);

  const panel = HV.h('div.card.options', { id: 'options-card' });
  const leading = [];
  if (sel && a.tab === 'devices') {
    const modes = sel.item.modes || [];
    const modeSel = HV.select(modes.map((m, i) => ({ value: String(i), label: m.label || (m.width + '×' + m.height + ' ' + HV.t('add.fpsItem', { fps: m.fps }) + ' ' + m.format) })),
      String(HV.deviceModeIndex(sel.item)), (e) => { a.modeIndex[sel.item.id] = Number(e.target.value); }, 'opt-mode');
    const inputs = (HV.events.audioInputDevices && HV.events.audioInputDevices.items) || [];
    const audioSel = HV.select([{ value: '', label: HV.t('add.noAudioSource') }].concat(inputs.map((x) => ({ value: x.id, label: HV.ui(x.name) }))),
      HV.deviceAudioSource(sel.item), (e) => { a.audioSource[sel.item.id] = e.target.value; }, 'opt-audio-source');
    leading.push(HV.field(HV.t('add.mode'), modeSel), HV.field(HV.t('add.audioSource'), audioSel));
  }
  HV.renderOptions(panel, a.tab === 'devices' ? 'device' : a.tab === 'windows' ? 'window' : 'display', leading);
  view.append(panel);

  view.append(HV.h('div.footer-bar', {},
    HV.h('span.muted', { id: 'selection-text' }, sel ? HV.tb('add.selected', { name: sel.name }) : HV.t('add.select')),
    HV.h('div.spacer'),
    HV.h('button.btn', { id: 'share-area', disabled: !sel, text: HV.t(r ? 'add.replaceArea' : 'add.shareArea'), onclick: () => HV.startSelected(true) }),
    HV.h('button.btn.primary', { id: 'share', disabled: !sel, text: HV.t(r ? 'add.replace' : 'add.share'), onclick: () => HV.startSelected(false) })));
};

for (const name of ['displays', 'windows', 'devices', 'audioInputDevices']) {
  HV.on(name, () => { if (HV.currentView === 'add') HV.renderAdd(); });
}
HV.on('thumbnail', (e) => {
  document.querySelectorAll('img.thumb').forEach((img) => { if (img.dataset.thumb === e.id) HV.setPicture(img, e.data); });
});
HV.on('thumbnailsComplete', () => {
  HV.add.thumbsPending = false;
  const mark = document.getElementById('thumbs-loading');
  if (mark) mark.hidden = true;
});
