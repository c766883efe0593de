// What the program tells the user as it happens: log lines (kept in the
// Activity view, warnings and errors also shown briefly as toasts) and the
// load banner.
'use strict';

HV.activity = { entries: [], filter: 'all', unseen: 0, limit: 1000, received: [] };

// `ui`: the line as a program text ({key, vars}), drawn in the page's words
// with each value isolated; `text` is then what it reads as plain text.
HV.activityEntry = function (level, text, raw, at, ui) {
  if ((level === 'warn' || level === 'error') && HV.currentView !== 'activity') HV.activity.unseen++;
  return { at: at || new Date(), level: level || 'info', text, raw: raw && raw !== text ? raw : '', ui: ui || null };
};
HV.addActivity = function (level, text, raw, ui) {
  const a = HV.activity;
  a.entries.push(HV.activityEntry(level, text, raw, null, ui));
  if (a.entries.length > a.limit) a.entries.splice(0, a.entries.length - a.limit);
  HV.renderActivity();
};

HV.toast = function (level, text, ui) {
  const root = document.getElementById('toasts');
  const item = HV.h('div.toast.' + (level === 'error' ? 'error' : level === 'warn' ? 'warn' : 'info'),
    { role: level === 'error' ? 'alert' : 'status' },
    ui ? HV.h('span.toast-text', { dir: 'auto' }, HV.uiNodes(ui)) : HV.h('span.toast-text', { dir: 'auto', text }),
    HV.h('button.icon-btn', { 'aria-label': HV.t('common.close'), text: '×', onclick: () => item.remove() }));
  root.append(item);
  while (root.children.length > 4) root.firstChild.remove();
  setTimeout(() => item.remove(), level === 'error' ? 12000 : 7000);
};

// Stream ids are for the log file: a line shows the source's name instead.
// A new source is "added" and then "resumed" once the wall takes it; the
// user sees one line for both.
HV.activity.added = new Set();
HV.plainLog = function (msg) {
  const id = '[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}';
  let m = new RegExp("^(added|resumed) '(.*)' \\((" + id + ")\\)$").exec(msg);
  if (m) {
    if (m[1] === 'added') { HV.activity.added.add(m[3]); return HV.t('activity.added', { label: m[2] }); }
    if (HV.activity.added.delete(m[3])) return null;
    return HV.t('activity.resumed', { label: m[2] });
  }
  // The line is English (the log file keeps it so); the page reads it in
  // its language through the program's templates.
  return HV.programText(msg).replace(new RegExp(id, 'g'), (found) => {
    const s = HV.sources().find((x) => x.streamId === found);
    return s && s.label ? "'" + s.label + "'" : HV.t('activity.aSource');
  });
};

// A line the program sent as a page text reads in the page's words, a
// reason inside it too, with each value whole in its own direction.
HV.uiPlain = function (ui) { return HV.h('span', {}, HV.uiNodes(ui)).textContent; };
HV.on('log', (e) => {
  const raw = String(e.msg === undefined ? '' : e.msg);
  HV.activity.received.push(e.level + ' ' + raw);
  const ui = HV.isProgramText(e.text) ? e.text : null;
  const text = ui ? HV.uiPlain(ui) : HV.plainLog(raw);
  if (text === null) return;
  HV.addActivity(e.level, text, raw, ui);
  if (e.level === 'warn' || e.level === 'error') HV.toast(e.level, text, ui);
});

// The lines the program gave before this page was there to hear them. The
// lines heard here are the newest of that history: only the older ones are
// added, before them.
HV.on('logHistory', (e) => {
  const a = HV.activity;
  const lines = (e.lines || []).map((l) => ({ level: l.level, raw: String(l.msg === undefined ? '' : l.msg), at: l.at,
    ui: HV.isProgramText(l.text) ? l.text : null }));
  const heard = a.received;
  let overlap = Math.min(lines.length, heard.length);
  const same = (k) => lines.slice(lines.length - k).every((l, i) => l.level + ' ' + l.raw === heard[i]);
  while (overlap > 0 && !same(overlap)) overlap--;
  const earlier = [];
  for (const l of lines.slice(0, lines.length - overlap)) {
    const text = l.ui ? HV.uiPlain(l.ui) : HV.plainLog(l.raw);
    if (text !== null) earlier.push(HV.activityEntry(l.level, text, l.raw, l.at ? new Date(l.at) : null, l.ui));
  }
  a.received = lines.map((l) => l.level + ' ' + l.raw).concat(heard.slice(overlap));
  a.entries = earlier.concat(a.entries).slice(-a.limit);
  HV.renderActivity();
});

// The time of day as the page's language writes it.
HV.timeText = function (at) {
  try { return at.toLocaleTimeString(HV.lang); } catch (e) { return at.toLocaleTimeString(); }
};

