// The stream options a new source is started with: codec and encoder (from
// the "codecs" and "encoders" events), frame rate, limits, name, sound and
// pointer. They live for the session of the page.
'use strict';

HV.options = { codec: null, encoder: '', fps: 30, maxBitrateKbps: 0, maxFps: 0, label: '', audio: true, cursor: true };

HV.codecItems = function () { return (HV.events.codecs && HV.events.codecs.items) || []; };

HV.chosenCodec = function () {
  const items = HV.codecItems();
  if (HV.options.codec && items.some((i) => i.value === HV.options.codec)) return HV.options.codec;
  return (HV.events.codecs && HV.events.codecs.default) || (items[0] && items[0].value) || '';
};

// Encoders that can encode the chosen codec ("h264" is listed as "H264").
HV.encoderItems = function () {
  const codec = HV.chosenCodec().toUpperCase();
  const items = (HV.events.encoders && HV.events.encoders.items) || [];
  return items.filter((e) => !codec || (e.codecs || []).map((c) => String(c).toUpperCase()).includes(codec));
};

HV.chosenEncoder = function () {
  return HV.encoderItems().some((e) => e.key === HV.options.encoder) ? HV.options.encoder : '';
};

// The keys every start command shares.
HV.commonStartKeys = function (kind) {
  const o = HV.options;
  const keys = { fps: Number(o.fps) || 30, label: o.label.trim(), maxBitrateKbps: Number(o.maxBitrateKbps) || 0,
    maxFps: Number(o.maxFps) || 0, codec: HV.chosenCodec(), encoder: HV.chosenEncoder() };
  if (kind !== 'device') { keys.audio = !!o.audio; keys.cursor = !!o.cursor; }
  return keys;
};

// `leading` fields (a camera's mode and sound) come first in the grid.
HV.renderOptions = function (box, kind, leading) {
  const o = HV.options;
  const rerender = () => HV.renderAdd();
  const codecSel = HV.select(HV.codecItems().map((i) => ({ value: i.value, label: HV.ui(i.label) })), HV.chosenCodec(),
    (e) => { o.codec = e.target.value; rerender(); }, 'opt-codec');
  const encoders = [{ value: '', label: HV.t('common.auto') }].concat(HV.encoderItems().map((e) => ({
    value: e.key, label: HV.ui(e.label) })));
  const encoderSel = HV.select(encoders, HV.chosenEncoder(), (e) => { o.encoder = e.target.value; rerender(); }, 'opt-encoder');
  const chosenCodecItem = HV.codecItems().find((i) => i.value === HV.chosenCodec());
  const encoderItem = HV.encoderItems().find((e) => e.key === HV.chosenEncoder());
  const num = (id, key, min, max) => HV.h('input', { id, type: 'number', min, max, value: String(o[key]),
    oninput: (e) => { o[key] = e.target.value; } });
  const fps = HV.select([15, 24, 25, 30, 50, 60].map((v) => ({ value: String(v), label: HV.t('add.fpsItem', { fps: v }) })), String(o.fps),
    (e) => { o.fps = Number(e.target.value); }, 'opt-fps');
  box.append(HV.h('h2', { text: HV.t('add.options') }),
    HV.h('div.grid2', {}, leading || [],
      // Codecs and encoders carry long names and notes ("VP9 (wall: software decode)"): a row each.
      HV.wideField(HV.field(HV.t('add.codec'), codecSel, chosenCodecItem && chosenCodecItem.wallSoftware ? HV.t('add.swDecode')
        : HV.events.codecs && !HV.events.codecs.wallDecodeKnown ? HV.t('add.decodeUnknown') : null)),
      HV.wideField(HV.field(HV.t('add.encoder'), encoderSel, encoderItem ? encoderItem.detail : null)),
      kind === 'device' ? null : HV.field(HV.t('add.fps'), fps),
      HV.field(HV.t('add.maxKbps'), num('opt-max-kbps', 'maxBitrateKbps', 0, 1000000), HV.t('row.noLimit')),
      HV.field(HV.t('add.maxFps'), num('opt-max-fps', 'maxFps', 0, 240), HV.t('row.noLimit')),
      // A row of its own: its hint is read in the box, and is long in some languages.
      HV.wideField(HV.field(HV.t('add.label'), HV.h('input', { id: 'opt-label', type: 'text', maxlength: '64', value: o.label,
        placeholder: HV.t('add.labelHint'), oninput: (e) => { o.label = e.target.value; } })))),
    HV.h('div.checks', { hidden: kind === 'device' },
      HV.checkbox(HV.t('add.audio'), o.audio, (e) => { o.audio = e.target.checked; }, 'opt-audio'),
      HV.checkbox(HV.t('add.cursor'), o.cursor, (e) => { o.cursor = e.target.checked; }, 'opt-cursor')));
};

HV.on('codecs', () => { if (HV.currentView === 'add') HV.renderAdd(); });
HV.on('encoders', () => { if (HV.currentView === 'add') HV.renderAdd(); });
