// What the program tells the user as it happens: log lines (kept in the
// Activity view, warnings and errors also shown briefly as toasts) and the
// load banner.
'use strict';

HV.activity = { entries: [], filter: 'all', unseen: 0, limit: 1000 };

HV.addActivity = function (level, text) {
  const a = HV.activity;
  a.entries.push({ at: new Date(), level: level || 'info', text });
  if (a.entries.length > a.limit) a.entries.splice(0, a.entries.length - a.limit);
  if ((level === 'warn' || level === 'error') && HV.currentView !== 'activity') a.unseen++;
  HV.renderActivity();
};

HV.toast = function (level, text) {
  const root = document.getElementById('toasts');
  const item = HV.h('div.toast.' + (level === 'error' ? 'error' : level === 'warn' ? 'warn' : 'info'),
    { role: level === 'error' ? 'alert' : 'status' },
    HV.h('span.toast-text', { text }),
    HV.h('button.icon-btn', { 'aria-label': HV.t('common.close'), text: '×', onclick: () => item.remove() }));
  root.append(item);
  while (root.children.length > 4) root.firstChild.remove();
  setTimeout(() => item.remove(), level === 'error' ? 12000 : 7000);
};

HV.on('log', (e) => {
  const text = String(e.msg === undefined ? '' : e.msg);
  HV.addActivity(e.level, text);
  if (e.level === 'warn' || e.level === 'error') HV.toast(e.level, text);
});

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
      HV.h('time', { text: entry.at.toLocaleTimeString() }),
      HV.h('span.level', { text: HV.t('level.' + entry.level) === 'level.' + entry.level ? entry.level : HV.t('level.' + entry.level) }),
      HV.h('span.msg', { text: entry.text })));
  }
};

// Banners above every view: heavy load, sign-in problems of the wall.
HV.renderBanners = function () {
  const root = HV.clear(document.getElementById('banners'));
  const load = HV.events.load;
  if (load && load.heavy) {
    const names = (load.sources || []).map((id) => HV.sourceLabel(id));
    const figures = [HV.t('load.cpu', { cpu: load.cpu })];
    if (load.gpu >= 0) figures.push(HV.t('load.gpu', { gpu: load.gpu }));
    root.append(HV.h('div.banner.warn', { id: 'load-banner', role: 'status' },
      HV.h('strong', { text: HV.ui(load.message) }),
      HV.h('span', { text: figures.join(' · ') }),
      names.length ? HV.h('span', { text: HV.t('load.sources', { names: names.join(', ') }) }) : null));
  }
  const auth = HV.events.auth;
  if (auth && auth.protocolError) {
    root.append(HV.h('div.banner.error', { id: 'protocol-banner', role: 'alert' },
      HV.h('strong', { text: HV.t('signin.protocol') }), HV.h('span', { text: HV.ui(auth.protocolError) })));
  }
};
HV.on('load', HV.renderBanners);
