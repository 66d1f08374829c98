// Element construction. Strings become text nodes, never markup: every text the server supplies
// (paths, label values, numbers) reaches the page as text only.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'style') Object.assign(el.style, v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function replace(el, ...children) {
  el.replaceChildren();
  append(el, children);
}

export function badge(text, tone) {
  return h('span', { class: `badge badge-${tone}` }, text);
}

export function skeleton(cls = '') {
  return h('div', { class: `skeleton ${cls}`, 'aria-hidden': 'true' });
}

// An icon of the sprite that the build writes beside index.html (/icons.svg#<id>).
export function icon(id, size = 18) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  for (const [k, v] of [['width', size], ['height', size], ['aria-hidden', 'true'], ['class', 'icon']]) svg.setAttribute(k, String(v));
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `/icons.svg#${id}`);
  svg.append(use);
  return svg;
}
