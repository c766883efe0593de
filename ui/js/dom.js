// Small DOM helpers shared by the views.
'use strict';

// h('button.btn.primary', {onclick, title, ...}, child, ...): an element.
// Attributes starting with "on" become listeners; "dataset" and "aria" take
// objects; false or null children are skipped.
HV.h = function (spec, attrs, ...children) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') HV.listen(el, name.slice(2), value);
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else if (name === 'text') el.textContent = value;
    else if (name === 'value' || name === 'checked' || name === 'disabled' || name === 'selected') el[name] = value;
    else el.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
};

// A listener goes through one dispatcher per event type, so an update in
// place can give a node the handlers of the node drawn in its stead.
HV.listen = function (el, type, handler) {
  if (!el.hvOn) el.hvOn = {};
  if (!el.hvOn[type]) el.addEventListener(type, HV.dispatch);
  el.hvOn[type] = handler;
};
HV.dispatch = function (e) {
  const handler = this.hvOn && this.hvOn[e.type];
  return handler ? handler.call(this, e) : undefined;
};

// Ids of fields that name none of their own come from a count that starts
// again with each drawing of a view, so a field keeps its id across draws.
HV.idScope = null;
HV.idCount = 0;
HV.autoId = function () { return HV.idScope ? HV.idScope.prefix + '-f' + HV.idScope.next++ : 'f' + HV.idCount++; };

// Two nodes stand for the same thing: same kind, same keys.
HV.sameNode = function (a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== 1) return true;
  if (a.tagName !== b.tagName || a.id !== b.id || a.type !== b.type) return false;
  return ['card', 'key', 'streamId', 'systemId'].every((k) => (a.dataset[k] || '') === (b.dataset[k] || ''));
};
HV.keyed = function (n) {
  return n.nodeType === 1 && !!(n.id || n.dataset.card || n.dataset.key || n.dataset.streamId || n.dataset.systemId);
};

// Brings the live node `live` to what `fresh` shows, keeping the nodes that
// stand for the same thing: the focus, the caret, what is being typed, an
// open list of choices and what the user opened or closed stay as they are.
HV.morph = function (live, fresh) {
  if (live.nodeType !== 1) {
    if (live.nodeValue !== fresh.nodeValue) live.nodeValue = fresh.nodeValue;
    return;
  }
  // Kept as the user left them: what is open, what was typed, a heading
  // that was given the focus.
  const kept = (name) => name === 'open' || name === 'data-typed' || (name === 'tabindex' && live.getAttribute(name) === '-1');
  for (const { name } of Array.from(live.attributes)) if (!fresh.hasAttribute(name) && !kept(name)) live.removeAttribute(name);
  for (const { name, value } of Array.from(fresh.attributes)) {
    if (name === 'open' || live.getAttribute(name) === value) continue;
    // Styles through the style object: the page's policy refuses style attributes.
    if (name === 'style') live.style.cssText = fresh.style.cssText;
    else live.setAttribute(name, value);
  }
  for (const type of Object.keys(live.hvOn || {})) if (!(fresh.hvOn && fresh.hvOn[type])) delete live.hvOn[type];
  for (const [type, handler] of Object.entries(fresh.hvOn || {})) HV.listen(live, type, handler);
  HV.morphChildren(live, fresh);
  if (live.tagName === 'INPUT' && (live.type === 'checkbox' || live.type === 'radio')) {
    if (live.checked !== fresh.checked) live.checked = fresh.checked;
  } else if (live.tagName === 'INPUT' || live.tagName === 'TEXTAREA') {
    if (!live.dataset.typed && live.value !== fresh.value) live.value = fresh.value;
  } else if (live.tagName === 'SELECT') {
    if (live.selectedIndex !== fresh.selectedIndex) live.selectedIndex = fresh.selectedIndex;
  }
};
HV.morphChildren = function (live, fresh) {
  let at = live.firstChild;
  for (const f of Array.from(fresh.childNodes)) {
    let match = at && HV.sameNode(at, f) ? at : null;
    if (!match && HV.keyed(f)) {
      for (let c = at ? at.nextSibling : null; c; c = c.nextSibling) if (HV.sameNode(c, f)) { match = c; break; }
    }
    if (!match) { live.insertBefore(f, at); continue; }
    if (match !== at) live.insertBefore(match, at);
    HV.morph(match, f);
    at = match.nextSibling;
  }
  while (at) { const next = at.nextSibling; live.removeChild(at); at = next; }
};

