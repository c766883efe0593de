// The wall: connection status in the title bar, the sign-in view (address,
// discovery with trust states, PIN / trusted / join request, site key) and
// sign-out.
'use strict';

HV.wall = { hostDraft: null, pinDraft: '', addressError: '', pinError: '', authError: null, connecting: null, connectingId: null };

// A message belongs to the step it was given in: the next step (a PIN sent,
// a join request or its cancel, a sign-in, a sign-out, another wall) takes
// it away, and a new message replaces the old one.
HV.endStep = function (redraw) {
  const shown = HV.wall.pinError || HV.wall.authError;
  HV.wall.pinError = '';
  HV.wall.authError = null;
  if (redraw && shown && document.getElementById('signin-message')) HV.renderWall();
};

// The line under a form where its messages appear. It keeps its room while
// empty, so a message coming or going moves nothing the user is about to click.
HV.messageSlot = function (id, message) {
  return HV.h('div.message-slot', { id }, message ? HV.h('p.error-text', { id: message.id, role: 'alert' }, message.text) : null);
};

HV.defaultWallPort = 8443;

// How an address is written: brackets around IPv6, the port unless it is the usual one.
HV.formatHostPort = function (host, port) {
  if (!host) return '';
  return (host.includes(':') ? '[' + host + ']' : host) + (port && port !== HV.defaultWallPort ? ':' + port : '');
};

// Names of walls chosen from discovery, by address, kept across starts.
HV.wallNames = (function () {
  try { return JSON.parse(localStorage.getItem('halvit.wallNames') || '{}') || {}; } catch (e) { return {}; }
})();
HV.rememberWallName = function (host, port, name) {
  if (!host || !name) return;
  HV.wallNames[HV.formatHostPort(host, port)] = name;
  try { localStorage.setItem('halvit.wallNames', JSON.stringify(HV.wallNames)); } catch (e) { /* storage off: names last this session */ }
};
// The wall as the user knows it: its name when it was chosen by name, else its address.
HV.wallTitle = function (auth) {
  const a = auth || HV.events.auth || {};
  return HV.wallNames[HV.formatHostPort(a.host, a.controlPort)] || HV.formatHostPort(a.host, a.controlPort);
};

// Moves to another wall: `keys` is what was typed ({address}), read by the
// program's reader of addresses as --host is, or a wall found ({host,
// port}). The address box shows it from now on.
HV.connectTo = function (keys, name) {
  HV.endStep();
  HV.wall.hostDraft = null;
  const box = document.getElementById('control-host');
  if (box) delete box.dataset.typed;  // the redraw must not bring the old text back
  HV.wall.addressError = '';
  if (name) HV.rememberWallName(keys.host, keys.port, name);
  HV.wall.connecting = keys.address !== undefined ? keys.address : HV.formatHostPort(keys.host, keys.port);
  // The program answers this request by its id, whatever form of the
  // address it ends up with: the page never compares addresses for it.
  HV.wall.connectingId = HV.attemptId();
  HV.send('setControlHost', Object.assign({}, keys, { attempt: HV.wall.connectingId }));
  HV.renderWall();
};
// Unique also across reloads of the page, which the program outlives.
HV.attemptCount = 0;
HV.attemptId = function () { return Date.now().toString(36) + '-' + (++HV.attemptCount); };

// The program's words for an address its reader refuses that are the page's own texts.
HV.addressTexts = {
  "Type the wall's address, such as wall.example or 192.168.1.20.": 'signin.addressEmpty',
  '"{address}" is not an address: type a name or IP address, optionally with :port.': 'signin.addressBad',
  '"{address}" has no valid port: a port is a number from 1 to 65535.': 'signin.portBad',
};

// The program's sign-in texts in plain words: no status numbers, and the
// address with its port.
HV.authText = function (text, auth) {
  if (!text || typeof text !== 'object') return HV.ui(text);
  const vars = text.vars || {};
  if (text.key === 'Login failed ({status})') return HV.t(String(vars.status) === '0' ? 'signin.noAnswer' : 'signin.refused');
  if (text.key === 'Could not reach {host}') {
    return HV.tb('signin.unreachable', { host: auth && auth.host === vars.host ? HV.wallTitle(auth) : vars.host });
  }
  // An address the program's reader refuses, in the page's own words where it has them.
  if (HV.addressTexts[text.key]) return HV.tb(HV.addressTexts[text.key], { address: vars.address });
  return HV.h('span', {}, HV.uiNodes(text));
};

