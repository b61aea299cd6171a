// The page of `morva serve`: controls for the graph's inputs, every output drawn on a canvas from the
// server's raw RGBA bytes, and the material on a sphere or plane in three.js. The server is asked for
// its state with long polls; a change of an input is posted at once (as a draft while a slider moves).

const $ = (id) => document.getElementById(id);

// What the page shows now, readable by tests through window.morvaPage.
const page = {
  generation: 0,
  graphVersion: -1,
  state: null,
  drawn: {},          // output name -> version on its canvas
  drawnAt: {},        // output name -> performance.now() when drawn
};
window.morvaPage = page;

// ---- Sending changes: one request at a time, later changes merged into the next ----

let pending = null;   // {values, draft}
let sending = false;

function send(name, value, draft) {
  if (!pending) pending = { values: {}, draft: true };
  pending.values[name] = value;
  pending.draft = pending.draft && draft;
  if (!sending) flush();
}

async function flush() {
  sending = true;
  while (pending) {
    const body = pending;
    pending = null;
    try {
      const r = await fetch('/api/inputs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      if (!r.ok) showStatus('input refused: ' + (await r.json()).error);
    } catch (e) {
      showStatus('the server does not answer');
    }
  }
  sending = false;
}

async function upload(name, file) {
  const r = await fetch('/api/file/' + encodeURIComponent(name), {
    method: 'POST', headers: { 'X-File-Name': file.name.replace(/[^\x20-\x7e]/g, '_') }, body: file,
  });
  if (!r.ok) showStatus(name + ': ' + (await r.json()).error);
}

// ---- Controls ----

function sliderRange(input, value) {
  const isInt = input.type === 'int';
  const mag = Math.abs(value);
  let min = input.min, max = input.max;
  if (min === undefined) min = value < 0 ? -Math.max(isInt ? 10 : 1, 2 * mag) : 0;
  if (max === undefined) max = Math.max(isInt ? 10 : 1, 2 * mag, min + 1);
  const step = input.step !== undefined ? input.step : isInt ? 1 : (max - min) / 1000;
  return { min, max, step };
}

function numberRow(input, value, onValue) {
  const { min, max, step } = sliderRange(input, value);
  const row = document.createElement('div');
  row.className = 'row';
  const range = Object.assign(document.createElement('input'), { type: 'range', min, max, step, value });
  const box = Object.assign(document.createElement('input'), { type: 'number', step, value: +(+value).toFixed(4) });
  range.addEventListener('input', () => { box.value = range.value; onValue(+range.value, true); });
  range.addEventListener('change', () => onValue(+range.value, false));
  box.addEventListener('change', () => { range.value = box.value; onValue(+box.value, false); });
  row.append(range, box);
  return row;
}

const toHex = (v) => '#' + v.slice(0, 3).map((c) => Math.round(Math.min(1, Math.max(0, c)) * 255).toString(16).padStart(2, '0')).join('');
const fromHex = (h) => [1, 3, 5].map((i) => parseInt(h.substr(i, 2), 16) / 255);

function control(input) {
  const box = document.createElement('div');
  box.className = 'input';
  box.dataset.name = input.name;
  const label = document.createElement('label');
  label.append(input.name + ' ', Object.assign(document.createElement('span'), { className: 'type', textContent: input.type }));
  box.append(label);
  const v = input.value;
  if (input.type === 'float' || input.type === 'int') {
    box.append(numberRow(input, v ?? 0, (x, draft) => send(input.name, x, draft)));
  } else if (input.type === 'color' || input.type === 'colour') {
    const current = (v ?? [0, 0, 0, 1]).slice();
    const row = document.createElement('div');
    row.className = 'row';
    const pick = Object.assign(document.createElement('input'), { type: 'color', value: toHex(current) });
    pick.addEventListener('input', () => { current.splice(0, 3, ...fromHex(pick.value)); send(input.name, current.slice(), true); });
    pick.addEventListener('change', () => send(input.name, current.slice(), false));
    row.append(pick, document.createTextNode('alpha'));
    row.append(numberRow({ type: 'float', min: 0, max: 1 }, current[3], (a, draft) => { current[3] = a; send(input.name, current.slice(), draft); }));
    box.append(row);
  } else if (/^vec[234]$/.test(input.type)) {
    const current = (v ?? []).slice();
    current.forEach((c, k) => {
      box.append(numberRow(input, c, (x, draft) => { current[k] = x; send(input.name, current.slice(), draft); }));
    });
  } else if (input.type === 'text') {
    const text = Object.assign(document.createElement('input'), { type: 'text', value: v ?? '', placeholder: "the text node's own text until one is typed" });
    text.addEventListener('input', () => send(input.name, text.value, false));
    box.append(text);
  } else if (input.type === 'image' || input.type === 'font') {
    const file = Object.assign(document.createElement('input'), { type: 'file', accept: input.type === 'image' ? 'image/png,image/jpeg' : '.ttf,.otf,font/ttf' });
    file.addEventListener('change', () => file.files[0] && upload(input.name, file.files[0]));
    box.append(file);
    if (v && v.file) box.append(Object.assign(document.createElement('div'), { className: 'type', textContent: v.file }));
  }
  return box;
}

// ---- Outputs ----

const figures = new Map();  // output index -> {canvas, caption, version, loading}

function buildOutputs(outputs) {
  const box = $('outputs');
  box.textContent = '';
  figures.clear();
  for (const o of outputs) {
    const fig = document.createElement('figure');
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    canvas.dataset.name = o.name;
    canvas.dataset.version = '0';
    canvas.title = 'click: larger / smaller';
    canvas.addEventListener('click', () => fig.classList.toggle('big'));
    const caption = document.createElement('figcaption');
    fig.append(canvas, caption);
    box.append(fig);
    figures.set(o.index, { canvas, caption, version: 0, loading: false, output: o });
  }
}

async function draw(index) {
  const f = figures.get(index);
  if (!f || f.loading) return;
  f.loading = true;
  try {
    while (f.output.version && f.output.version !== f.version) {
      const r = await fetch('/api/output/' + index);
      if (!r.ok) break;
      const w = +r.headers.get('X-Width'), h = +r.headers.get('X-Height'), version = +r.headers.get('X-Version');
      const bytes = new Uint8ClampedArray(await r.arrayBuffer());
      if (bytes.length !== w * h * 4 || !figures.has(index) || figures.get(index) !== f) break;
      if (f.canvas.width !== w || f.canvas.height !== h) { f.canvas.width = w; f.canvas.height = h; }
      f.canvas.getContext('2d').putImageData(new ImageData(bytes, w, h), 0, 0);
      f.version = version;
      f.canvas.dataset.version = String(version);
      page.drawn[f.output.name] = version;
      page.drawnAt[f.output.name] = performance.now();
      material.update(f.output.name, f.canvas);
      if (version >= f.output.version) break;
    }
  } finally {
    f.loading = false;
  }
}

function caption(f) {
  const o = f.output;
  const ms = o.milliseconds !== undefined ? `${o.milliseconds.toFixed(1)} ms` : '…';
  const name = Object.assign(document.createElement('b'), { textContent: o.name });
  f.caption.replaceChildren(name, ` ${o.width}×${o.height} ${o.format} · ${ms}`);
  if (o.draft) f.caption.append(' ', Object.assign(document.createElement('span'), { className: 'draft', textContent: 'draft' }));
}

// ---- The 3D view ----

const roleTests = {
  color: /(albedo|base_?colou?r|diffuse|colou?r)/i,
  normal: /normal/i,
  roughness: /rough/i,
  metallic: /metal/i,
  height: /(height|displace|bump)/i,
};

const material = {
  three: null, renderer: null, scene: null, mesh: null, mat: null, textures: {}, roles: {}, shape: 'sphere',
  async init() {
    try {
      this.three = await import('/vendor/three.module.js');
    } catch (e) {
      $('three-note').textContent = 'three.js is not installed (make setup installs it)';
      return;
    }
    const THREE = this.three;
    try {
      this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    } catch (e) {
      $('three-note').textContent = 'no WebGL in this browser';
      this.three = null;
      return;
    }
    $('three-note').remove();
    const el = $('three');
    this.renderer.setSize(el.clientWidth, el.clientHeight);
    el.append(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(35, 1, 0.1, 100);
    this.camera.position.set(0, 0, 3.6);
    this.scene.add(new THREE.HemisphereLight(0xffffff, 0x303040, 1.2));
    const sun = new THREE.DirectionalLight(0xffffff, 2.5);
    sun.position.set(2, 2, 3);
    this.scene.add(sun);
    this.mat = new THREE.MeshStandardMaterial({ color: 0xffffff, roughness: 0.6, metalness: 0 });
    this.setShape(this.shape);
    let drag = null;
    el.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, y: e.clientY }; el.setPointerCapture(e.pointerId); });
    el.addEventListener('pointerup', () => { drag = null; });
    el.addEventListener('pointermove', (e) => {
      if (!drag || !this.mesh) return;
      this.mesh.rotation.y += (e.clientX - drag.x) * 0.01;
      this.mesh.rotation.x += (e.clientY - drag.y) * 0.01;
      drag = { x: e.clientX, y: e.clientY };
      this.render();
    });
    this.render();
  },
  setShape(shape) {
    this.shape = shape;
    document.querySelectorAll('#shape-buttons button').forEach((b) => b.classList.toggle('on', b.dataset.shape === shape));
    if (!this.three) return;
    const THREE = this.three;
    if (this.mesh) { this.scene.remove(this.mesh); this.mesh.geometry.dispose(); }
    const geometry = shape === 'plane' ? new THREE.PlaneGeometry(2, 2, 256, 256) : new THREE.SphereGeometry(1, 256, 128);
    this.mesh = new THREE.Mesh(geometry, this.mat);
    if (shape === 'plane') this.mesh.rotation.x = -0.5;
    this.scene.add(this.mesh);
    this.render();
  },
  // Which output feeds which map: the graph's "preview" section, else the outputs' names.
  assign(state) {
    const roles = {};
    for (const role of Object.keys(roleTests)) {
      const node = state.preview[role];
      const o = node ? state.outputs.find((x) => x.node === node) : state.outputs.find((x) => roleTests[role].test(x.name));
      if (o) roles[role] = o.name;
    }
    if (!roles.color && state.outputs.length) roles.color = state.outputs[0].name;
    this.roles = roles;
    if (state.preview.shape && state.preview.shape !== this.shape) this.setShape(state.preview.shape);
    $('roles').textContent = Object.entries(roles).map(([r, n]) => `${r}: ${n}`).join(' · ');
    if (!this.three) return;
    for (const key of Object.keys(this.textures)) { this.textures[key].dispose(); delete this.textures[key]; }
    for (const slot of ['map', 'normalMap', 'roughnessMap', 'metalnessMap', 'displacementMap']) this.mat[slot] = null;
    this.mat.roughness = roles.roughness ? 1 : 0.6;
    this.mat.metalness = roles.metallic ? 1 : 0;
    this.mat.displacementScale = 0.05;
    this.mat.needsUpdate = true;
    this.render();
  },
  update(name, canvas) {
    if (!this.three) return;
    const THREE = this.three;
    for (const [role, output] of Object.entries(this.roles)) {
      if (output !== name) continue;
      const slot = { color: 'map', normal: 'normalMap', roughness: 'roughnessMap', metallic: 'metalnessMap', height: 'displacementMap' }[role];
      let t = this.textures[role];
      if (t && (t.image.width !== t.userData.width || t.image.height !== t.userData.height)) { t.dispose(); t = null; }
      if (!t) {
        t = new THREE.CanvasTexture(canvas);
        t.userData = { width: canvas.width, height: canvas.height };
        t.colorSpace = role === 'color' ? THREE.SRGBColorSpace : THREE.NoColorSpace;
        t.anisotropy = 4;
        this.textures[role] = t;
        this.mat[slot] = t;
        this.mat.needsUpdate = true;
      }
      t.needsUpdate = true;
    }
    this.render();
  },
  render() {
    if (!this.renderer) return;
    if (this.pendingFrame) return;
    this.pendingFrame = requestAnimationFrame(() => { this.pendingFrame = 0; this.renderer.render(this.scene, this.camera); });
  },
};