// Draws view `id` with `draw(view)` and updates the open view in place to
// what was drawn, so a view redrawn on every event loses nothing the user
// is in the middle of. Handlers read their fields when they run (from the
// event or by id): the nodes of a drawing that had a live counterpart are
// dropped.
HV.redraw = function (id, draw) {
  const live = document.getElementById(id);
  const fresh = live.cloneNode(false);
  HV.idScope = { prefix: id, next: 0 };
  try { draw(fresh); } finally { HV.idScope = null; }
  // A kept node moved to its new place loses the focus on the way (a card
  // drawn above the field being typed in): it is given back, caret and all.
  const active = live.contains(document.activeElement) ? document.activeElement : null;
  const caret = active && typeof active.selectionStart === 'number'
    ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null;
  HV.morphChildren(live, fresh);
  if (active && active.isConnected && document.activeElement !== active) {
    active.focus({ preventScroll: true });
    if (caret) active.setSelectionRange(...caret);
  }
};
document.addEventListener('input', (e) => { if (e.target && e.target.dataset) e.target.dataset.typed = '1'; }, true);

// The user is typing into a field of `box` (text not yet sent): an answer
// arriving meanwhile is shown, but takes neither the keyboard nor the view.
HV.typingIn = function (box) {
  const el = document.activeElement;
  return !!box && !!el && box.contains(el) && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') &&
    !!el.dataset.typed && el.value !== '';
};

// The first control of `box` the keyboard can reach, or null.
HV.firstControl = function (box) {
  return Array.from(box.querySelectorAll('input:not([type=hidden]), select, textarea, button, summary, [tabindex="0"]'))
    .find((el) => !el.disabled && el.getClientRects().length > 0) || null;
};

// Puts the focus on the heading of view `name`, so the next Tab goes on
// from the top of what the user now sees.
HV.focusHeading = function (name) {
  const heading = document.querySelector('#view-' + name + ' h1');
  if (!heading) return;
  heading.tabIndex = -1;
  heading.focus();
};

// The width in px `text` takes in the page's own font.
HV.textWidth = function (text) {
  const style = getComputedStyle(document.body);
  const context = HV.measuring || (HV.measuring = document.createElement('canvas').getContext('2d'));
  context.font = style.fontStyle + ' ' + style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
  return context.measureText(String(text)).width;
};

// A text box wide enough for its whole hint (its padding and border take
// 22 px; 4 more keep the last letter clear), within what its card has.
HV.fitHint = function (input, least) {
  const width = Math.max(least, Math.ceil(HV.textWidth(input.placeholder)) + 26);
  // Through the style object: the page's policy refuses style attributes.
  input.style.width = width + 'px';
  input.style.maxWidth = '100%';
  if (!input.title) input.title = input.placeholder;
  return input;
};

HV.clear = function (el) { while (el.firstChild) el.removeChild(el.firstChild); return el; };

// Sets text only when it changed, so a redraw does not disturb a selection.
HV.setText = function (el, text) { if (el.textContent !== text) el.textContent = text; };

// A field: label above its control, with an optional hint.
HV.field = function (label, control, hint) {
  const id = control.id || HV.autoId();
  control.id = id;
  return HV.h('div.field', {}, HV.h('label', { for: id, text: label }), control,
    hint ? HV.h('div.hint', { text: hint }) : null);
};

// A field of a grid that takes the whole row.
HV.wideField = function (field) { field.classList.add('wide'); return field; };

HV.checkbox = function (label, checked, onchange, id) {
  const input = HV.h('input', { type: 'checkbox', checked, id, onchange });
  return HV.h('label.check', {}, input, HV.h('span', { text: label }));
};

// Each choice reads in its own direction: in a right-to-left page a
// left-to-right name ("VP9 (wall: ...)") that is too long is cut at its end,
// not its first letters.
// The choice shown is also the list's hover text, whole where the box cuts it.
HV.select = function (items, value, onchange, id) {
  const chosen = items.find((item) => item.value === value) || items[0];
  const sel = HV.h('select', { id, title: chosen ? chosen.label : null, onchange: (e) => {
    const option = e.target.options[e.target.selectedIndex];
    if (option) e.target.title = option.textContent;
    if (onchange) onchange(e);
  } });
  for (const item of items) sel.append(HV.h('option', { value: item.value, dir: 'auto', text: item.label, selected: item.value === value }));
  return sel;
};

// A picture from base64 JPEG text, or an empty placeholder.
HV.setPicture = function (img, data) {
  const src = data ? 'data:image/jpeg;base64,' + data : '';
  if (img.dataset.src !== src) {
    img.dataset.src = src;
    if (src) img.src = src; else img.removeAttribute('src');
  }
  img.classList.toggle('empty', !src);
};

HV.formatBytes = function (bytes) {
  const units = HV.t('files.sizeUnits').split(' ');
  let n = Number(bytes) || 0;
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return (i ? n.toFixed(1) : String(n)) + ' ' + units[i];
};

HV.formatDuration = function (ms) {
  const s = Math.round((Number(ms) || 0) / 1000);
  const pad = (v) => String(v).padStart(2, '0');
  return (s >= 3600 ? Math.floor(s / 3600) + ':' + pad(Math.floor(s / 60) % 60) : Math.floor(s / 60)) + ':' + pad(s % 60);
};
