// `morva serve` measured on the page itself, in headless Chromium: from a slider's change event to the
// page showing the render of it (the new picture drawn on its canvas when the picture changed), on the 20-node chain at 1024 x 1024 (each leaf's slider in turn).
//   node bench/serve_page_latency.mjs <morva> [chromium] [changes]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [morva, chromiumPath = '/usr/bin/chromium', count = '60'] = process.argv.slice(2);
const { chromium } = createRequire(new URL('../web/package.json', import.meta.url))('playwright-core');

const leaves = 20;
const inputs = [], nodes = [];
for (let i = 0; i < leaves; ++i) {
  inputs.push({ name: `v${i}`, id: i + 1, type: 'float', default: 0.5, min: 0, max: 1, step: 0.25 });
  nodes.push({ name: `leaf${i}`, type: 'pixel', format: 'colour', size: 1024, program: `vec4(fbm(x * 4 + v${i}, y * 4, 4), y, v${i}, 1)` });
}
let last = 'leaf0';
for (let i = 1; i < leaves; ++i) {
  nodes.push({ name: `mix${i}`, type: 'blend', size: 1024, inputs: [last, `leaf${i}`], mode: 'add', opacity: 0.1 });
  last = `mix${i}`;
}
const dir = mkdtempSync(join(tmpdir(), 'morva-page-bench-'));
const file = join(dir, 'chain.json');
writeFileSync(file, JSON.stringify({ inputs, nodes, outputs: [{ id: 1, node: last, format: 'rgba8', mipmaps: 1 }] }));

const server = spawn(morva, ['serve', file, '--port', '0', '--draft', '1'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((ok) => { let out = ''; server.stdout.on('data', (d) => { out += d; const m = out.match(/http:\/\/[^\s]+\//); if (m) ok(m[0]); }); });
const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'] });
try {
  const pg = await browser.newPage({ viewport: { width: 1500, height: 900 } });
  const t0 = Date.now();
  await pg.goto(url);
  await pg.waitForFunction((n) => window.morvaPage.drawn[n] > 0, last, { timeout: 60000 });
  const first = Date.now() - t0;
  const times = await pg.evaluate(async ({ count, leaves, last }) => {
    const out = [];
    const values = new Array(leaves).fill(0.5);
    for (let k = 0; k < count; ++k) {
      const leaf = k % leaves;
      values[leaf] = values[leaf] === 0.5 ? 0.75 : 0.5;
      const slider = document.querySelector(`.input[data-name="v${leaf}"] input[type=range]`);
      const wanted = window.morvaPage.state.wanted;
      const t = performance.now();
      slider.value = String(values[leaf]);
      slider.dispatchEvent(new Event('change'));
      // Done when the page holds the state of the render that shows the change, with its picture
      // drawn (a change the 8-bit picture does not show sends no new picture).
      for (;;) {
        const s = window.morvaPage.state;
        if (s.wanted > wanted && s.done >= s.wanted && window.morvaPage.drawn[last] === s.outputs[0].version) break;
        if (performance.now() - t > 10000) throw new Error(`change ${k} (v${leaf} = ${values[leaf]}) not shown`);
        await new Promise((ok) => setTimeout(ok, 0));
      }
      out.push(performance.now() - t);
    }
    return out;
  }, { count: +count, leaves, last });
  times.sort((a, b) => a - b);
  const at = (p) => times[Math.min(times.length - 1, Math.round(p * (times.length - 1)))];
  console.log(`page: first picture ${first} ms after opening; slider change to drawn picture over ${times.length} changes: ` +
              `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await browser.close();
  server.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
