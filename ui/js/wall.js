// The wall: connection status in the title bar, the sign-in view (address,
// discovery with trust states, PIN / trusted / join request, site key) and
// sign-out.
'use strict';

HV.wall = { hostDraft: null, pinDraft: '' };

// "host", "host:port", "[v6]:port" -> {host, port?}.
HV.parseHostPort = function (text) {
  const s = String(text || '').trim();
  let m = /^\[([^\]]+)\](?::(\d+))?$/.exec(s);
  if (!m) m = /^([^:\s]+)(?::(\d+))?$/.exec(s);
  if (!m) return { host: s };
  const out = { host: m[1] };
  if (m[2] !== undefined) out.port = Number(m[2]);
  return out;
};

HV.isAuthed = function () { return !!HV.events.auth && HV.events.auth.status === 'authed'; };

HV.renderHeader = function () {
  const auth = HV.events.auth || {};
  const state = HV.events.state || {};
  const pill = HV.clear(document.getElementById('wall-status'));
  let cls = 'off';
  let text = HV.t('status.signedOut');
  if (HV.isAuthed()) {
    const online = !state.halvit || state.halvit.online;
    cls = online ? 'ok' : 'bad';
    text = online ? HV.t('status.online', { host: auth.host || '' })
      : HV.t('status.offline', { seconds: (state.halvit && state.halvit.retrySeconds) || 5 });
    if (state.restoring) text += ' · ' + HV.t('status.restoring');
  } else if (auth.status === 'authing') {
    cls = 'busy'; text = HV.t('signin.authing');
  } else if (auth.status === 'awaiting-approval') {
    cls = 'busy'; text = HV.t('signin.waiting');
  }
  pill.className = 'status ' + cls;
  pill.append(HV.h('span.dot', { 'aria-hidden': 'true' }), HV.h('span', { text }));
  HV.setText(document.getElementById('client-label'), (state.client && state.client.label) || auth.clientLabel || '');
  document.getElementById('sign-out').hidden = !HV.isAuthed();
  const privacy = document.getElementById('privacy-all');
  privacy.checked = !!state.privacy;
  document.getElementById('privacy-all-wrap').hidden = !HV.isAuthed();
};

HV.trustBadges = function (system) {
  const out = [];
  if (system.duplicateIdConflict) out.push(HV.h('span.badge.bad', { text: HV.t('signin.conflict') }));
  if (system.identityUnverified) out.push(HV.h('span.badge.bad', { text: HV.t('signin.unverified') }));
  else if (system.paired && system.signatureValid) out.push(HV.h('span.badge.ok', { text: HV.t('signin.trusted') }));
  else if (!system.paired) out.push(HV.h('span.badge', { text: HV.t('signin.new') }));
  if (!system.signaturePresent) out.push(HV.h('span.badge.warn', { text: HV.t('signin.unsigned') }));
  if (system.pinRequired) out.push(HV.h('span.badge', { text: HV.t('signin.pinRequired') }));
  if (system.joinRequests) out.push(HV.h('span.badge', { text: HV.t('signin.joinOk') }));
  return out;
};

HV.renderDiscovery = function (box) {
  const d = HV.events.discovery;
  box.append(HV.h('div.row-actions', {},
    HV.h('button.btn', { id: 'discover', text: HV.t('signin.discover'),
      disabled: !!d && d.state === 'searching', onclick: () => HV.send('discoverSystems') })));
  if (!d) return;
  if (d.state === 'searching') { box.append(HV.h('p.muted.busy-text', { text: HV.t('signin.searching') })); return; }
  if (d.state === 'throttled') { box.append(HV.h('p.muted', { text: HV.t('signin.throttled') })); return; }
  if (d.error) box.append(HV.h('p.error-text', { text: HV.ui(d.error) }));
  const systems = d.systems || [];
  box.append(HV.h('p.muted', { text: systems.length ? HV.t('signin.found', { count: systems.length }) : HV.t('signin.noneFound') }));
  const list = HV.h('ul.systems', { id: 'systems' });
  for (const system of systems) {
    const where = system.host !== undefined ? system.host + ':' + system.port : (system.baseUrl || '');
    list.append(HV.h('li.system', { dataset: { systemId: system.systemId } },
      HV.h('div.system-main', {},
        HV.h('div.system-name', { text: system.displayName || system.systemName || system.systemId }),
        HV.h('div.muted.small', { text: [where, system.hostname, system.status].filter(Boolean).join(' · ') }),
        HV.h('div.badges', {}, HV.trustBadges(system))),
      HV.h('button.btn.primary', { text: HV.t('signin.use'), disabled: system.host === undefined,
        onclick: () => HV.send('setControlHost', { host: system.host, port: system.port }) })));
  }
  box.append(list);
};

HV.renderWall = function () { HV.redraw('view-wall', HV.drawWall); };