HV.renderActivity = function () {
  const a = HV.activity;
  const count = document.getElementById('nav-activity-count');
  HV.setText(count, a.unseen ? String(a.unseen) : '');
  const view = document.getElementById('view-activity');
  if (!view.dataset.built) {
    view.dataset.built = '1';
    view.append(
      HV.h('div.view-head', {},
        HV.h('h1', { text: HV.t('activity.title') }),
        HV.h('div.spacer'),
        HV.h('div.segmented', { role: 'group' },
          HV.h('button.seg', { id: 'activity-all', 'aria-pressed': 'true', text: HV.t('activity.all'),
            onclick: () => { a.filter = 'all'; HV.renderActivity(); } }),
          HV.h('button.seg', { id: 'activity-warn', 'aria-pressed': 'false', text: HV.t('activity.warnings'),
            onclick: () => { a.filter = 'warn'; HV.renderActivity(); } })),
        HV.h('button.btn', { id: 'activity-clear', text: HV.t('activity.clear'),
          onclick: () => { a.entries = []; HV.renderActivity(); } })),
      HV.h('ol.log', { id: 'activity-list', 'aria-live': 'polite' }));
  }
  document.getElementById('activity-all').setAttribute('aria-pressed', String(a.filter === 'all'));
  document.getElementById('activity-warn').setAttribute('aria-pressed', String(a.filter === 'warn'));
  const list = HV.clear(document.getElementById('activity-list'));
  const shown = a.entries.filter((x) => a.filter === 'all' || x.level === 'warn' || x.level === 'error');
  if (!shown.length) list.append(HV.h('li.empty', { text: HV.t('activity.empty') }));
  for (const entry of shown.slice().reverse()) {
    list.append(HV.h('li.log-line.' + entry.level, {},
      HV.h('time', { dir: 'auto', text: HV.timeText(entry.at) }),
      HV.h('span.level', { text: HV.t('level.' + entry.level) === 'level.' + entry.level ? entry.level : HV.t('level.' + entry.level) }),
      entry.ui ? HV.h('span.msg', { dir: 'auto', title: entry.raw || null }, HV.uiNodes(entry.ui))
        : HV.h('span.msg', { dir: 'auto', text: entry.text, title: entry.raw || null })));
  }
};

// Heavy load is told in one place that moves nothing else (the foot of the
// side bar), and only while something streams: that is what it slows down.
// It comes at once and goes only after the load stayed normal for a while,
// so a load around the threshold does not make it blink.
HV.loadNotice = { shown: false, calmSince: null, holdMs: 20000, timer: null };
HV.now = function () { return Date.now(); };

HV.streaming = function () { return HV.sources().some((s) => !s.missing && s.connected); };

HV.renderLoadNotice = function () {
  const n = HV.loadNotice;
  const load = HV.events.load;
  clearTimeout(n.timer);
  if (!HV.streaming()) {
    n.shown = false;
    n.calmSince = null;
  } else if (load && load.heavy) {
    n.shown = true;
    n.calmSince = null;
    n.figures = load;
  } else if (n.shown) {
    if (n.calmSince === null) n.calmSince = HV.now();
    const left = n.calmSince + n.holdMs - HV.now();
    if (left <= 0) n.shown = false;
    else n.timer = setTimeout(HV.renderLoadNotice, left);
  }
  const slot = document.getElementById('load-slot');
  const appeared = n.shown && !n.logged;
  n.logged = n.shown;
  if (!n.shown) { HV.clear(slot); return; }
  const f = n.figures;
  // The notice goes again; the Activity view keeps that it came.
  if (appeared) HV.addActivity('warn', HV.t('load.title') + ' - ' + [HV.t('load.cpu', { cpu: f.cpu })].concat(f.gpu >= 0 ? [HV.t('load.gpu', { gpu: f.gpu })] : []).join(' · '));
  const figures = [HV.tb('load.cpu', { cpu: f.cpu })];
  if (f.gpu >= 0) figures.push(HV.tb('load.gpu', { gpu: f.gpu }));
  const names = (f.sources || []).filter((id) => HV.sources().some((s) => s.streamId === id)).map((id) => HV.sourceLabel(id));
  HV.clear(slot).append(HV.h('div.load-notice', { id: 'load-banner', role: 'status', title: HV.ui(f.message) || null },
    HV.h('strong', { text: HV.t('load.title') }),
    HV.h('span', { text: HV.t('load.detail') }),
    HV.h('span.small', {}, HV.joined(figures, ' · ')),
    names.length ? HV.h('span.small', {}, HV.tb('load.sources', { names: names.join(', ') })) : null));
};
HV.on('load', HV.renderLoadNotice);

// Banners above every view, the Wall view included, each shown once: sign-in
// problems of the wall, and the notices that last until their cause is
// mended (the wall's certificate refused, the settings file unread), one
// kind per member of the "auth" event.
HV.lastingNotices = [['certificate', 'certificate-banner'], ['settingsProblem', 'settings-banner']];
HV.renderBanners = function () {
  const root = HV.clear(document.getElementById('banners'));
  const auth = HV.events.auth;
  if (!auth) return;
  if (auth.protocolError) {
    root.append(HV.h('div.banner.error', { id: 'protocol-banner', role: 'alert' },
      HV.h('strong', { text: HV.t('signin.protocol') }), HV.h('span', {}, HV.uiNodes(auth.protocolError))));
  }
  for (const [member, id] of HV.lastingNotices) {
    if (auth[member]) root.append(HV.h('div.banner.error.lasting', { id, role: 'alert' }, HV.h('span', {}, HV.uiNodes(auth[member]))));
  }
  // Each other file it keeps that does not read: the reader's reason in the
  // page's words, each value (the path, where it goes wrong) isolated.
  (auth.keptFiles || []).forEach((text, i) => root.append(HV.h('div.banner.error.lasting', { id: 'kept-file-banner-' + i, role: 'alert' },
    HV.h('span', {}, HV.uiNodes(text)))));
  document.getElementById('toasts').classList.toggle('below-notices', root.children.length > 0);
};