// The card a sign-in step is taken on: its way of signing in and its wall.
HV.takeStep = function () {
  const auth = HV.events.auth || {};
  HV.wall.stepCard = [auth.mode, auth.host, auth.controlPort].join(' ');
};

HV.isAuthed = function () { return !!HV.events.auth && HV.events.auth.status === 'authed'; };

HV.renderHeader = function () {
  const auth = HV.events.auth || {};
  const state = HV.events.state || {};
  const pill = HV.clear(document.getElementById('wall-status'));
  let cls = 'off';
  let text = HV.tb('status.signedOut');
  if (!HV.events.auth) {
    cls = 'busy'; text = HV.tb('status.starting');  // until the program has said anything
  } else if (HV.isAuthed()) {
    const online = !state.halvit || state.halvit.online;
    cls = online ? 'ok' : 'bad';
    // A refused certificate is why the wall is not reached: said as that, not as a wall that is off.
    text = online ? HV.tb('status.online', { host: HV.wallTitle(auth) })
      : auth.certificate ? HV.tb('status.certificate')
      : HV.tb('status.offline', { seconds: (state.halvit && state.halvit.retrySeconds) || 5 });
    if (state.restoring) text = [text, ' · ', HV.tb('status.restoring')];
  } else if (auth.status === 'authing') {
    cls = 'busy'; text = HV.tb('signin.authing');
  } else if (auth.status === 'awaiting-approval') {
    cls = 'busy'; text = HV.tb('signin.waiting');
  }
  pill.className = 'status ' + cls;
  pill.append(HV.h('span.dot', { 'aria-hidden': 'true' }), HV.h('span', {}, text));
  HV.setText(document.getElementById('client-label'), (state.client && state.client.label) || auth.clientLabel || '');
  document.getElementById('sign-out').hidden = !HV.isAuthed();
  const privacy = document.getElementById('privacy-all');
  privacy.checked = !!state.privacy;
  document.getElementById('privacy-all-wrap').hidden = !HV.isAuthed();
};

// The wall found is the one signed in to: same address and port.
HV.isWallInUse = function (system) {
  const auth = HV.events.auth;
  if (!HV.isAuthed() || system.host === undefined) return false;
  return system.host === auth.host && (system.port || HV.defaultWallPort) === (auth.controlPort || HV.defaultWallPort);
};

HV.trustBadges = function (system) {
  const out = [];
  // Signed in to it: whatever the search says of pairing, it is the wall in use.
  if (HV.isWallInUse(system)) out.push(HV.h('span.badge.ok', { text: HV.t('signin.inUse') }));
  if (system.duplicateIdConflict) out.push(HV.h('span.badge.bad', { text: HV.t('signin.conflict') }));
  if (system.identityUnverified) out.push(HV.h('span.badge.bad', { text: HV.t('signin.unverified') }));
  else if (system.paired && system.signatureValid) out.push(HV.h('span.badge.ok', { text: HV.t('signin.trusted') }));
  else if (!system.paired && !HV.isWallInUse(system)) out.push(HV.h('span.badge', { text: HV.t('signin.new') }));
  if (!system.signaturePresent) out.push(HV.h('span.badge.warn', { text: HV.t('signin.unsigned') }));
  if (system.pinRequired) out.push(HV.h('span.badge', { text: HV.t('signin.pinRequired') }));
  if (system.joinRequests) out.push(HV.h('span.badge', { text: HV.t('signin.joinOk') }));
  return out;
};

HV.renderDiscovery = function (box) {
  const d = HV.events.discovery;
  box.append(HV.h('div.row-actions', {},
    HV.h('button.btn', { id: 'discover', text: HV.t('signin.discover'),
      disabled: !!d && d.state === 'searching', onclick: () => { HV.wall.searched = true; HV.send('discoverSystems'); } })));
  if (!d) return;
  if (d.state === 'searching') { box.append(HV.h('p.muted.busy-text', { text: HV.t('signin.searching') })); return; }
  if (d.state === 'throttled') { box.append(HV.h('p.muted', { text: HV.t('signin.throttled') })); return; }
  if (d.error) box.append(HV.h('p.error-text', { text: HV.ui(d.error) }));
  const systems = d.systems || [];
  box.append(HV.h('p.muted', { text: systems.length ? HV.plural('signin.found', systems.length) : HV.t('signin.noneFound') }));
  const list = HV.h('ul.systems', { id: 'systems' });
  for (const system of systems) {
    const where = system.host !== undefined ? HV.formatHostPort(system.host, system.port) : '';
    const name = system.displayName || system.systemName || system.hostname || where;
    const inUse = HV.isWallInUse(system);
    list.append(HV.h('li.system', { dataset: { systemId: system.systemId } },
      HV.h('div.system-main', {},
        HV.h('div.system-name', {}, HV.isolate(name)),
        HV.h('div.muted.small', { title: system.systemId },
          HV.joined([where, system.hostname !== name ? system.hostname : ''].filter(Boolean).map(HV.isolate), ' · ')),
        HV.h('div.badges', {}, HV.trustBadges(system))),
      inUse ? null : HV.h('button.btn.primary', { text: HV.t('signin.use'), disabled: system.host === undefined,
        onclick: () => HV.connectTo({ host: system.host, port: system.port }, name) })));
  }
  box.append(list);
};

