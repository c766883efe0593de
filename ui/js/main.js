// Start-up: texts, navigation between the views, the system's light or dark
// scheme (also passed on to the window's title bar), and the first request
// for the whole state.
'use strict';

HV.currentView = null;

HV.views = {
  sources: { render: () => HV.renderSources() },
  add: { render: () => HV.renderAdd(), enter: () => HV.enterAdd(), leave: () => HV.leaveAdd() },
  files: { render: () => HV.renderFiles() },
  wall: { render: () => HV.renderWall(), enter: () => { if (HV.started) HV.send('getAuthState'); } },
  settings: { render: () => HV.renderSettings(), enter: () => HV.enterSettings() },
  activity: { render: () => { HV.activity.unseen = 0; HV.renderActivity(); } }
};

HV.show = function (name) {
  if (!HV.views[name]) return;
  const previous = HV.currentView;
  // A control of the view being left (Add source, Share) loses the focus
  // with its view: the new view's heading takes it.
  const active = document.activeElement;
  const focusLeaves = previous !== name && !!active && !!active.closest && !!active.closest('.view');
  if (previous && previous !== name && HV.views[previous].leave) HV.views[previous].leave();
  if (previous !== name && HV.disarmStopAll) HV.disarmStopAll();
  if (previous !== name && HV.disarmSignOut) HV.disarmSignOut();
  HV.currentView = name;
  document.querySelectorAll('.view').forEach((v) => { v.hidden = v.id !== 'view-' + name; });
  document.querySelectorAll('.nav').forEach((b) => {
    if (b.dataset.view === name) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  });
  if (previous !== name && HV.views[name].enter) HV.views[name].enter();
  HV.views[name].render();
  // Another view starts at its top, not where the last one was scrolled to.
  if (previous !== name) document.querySelector('.content').scrollTop = 0;
  if (focusLeaves) HV.focusHeading(name);
};

// A control that takes the focus under the sticky share bar is moved up
// above it, so the ring is seen; the browser's own scrolling comes first.
HV.keepFocusInSight = function (el) {
  const content = document.querySelector('.content');
  if (!el || !el.getBoundingClientRect || !content.contains(el)) return;
  const bar = Array.from(content.querySelectorAll('.footer-bar')).find((b) => b.getClientRects().length > 0);
  if (!bar || bar.contains(el) || getComputedStyle(bar).position !== 'sticky') return;
  const shown = (el.closest && el.closest('label')) || el;
  const overlap = shown.getBoundingClientRect().bottom + 8 - bar.getBoundingClientRect().top;
  if (overlap > 0) content.scrollTop += overlap;
};
document.addEventListener('focusin', (e) => {
  HV.keepFocusInSight(e.target);
  requestAnimationFrame(() => { if (document.activeElement === e.target) HV.keepFocusInSight(e.target); });
});

HV.applyDeveloperMode = function () {
  const on = HV.developerMode();
  document.querySelectorAll('[data-dev]').forEach((el) => { el.hidden = !on; });
  if (!on && HV.currentView === 'files') HV.show('sources');
};

HV.followColorScheme = function () {
  const query = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  const apply = () => HV.send('setTitleBarDark', { dark: !!(query && query.matches) });
  if (query && query.addEventListener) query.addEventListener('change', apply);
  apply();
};

// Arrow keys move between the tabs of a tab list and the tiles of a picker.
HV.arrowKeys = function (e) {
  const group = e.target.closest && e.target.closest('[role=tablist], [role=listbox]');
  if (!group || !['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(e.key)) return;
  const items = Array.from(group.querySelectorAll('[role=tab], [role=option]'));
  const at = items.indexOf(e.target);
  if (at < 0) return;
  const rtl = document.documentElement.dir === 'rtl';
  const forward = e.key === 'ArrowDown' || e.key === (rtl ? 'ArrowLeft' : 'ArrowRight');
  const next = e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : at + (forward ? 1 : -1);
  if (next < 0 || next >= items.length) return;
  e.preventDefault();
  items[next].focus();
  if (group.getAttribute('role') === 'tablist') items[next].click();
};

// The Tab cycle stays in the page: after the last control comes the first,
// before the first the last. Left to the browser, one Tab in each round
// hands the focus to the window around the page, and no ring shows.
HV.tabStops = function () {
  return Array.from(document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')).filter((el) =>
    el.tabIndex >= 0 && !el.disabled && el.type !== 'hidden' && !el.closest('[hidden], [inert]') &&
    el.getClientRects().length > 0 && (!el.checkVisibility || el.checkVisibility({ visibilityProperty: true })));
};
HV.wrapTab = function (e) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || e.defaultPrevented) return;
  const stops = HV.tabStops();
  if (!stops.length) return;
  const at = stops.indexOf(document.activeElement);
  const next = e.shiftKey ? (at === 0 ? stops[stops.length - 1] : null) : (at === stops.length - 1 ? stops[0] : null);
  if (!next) return;
  e.preventDefault();
  next.focus();
};

HV.start = function () {
  HV.lang = HV.languageTag();
  HV.applyPageTexts();
  // Each entry keeps the room of its bold form (styles.css).
  document.querySelectorAll('.nav > span[data-t]').forEach((label) => { label.dataset.text = label.textContent; });
  document.querySelector('.sidebar').setAttribute('aria-label', HV.t('app.name'));
  document.querySelectorAll('.nav').forEach((b) => b.addEventListener('click', () => HV.show(b.dataset.view)));
  document.getElementById('privacy-all').addEventListener('change', (e) => HV.send('setPrivacyAll', { private: e.target.checked }));
  document.getElementById('sign-out').addEventListener('click', (e) => HV.onSignOut(e.currentTarget));
  HV.on('state', (e) => {
    HV.setText(document.getElementById('app-version'), e.app ? e.app.version + ' · ' + e.app.build : '');
    if (HV.currentView === 'settings') HV.renderSettings();
  });
  HV.applyDeveloperMode();
  HV.renderHeader();
  HV.renderActivity();
  if (!HV.connectBridge()) {
    document.getElementById('banners').before(HV.h('div.banner.error', { id: 'no-bridge', role: 'alert', text: HV.t('app.noBridge') }));
  }
  document.addEventListener('keydown', HV.arrowKeys);
  document.addEventListener('keydown', HV.wrapTab);
  HV.show('wall');
  HV.send('getState');
  HV.followColorScheme();
  HV.started = true;
};

document.addEventListener('DOMContentLoaded', HV.start);