HV.drawWall = function () {
  const view = HV.clear(document.getElementById('view-wall'));
  const auth = HV.events.auth || { status: 'unauth', mode: 'pin', host: '', controlPort: 0 };
  const hostShown = auth.host ? (auth.host.includes(':') ? '[' + auth.host + ']' : auth.host) + (auth.controlPort ? ':' + auth.controlPort : '') : '';
  view.append(HV.h('div.view-head', {}, HV.h('h1', { text: HV.t('signin.title') })));

  if (auth.signedOut) view.append(HV.h('div.banner.info', { id: 'signed-out', role: 'status', text: HV.ui(auth.signedOut) }));
  if (auth.error) view.append(HV.h('div.banner.error', { id: 'auth-error', role: 'alert', text: HV.ui(auth.error) }));

  // Signing in.
  const card = HV.h('div.card.signin', { id: 'signin-card' });
  const host = auth.host || '';
  if (auth.status === 'authed') {
    card.append(HV.h('h2', { text: HV.t('signin.signedIn', { host }) }),
      HV.h('p.muted', { text: HV.t('signin.as') + ' ' + (auth.clientLabel || '') }),
      HV.h('div.row-actions', {}, HV.h('button.btn', { id: 'logout', text: HV.t('signin.signOut'), onclick: (e) => HV.onSignOut(e.currentTarget) })));
  } else if (auth.status === 'authing') {
    card.append(HV.h('h2.busy-text', { text: HV.t('signin.authing') }));
  } else if (auth.status === 'awaiting-approval') {
    card.append(HV.h('h2.busy-text', { text: HV.t('signin.waiting') }),
      HV.h('div.row-actions', {}, HV.h('button.btn', { id: 'cancel-join', text: HV.t('signin.cancelJoin'), onclick: () => HV.send('cancelJoin') })));
  } else {
    const pinForm = () => {
      const pin = HV.h('input', { id: 'pin', type: 'password', inputmode: 'numeric', autocomplete: 'off',
        value: HV.wall.pinDraft, oninput: (e) => { HV.wall.pinDraft = e.target.value; } });
      return HV.h('form.inline-form', { id: 'pin-form', onsubmit: (e) => {
        e.preventDefault(); HV.send('login', { pin: pin.value }); HV.wall.pinDraft = ''; pin.value = ''; } },
      HV.field(HV.t('signin.pin'), pin), HV.h('button.btn.primary', { type: 'submit', text: HV.t('signin.signIn') }));
    };
    if (auth.mode === 'trusted') {
      card.append(HV.h('h2', { text: HV.t('signin.trustedTitle', { host }) }),
        HV.h('div.row-actions', {}, HV.h('button.btn.primary', { id: 'login-trusted', text: HV.t('signin.signInTrusted'), onclick: () => HV.send('loginTrusted') })));
    } else if (auth.mode === 'request') {
      card.append(HV.h('h2', { text: HV.t('signin.requestTitle', { host }) }),
        HV.h('div.row-actions', {}, HV.h('button.btn.primary', { id: 'request-join', text: HV.t('signin.request'), onclick: () => HV.send('requestJoin') })),
        HV.h('p.muted', { text: HV.t('signin.orPin') }), pinForm());
    } else {
      card.append(HV.h('h2', { text: HV.t('signin.pinTitle', { host }) }), pinForm());
    }
  }
  // Before the wall's configuration is known the address comes first.
  const addressFirst = !auth.configured && auth.status !== 'authed';
  if (!addressFirst) view.append(card);

  // Which wall.
  const hostInput = HV.h('input', { id: 'control-host', type: 'text', spellcheck: 'false', placeholder: HV.t('signin.hostHint'),
    value: HV.wall.hostDraft !== null ? HV.wall.hostDraft : hostShown, oninput: (e) => { HV.wall.hostDraft = e.target.value; } });
  const connect = HV.h('div.card', { id: 'connect-card' },
    HV.h('form.inline-form', { id: 'connect-form', onsubmit: (e) => {
      e.preventDefault(); HV.wall.hostDraft = null; HV.send('setControlHost', HV.parseHostPort(hostInput.value)); } },
    HV.field(HV.t('signin.hostLabel'), hostInput), HV.h('button.btn', { type: 'submit', text: HV.t('signin.connect') })));
  HV.renderDiscovery(connect);
  view.append(connect);
  if (addressFirst) view.append(card);

  // Site key for discovery.
  const key = HV.h('input', { id: 'site-key', type: 'password', autocomplete: 'off' });
  view.append(HV.h('div.card', { id: 'site-key-card' },
    HV.h('form.inline-form', { id: 'site-key-form', onsubmit: (e) => {
      e.preventDefault(); HV.send('setSiteKey', { siteKey: key.value }); key.value = ''; } },
    HV.field(HV.t('signin.siteKey'), key, HV.t('signin.siteKeyHint')),
    HV.h('button.btn', { type: 'submit', text: HV.t('signin.siteKeySave') })),
    HV.h('p.muted.small', { id: 'site-key-state', text: auth.siteKeySet ? HV.t('signin.siteKeySet') : HV.t('signin.siteKeyNone') })));
};

// Sign-out stops the live sources on the wall (they return at the next
// sign-in), so with any live it asks once more, as stop all does.
HV.onSignOut = function (btn) {
  const live = HV.sources().filter((s) => !s.missing).length;
  if (live && btn.dataset.armed !== '1') {
    btn.dataset.armed = '1';
    btn.textContent = HV.t('signin.confirmSignOut', { count: live });
    btn.classList.add('armed');
    clearTimeout(btn.disarm);
    btn.disarm = setTimeout(() => { delete btn.dataset.armed; btn.textContent = HV.t('signin.signOut'); btn.classList.remove('armed'); }, 4000);
    return;
  }
  clearTimeout(btn.disarm);
  delete btn.dataset.armed;
  btn.textContent = HV.t('signin.signOut');
  btn.classList.remove('armed');
  HV.send('logout');
};

HV.on('auth', (e) => {
  const wasAuthed = HV.lastAuthStatus === 'authed';
  HV.lastAuthStatus = e.status;
  HV.renderHeader();
  HV.renderBanners();
  if (HV.currentView === 'wall' || !HV.isAuthed()) HV.renderWall();
  if (!HV.isAuthed() && (wasAuthed || !HV.currentView)) HV.show('wall');
  else if (HV.isAuthed() && !wasAuthed && (HV.currentView === 'wall' || !HV.currentView)) HV.show('sources');
});
HV.on('discovery', () => { if (HV.currentView === 'wall') HV.renderWall(); });