// A card that has just appeared (the PIN card after Connect, the first
// card at start) takes the focus to its first control, so the keyboard goes
// on where the eye does; a redraw of the same cards, or one while the user
// is typing elsewhere on the view, leaves the focus alone.
HV.renderWall = function () {
  const view = document.getElementById('view-wall');
  const before = new Set(Array.from(view.querySelectorAll('.card[data-card]'), (c) => c.dataset.card));
  HV.redraw('view-wall', HV.drawWall);
  if (HV.currentView !== 'wall') return;
  // The answer to a search the user started: the keyboard goes on at the
  // first wall found that can be used, else at the search button again.
  const d = HV.events.discovery;
  const searchEnded = HV.wall.searched && d && d.state !== 'searching';
  if (searchEnded) HV.wall.searched = false;
  if (HV.typingIn(view)) return;
  if (searchEnded) {
    const found = view.querySelector('#systems .system button:not(:disabled)') || document.getElementById('discover');
    if (found) { found.focus(); return; }
  }
  for (const card of view.querySelectorAll('.card[data-card]')) {
    if (before.has(card.dataset.card)) continue;
    const first = HV.firstControl(card);
    if (first) { first.focus(); return; }
  }
};

HV.drawWall = function (view) {
  HV.clear(view);
  if (!HV.events.auth) {
    // The program answers the first request within moments; offering forms before would show a wrong state.
    view.append(HV.h('div.empty-state', { id: 'starting' }, HV.h('h2.busy-text', { text: HV.t('status.starting') })));
    return;
  }
  const auth = HV.events.auth || { status: 'unauth', mode: 'pin', host: '', controlPort: 0 };
  const hostShown = HV.formatHostPort(auth.host, auth.controlPort);
  const title = HV.wallTitle(auth);
  view.append(HV.h('div.view-head', {}, HV.h('h1', { text: HV.t('signin.title') })));

  // The notices that last (a refused certificate, an unread settings file)
  // are over every view, this one included: said once, not again here.
  if (auth.signedOut) view.append(HV.h('div.banner.info', { id: 'signed-out', role: 'status' }, HV.h('span', {}, HV.uiNodes(auth.signedOut))));
  const authError = HV.wall.authError && HV.wall.connecting === null ? { id: 'auth-error', text: HV.authText(HV.wall.authError, auth) } : null;

  // Signing in: only to a wall that answered (its configuration is known).
  const card = HV.h('div.card.signin', { id: 'signin-card', dataset: { card: ['signin', auth.status, auth.mode, auth.host, auth.controlPort].join(' ') } });
  if (auth.status === 'authed') {
    card.append(HV.h('h2', {}, HV.tb('signin.signedIn', { host: title })),
      HV.h('p.muted', {}, HV.t('signin.as') + ' ', HV.isolate(auth.clientLabel || '')),
      HV.h('div.row-actions', {}, HV.h('button.btn', { id: 'logout', text: HV.t('signin.signOut'), onclick: (e) => HV.onSignOut(e.currentTarget) })));
  } else if (auth.status === 'authing') {
    card.append(HV.h('h2.busy-text', { text: HV.t('signin.authing') }));
  } else if (auth.status === 'awaiting-approval') {
    card.append(HV.h('h2.busy-text', { text: HV.t('signin.waiting') }),
      HV.h('div.row-actions', {}, HV.h('button.btn', { id: 'cancel-join', text: HV.t('signin.cancelJoin'), onclick: () => { HV.endStep(true); HV.send('cancelJoin'); } })));
  } else {
    const pinForm = () => {
      const pin = HV.h('input', { id: 'pin', type: 'password', inputmode: 'numeric', autocomplete: 'off',
        value: HV.wall.pinDraft, 'aria-describedby': HV.wall.pinError ? 'pin-error' : authError ? 'auth-error' : null,
        oninput: (e) => { HV.wall.pinDraft = e.target.value; } });
      return HV.h('form.inline-form', { id: 'pin-form', onsubmit: (e) => {
        e.preventDefault();
        HV.endStep();
        const box = document.getElementById('pin');
        if (!box.value.trim()) { HV.wall.pinError = HV.t('signin.pinEmpty'); HV.renderWall(); HV.focusPin(); return; }
        HV.takeStep();
        HV.send('login', { pin: box.value }); HV.wall.pinDraft = ''; box.value = '';
        HV.renderWall();
      } },
      HV.field(HV.t('signin.pin'), pin), HV.h('button.btn.primary', { type: 'submit', text: HV.t('signin.signIn') }));
    };
    if (auth.mode === 'trusted') {
      card.append(HV.h('h2', {}, HV.tb('signin.trustedTitle', { host: title })),
        HV.h('div.row-actions', {}, HV.h('button.btn.primary', { id: 'login-trusted', text: HV.t('signin.signInTrusted'), onclick: () => { HV.endStep(true); HV.takeStep(); HV.send('loginTrusted'); } })));
    } else if (auth.mode === 'request') {
      card.append(HV.h('h2', {}, HV.tb('signin.requestTitle', { host: title })),
        HV.h('div.row-actions', {}, HV.h('button.btn.primary', { id: 'request-join', text: HV.t('signin.request'), onclick: () => { HV.endStep(true); HV.takeStep(); HV.send('requestJoin'); } })),
        HV.h('p.muted', { text: HV.t('signin.orPin') }), pinForm());
    } else {
      card.append(HV.h('h2', {}, HV.tb('signin.pinTitle', { host: title })), pinForm());
    }
  }
  const chosen = auth.status === 'authed' || auth.status === 'authing' || auth.status === 'awaiting-approval' ||
    (auth.configured && !!auth.host && HV.wall.connecting === null);
  if (auth.status !== 'authed') card.append(HV.messageSlot('signin-message', HV.wall.pinError ? { id: 'pin-error', text: HV.wall.pinError } : authError));
  if (chosen) view.append(card);

  // Which wall: by address or found on the network.
  const hostInput = HV.h('input', { id: 'control-host', type: 'text', spellcheck: 'false', placeholder: HV.t('signin.hostHint'),
    value: HV.wall.hostDraft !== null ? HV.wall.hostDraft : HV.wall.connecting !== null ? HV.wall.connecting : hostShown,
    'aria-invalid': HV.wall.addressError ? 'true' : null,
    oninput: (e) => { HV.wall.hostDraft = e.target.value; } });
  HV.fitHint(hostInput, 260);
  const connect = HV.h('div.card', { id: 'connect-card', dataset: { card: 'connect' } },
    HV.h('h2', { text: HV.t(chosen ? 'signin.otherWall' : 'signin.chooseWall') }),
    HV.h('form.inline-form', { id: 'connect-form', onsubmit: (e) => {
      e.preventDefault();
      // The program's reader decides what the text names, as it does for
      // --host: the page neither parses nor refuses it.
      HV.connectTo({ address: document.getElementById('control-host').value.trim() });
    } },
    HV.field(HV.t('signin.hostLabel'), hostInput), HV.h('button.btn' + (chosen ? '' : '.primary'), { type: 'submit', text: HV.t('signin.connect') })),
    // The answer to the address: its error, the wait, or why the wall cannot be used.
    HV.wall.connecting !== null ? HV.h('div.message-slot', { id: 'connect-message' },
      HV.h('p.muted.busy-text', { id: 'connecting' }, HV.tb('signin.connecting', { host: HV.wall.connecting })))
      : HV.messageSlot('connect-message', HV.wall.addressError ? { id: 'address-error', text: HV.wall.addressError } : chosen ? null : authError));
  HV.renderDiscovery(connect);
  view.append(connect);

  // Site key for discovery: of no use on the first screen, before any wall
  // was named or searched for.
  if (!auth.host && !HV.events.discovery && !auth.siteKeySet) return;
  const key = HV.h('input', { id: 'site-key', type: 'password', autocomplete: 'off' });
  view.append(HV.h('div.card', { id: 'site-key-card', dataset: { card: 'site-key' } },
    HV.h('form.inline-form', { id: 'site-key-form', onsubmit: (e) => {
      e.preventDefault();
      const box = document.getElementById('site-key');
      HV.send('setSiteKey', { siteKey: box.value });
      box.value = '';
    } },
    HV.field(HV.t('signin.siteKey'), key, HV.t('signin.siteKeyHint')),
    HV.h('button.btn', { type: 'submit', text: HV.t('signin.siteKeySave') })),
    HV.h('p.muted.small', { id: 'site-key-state', text: auth.siteKeySet ? HV.t('signin.siteKeySet') : HV.t('signin.siteKeyNone') })));
};