document.querySelectorAll('#shape-buttons button').forEach((b) => b.addEventListener('click', () => material.setShape(b.dataset.shape)));

// ---- State ----

function showStatus(text) { $('status').textContent = text; }

function apply(s) {
  page.state = s;
  $('file').textContent = s.file;
  const err = s.error;
  $('error').hidden = !err;
  if (err) {
    $('error-where').textContent = err.line ? `${err.file}:${err.line}:${err.column}: ${err.message}` : err.message;
    $('error-text').textContent = (err.excerpt ? err.excerpt + '\n' + ' '.repeat(Math.max(0, err.column - 1)) + '^\n\n' : '') + (err.all || '');
  }
  if (s.graphVersion !== page.graphVersion) {
    page.graphVersion = s.graphVersion;
    const form = $('inputs');
    form.textContent = '';
    for (const input of s.inputs) form.append(control(input));
    buildOutputs(s.outputs);
    material.assign(s);
  }
  for (const o of s.outputs) {
    const f = figures.get(o.index);
    if (!f) continue;
    f.output = o;
    caption(f);
    if (o.version && o.version !== f.version) draw(o.index);
  }
  const r = s.render || {};
  const parts = [];
  if (r.seq) {
    parts.push(`last render ${r.milliseconds.toFixed(1)} ms at ${r.width}×${r.height}` + (r.draft ? ' (draft)' : ''));
    parts.push(`${r.recomputed} of ${r.nodes} nodes recomputed`);
  }
  if (s.busy || s.wanted > s.done) parts.push('rendering…');
  if (r.error) parts.push('failed: ' + r.error);
  if (s.error) parts.push('the graph does not compile: showing the last good render');
  showStatus(parts.join(' · '));
}

async function poll() {
  for (;;) {
    try {
      const r = await fetch(`/api/state?since=${page.generation}&wait=20000`);
      const s = await r.json();
      page.generation = s.generation;
      apply(s);
    } catch (e) {
      showStatus('the server does not answer; retrying');
      await new Promise((ok) => setTimeout(ok, 1000));
    }
  }
}

material.init().then(() => { if (page.state) material.assign(page.state); for (const f of figures.values()) if (f.version) material.update(f.output.name, f.canvas); });
poll();
