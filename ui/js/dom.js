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
    if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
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

// Before a view is drawn afresh: remembers the focused field and what the
// user typed into fields with an id; the returned function puts both back.
HV.keepInput = function (view) {
  const active = document.activeElement;
  const focusId = active && view.contains(active) ? active.id : '';
  const typed = {};
  view.querySelectorAll('input[id][data-typed], textarea[id][data-typed]').forEach((el) => { typed[el.id] = el.value; });
  return function restore() {
    for (const [id, value] of Object.entries(typed)) {
      const el = document.getElementById(id);
      if (el && view.contains(el)) { el.value = value; el.dataset.typed = '1'; }
    }
    const again = focusId && document.getElementById(focusId);
    if (again && view.contains(again)) again.focus();
  };
};
// Draws a view afresh with `draw`, keeping the focus and what was typed.
HV.redraw = function (id, draw) {
  const restore = HV.keepInput(document.getElementById(id));
  draw();
  restore();
};
document.addEventListener('input', (e) => { if (e.target && e.target.dataset) e.target.dataset.typed = '1'; }, true);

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

HV.clear = function (el) { while (el.firstChild) el.removeChild(el.firstChild); return el; };

// Sets text only when it changed, so a redraw does not disturb a selection.
HV.setText = function (el, text) { if (el.textContent !== text) el.textContent = text; };

// A field: label above its control, with an optional hint.
HV.field = function (label, control, hint) {
  const id = control.id || ('f' + Math.random().toString(36).slice(2));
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
HV.select = function (items, value, onchange, id) {
  const sel = HV.h('select', { id, onchange });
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