HV.focusPin = function () {
  const pin = document.getElementById('pin');
  if (pin && HV.currentView === 'wall') { pin.focus(); pin.select(); }
};

// Sign-out stops the live sources on the wall (they return at the next
// sign-in), so with any live it asks once more, as stop all does: the
// question stays until it is answered; a click elsewhere, Esc or another
// view takes it back.
HV.signOutArmed = null;
HV.disarmSignOut = function () {
  const btn = HV.signOutArmed;
  if (!btn) return;
  HV.signOutArmed = null;
  btn.textContent = HV.t('signin.signOut');
  btn.classList.remove('armed');
};
HV.onSignOut = function (btn) {
  const live = HV.sources().filter((s) => !s.missing).length;
  if (live && HV.signOutArmed !== btn) {
    HV.disarmSignOut();
    HV.signOutArmed = btn;
    btn.textContent = HV.plural('signin.confirmSignOut', live);
    btn.classList.add('armed');
    return;
  }
  HV.disarmSignOut();
  HV.endStep(true);
  HV.send('logout');
};
document.addEventListener('click', (e) => {
  if (HV.signOutArmed && (!e.target.closest || !e.target.closest('#sign-out, #logout'))) HV.disarmSignOut();
}, true);
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') HV.disarmSignOut(); });

