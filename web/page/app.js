'use strict';
// The bridge's page: the state and levels from the API, kept live by the
// event stream (read with fetch, so that the token goes in a header).

const panels = new Map();   // output index -> panel elements
let token = sessionStorage.getItem('dmxusb-token') || '';
let stream = null;
const kLog = 200;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('data-') || k.startsWith('aria-') || k === 'for' || k === 'role') e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c);
  return e;
}

function headers(json) {
  const h = {};
  if (token) h.Authorization = 'Bearer ' + token;
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

function notice(text) {
  document.getElementById('notice').textContent = text;
}

function log(text) {
  const list = document.getElementById('events');
  const time = new Date().toLocaleTimeString();
  list.prepend(el('li', {}, time + ' ' + text));
  while (list.children.length > kLog) list.lastChild.remove();
}

async function api(method, path, body) {
  const opts = { method, headers: headers(body !== undefined) };
  if (body !== undefined) opts.body = JSON.stringify(body);
  let r;
  try {
    r = await fetch(path, opts);
  } catch (e) {
    notice('the bridge does not answer');
    return null;
  }
  const data = await r.json().catch(() => ({}));
  if (!r.ok) {
    const text = (data && data.error) || r.statusText;
    notice(method + ' ' + path + ': refused (' + r.status + '): ' + text);
    log('refused: ' + text);
    return null;
  }
  if (method !== 'GET') notice('');
  return data;
}

function universeText(o) {
  const parts = [];
  if (o.sacn !== null && o.sacn !== undefined) parts.push('sACN ' + o.sacn);
  if (o.artnet) parts.push('Art-Net ' + o.artnet.net + '.' + o.artnet.subnet + '.' + o.artnet.universe);
  return parts.join(', ') || 'no universe';
}

function buildPanel(i) {
  const id = 'o' + i;
  const p = {};
  p.root = el('section', { class: 'panel', 'data-output': String(i), 'aria-labelledby': id + '-h' });
  p.title = el('h2', { id: id + '-h' });
  p.state = el('span', { class: 'state', 'data-field': 'state' });
  p.facts = el('p', { class: 'facts', 'data-field': 'facts' });
  p.sources = el('tbody');
  const srcTable = el('table', {},
    el('caption', { class: 'sr' }),
    el('thead', {}, el('tr', {}, ...['Source', 'Protocol', 'Address', 'Priority', 'Age', 'Packets'].map(t => el('th', { scope: 'col' }, t)))),
    p.sources);
  p.grid = el('div', { class: 'grid', role: 'list', 'aria-label': 'Levels of output ' + i });
  p.cells = [];
  for (let s = 1; s <= 512; ++s) {
    const c = el('div', { 'data-slot': String(s), role: 'listitem', title: 'slot ' + s }, '0');
    p.cells.push(c);
    p.grid.append(c);
  }
  p.root.append(el('div', { class: 'head' }, p.title, p.state), p.facts,
    el('h3', {}, 'Sources'), el('div', { class: 'table-wrap' }, srcTable),
    el('h3', {}, 'Levels'), p.grid, buildConsole(i, p));
  p.rdm = el('div', { class: 'rdm', 'data-field': 'rdm', hidden: true });
  p.root.append(p.rdm);
  buildRdm(i, p);
  document.getElementById('outputs').append(p.root);
  panels.set(i, p);
  return p;
}

function buildConsole(i, p) {
  const id = 'o' + i;
  p.take = el('button', { type: 'button', 'data-field': 'take' }, 'Take control');
  p.release = el('button', { type: 'button', 'data-field': 'release' }, 'Release');
  p.priority = el('input', { id: id + '-prio', type: 'number', min: 0, max: 200, value: 100 });
  p.slot = el('input', { id: id + '-slot', type: 'number', min: 1, max: 512, value: 1, 'data-field': 'slot' });
  p.value = el('input', { id: id + '-val', type: 'number', min: 0, max: 255, value: 255, 'data-field': 'value' });
  p.fader = el('input', { id: id + '-fader', type: 'range', min: 0, max: 255, value: 255, 'aria-label': 'Level' });
  p.set = el('button', { type: 'button', 'data-field': 'set' }, 'Set');
  p.take.addEventListener('click', () => api('POST', '/api/outputs/' + i + '/console', { take: true, priority: Number(p.priority.value) }));
  p.release.addEventListener('click', () => api('POST', '/api/outputs/' + i + '/console', { take: false }));
  const send = () => {
    const slots = {};
    slots[String(Number(p.slot.value))] = Number(p.value.value);
    return api('POST', '/api/outputs/' + i + '/levels', { slots });
  };
  p.set.addEventListener('click', send);
  p.fader.addEventListener('input', () => { p.value.value = p.fader.value; if (p.taken) send(); });
  p.value.addEventListener('change', () => { p.fader.value = p.value.value; });
  return el('div', {},
    el('h3', {}, 'Console'),
    el('div', { class: 'console' }, p.take, p.release,
      el('label', { for: id + '-prio' }, 'Priority'), p.priority),
    el('div', { class: 'console' },
      el('label', { for: id + '-slot' }, 'Slot'), p.slot,
      el('label', { for: id + '-val' }, 'Level'), p.value, p.fader, p.set));
}

function buildRdm(i, p) {
  p.discover = el('button', { type: 'button', 'data-field': 'discover' }, 'Discover');
  p.progress = el('span', { 'data-field': 'discovering', role: 'status' });
  p.fixtures = el('tbody');
  p.discover.addEventListener('click', async () => {
    if (await api('POST', '/api/outputs/' + i + '/rdm/discover', {})) p.progress.textContent = 'discovering…';
  });
  p.rdm.append(el('h3', {}, 'RDM fixtures'), el('div', { class: 'rdm-bar' }, p.discover, p.progress),
    el('div', { class: 'table-wrap' }, el('table', {},
      el('thead', {}, el('tr', {}, ...['UID', 'Manufacturer', 'Model', 'Label', 'Address', 'Footprint', 'Personality', 'Identify'].map(t => el('th', { scope: 'col' }, t)))),
      p.fixtures)));
}

function fixtureRow(i, f) {
  const tr = el('tr', { 'data-uid': f.uid });
  const ident = el('input', { type: 'checkbox', checked: !!f.identify, 'data-field': 'identify', 'aria-label': 'Identify ' + f.uid });
  ident.addEventListener('change', () => api('POST', '/api/outputs/' + i + '/rdm/' + f.uid + '/identify', { on: ident.checked }));
  const addr = el('input', { type: 'number', min: 1, max: 512, value: f.start_address, 'data-field': 'address', 'aria-label': 'Start address of ' + f.uid });
  const setAddr = el('button', { type: 'button', 'data-field': 'set-address' }, 'Set');
  setAddr.addEventListener('click', async () => {
    if (await api('POST', '/api/outputs/' + i + '/rdm/' + f.uid + '/address', { address: Number(addr.value) })) loadRdm(i);
  });
  tr.append(el('td', {}, f.uid), el('td', {}, String(f.manufacturer ?? '')), el('td', {}, String(f.model ?? '')),
    el('td', {}, String(f.label ?? '')), el('td', {}, addr, setAddr), el('td', {}, String(f.footprint ?? '')),
    el('td', {}, String(f.personality ?? '')), el('td', {}, ident));
  return tr;
}

async function loadRdm(i) {
  const p = panels.get(i);
  let data = null;
  try {
    const r = await fetch('/api/outputs/' + i + '/rdm', { headers: headers(false) });
    data = await r.json();
    if (!r.ok) {
      // An output without RDM here says why in its own panel.
      if (p) p.progress.textContent = data.error || r.statusText;
      return;
    }
  } catch (e) {
    return;
  }
  if (!p || !data) return;
  p.fixtures.replaceChildren(...data.responders.map(f => fixtureRow(i, f)));
  p.progress.textContent = data.discovering ? 'discovering…' : data.responders.length + ' found';
}

function showOutput(o) {
  const p = panels.get(o.index) || buildPanel(o.index);
  p.title.textContent = 'Output ' + o.index + ': ' + o.device + ' (' + (o.kind === 'pro' ? 'DMX USB PRO' : 'OPEN DMX USB') + ')';
  p.state.textContent = o.state;
  p.state.className = 'state state-' + o.state;
  p.root.classList.toggle('lost', o.state === 'lost');
  const count = o.kind === 'pro' ? o.messages + ' messages' : o.frames + ' frames';
  p.facts.textContent = universeText(o) + ' · ' + o.rate + '/s · merge ' + o.merge + ' · loss ' + o.loss + ' · ' + count;
  p.sources.replaceChildren(...(o.sources || []).map(s => el('tr', { 'data-source': s.name, class: s.state === 'held' ? 'held' : '' },
    el('td', {}, s.name + (s.state === 'held' ? ' (held)' : '')), el('td', {}, s.protocol), el('td', {}, s.address || ''),
    el('td', {}, String(s.priority)), el('td', {}, s.age_ms + ' ms'), el('td', {}, String(s.packets)))));
  p.taken = !!(o.console && o.console.taken);
  p.take.textContent = p.taken ? 'Taken (set priority)' : 'Take control';
  p.release.disabled = !p.taken;
  p.set.disabled = !p.taken;
  if (o.rdm) {
    if (p.rdm.hidden) { p.rdm.hidden = false; loadRdm(o.index); }
    if (p.wasDiscovering && !o.rdm.discovering) loadRdm(o.index);
    p.wasDiscovering = o.rdm.discovering;
    if (o.rdm.discovering) p.progress.textContent = 'discovering…';
  }
}

function showState(s) {
  document.getElementById('title').textContent = s.name + ' · dmxusb ' + s.version;
  const seen = new Set();
  for (const o of s.outputs) { showOutput(o); seen.add(o.index); }
  for (const [i, p] of panels) if (!seen.has(i)) { p.root.remove(); panels.delete(i); }
}

function showLevels(m) {
  const p = panels.get(m.output);
  if (!p) return;
  for (let s = 0; s < 512; ++s) {
    const v = String(m.levels[s]);
    const c = p.cells[s];
    if (c.textContent !== v) { c.textContent = v; c.classList.toggle('on', m.levels[s] > 0); }
  }
}

function setConnection(live) {
  const c = document.querySelector('[data-field="connection"]');
  c.textContent = live ? 'live' : 'reconnecting';
  c.className = live ? 'conn-on' : 'conn-off';
}

function dispatch(type, data) {
  let m;
  try { m = JSON.parse(data); } catch (e) { return; }
  if (type === 'state') showState(m);
  else if (type === 'levels') showLevels(m);
  else if (type === 'bridge') log((m.event || 'event') + ' ' + data);
}

async function readStream() {
  const ctl = new AbortController();
  stream = ctl;
  const r = await fetch('/api/events', { headers: headers(false), signal: ctl.signal, cache: 'no-store' });
  if (!r.ok || !r.body) {
    const data = await r.json().catch(() => ({}));
    throw new Error(data.error || r.statusText);
  }
  setConnection(true);
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      let type = 'message', data = '';
      for (const line of block.split('\n')) {
        if (line.startsWith('event: ')) type = line.slice(7);
        else if (line.startsWith('data: ')) data += line.slice(6);
      }
      if (data) dispatch(type, data);
    }
  }
}

async function connect() {
  for (;;) {
    try {
      const s = await api('GET', '/api/state');
      if (s) {
        showState(s);
        for (const i of panels.keys()) {
          const l = await api('GET', '/api/outputs/' + i + '/levels');
          if (l) showLevels(l);
        }
        await readStream();
      }
    } catch (e) {
      if (e && e.message) notice('event stream: ' + e.message);
    }
    setConnection(false);
    await new Promise(r => setTimeout(r, 1000));
  }
}

document.getElementById('token-form').addEventListener('submit', ev => {
  ev.preventDefault();
  token = document.querySelector('[data-field="token"]').value.trim();
  if (token) sessionStorage.setItem('dmxusb-token', token); else sessionStorage.removeItem('dmxusb-token');
  notice(token ? 'token kept for this tab' : 'no token: read-only');
  if (stream) stream.abort();
});
document.querySelector('[data-field="token"]').value = token;
connect();