HV.on('auth', (e) => {
  const wasStatus = HV.lastAuthStatus;
  const wasAuthed = wasStatus === 'authed';
  const errorKey = e.error ? e.error.key : '';
  const refused = e.status === 'unauth' && !!errorKey && (wasStatus === 'authing' || wasStatus === 'awaiting-approval' || errorKey !== HV.lastAuthError);
  // The card the sign-in is made on: another way of signing in or another wall.
  const card = [e.mode, e.host, e.controlPort].join(' ');
  const otherCard = HV.lastAuthCard !== undefined && card !== HV.lastAuthCard;
  // A refusal that comes with another card than the one the step was taken
  // on (the wall now asks for another way of signing in) answered a card
  // that is gone, and leaves with it.
  const stepGone = !!HV.wall.stepCard && HV.wall.stepCard !== card;
  HV.lastAuthStatus = e.status;
  HV.lastAuthError = errorKey;
  HV.lastAuthCard = card;
  // A change of state or of card ends the step and its message; a new
  // refusal is the message of the step that follows.
  if (e.status !== wasStatus || otherCard) HV.endStep();
  if (!e.error) HV.wall.authError = null;
  if (refused) { HV.endStep(); HV.wall.authError = stepGone ? null : e.error; }
  if (e.status !== 'authing' && e.status !== 'awaiting-approval') HV.wall.stepCard = null;
  // The answer to the address request: the program names the request it
  // ended. A typed wall that did not answer leaves the wall in use as it
  // was; the box keeps the address and says why under it.
  if (HV.wall.connecting !== null && e.answered && e.answered === HV.wall.connectingId) {
    if (e.attempt && e.attempt.id === e.answered) {
      HV.wall.hostDraft = HV.wall.connecting;
      HV.wall.addressError = HV.h('span', {}, HV.authText(e.attempt.error));
    }
    HV.wall.connecting = null;
    HV.wall.connectingId = null;
  }
  HV.renderHeader();
  HV.renderBanners();
  if (HV.currentView === 'wall' || !HV.isAuthed()) HV.renderWall();
  // An address the user is typing keeps the keys and the view.
  const typing = HV.typingIn(document.getElementById('view-wall'));
  if (!HV.isAuthed() && (wasAuthed || !HV.currentView)) HV.show('wall');
  else if (HV.isAuthed() && !wasAuthed && (HV.currentView === 'wall' || !HV.currentView) && !typing) {
    HV.show('sources');
    HV.focusHeading('sources');
  }
  // A refused PIN is typed again at once.
  if (refused && !typing) HV.focusPin();
});
HV.on('discovery', () => { if (HV.currentView === 'wall') HV.renderWall(); });
