// The preview page in headless Chromium against a running `morva serve`: a slider dragged re-renders
// the image it reaches and only the nodes behind it, a broken save shows the compiler's place of the
// fault above the last good render, and the fixed file renders again with the values kept.
//   node browser_test.mjs <morva> <chromium> [--screenshot file.png --graph file.json]
// Exit codes: 0 passed, 1 failed, 77 no browser or driver here (skipped).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [morva, chromiumPath, ...rest] = process.argv.slice(2);
const flag = (name) => { const i = rest.indexOf(name); return i >= 0 ? rest[i + 1] : undefined; };
const screenshot = flag('--screenshot');
const shownGraph = flag('--graph');

let chromium;
try {
  // The driver is the page's own npm package (web/node_modules), installed by the project's setup.
  ({ chromium } = createRequire(new URL('../../web/package.json', import.meta.url))('playwright-core'));
} catch (e) {
  console.log('skipped: playwright-core is not installed (web/node_modules)');
  process.exit(77);
}
if (!chromiumPath || !existsSync(chromiumPath)) {
  console.log('skipped: no Chromium at ' + chromiumPath);
  process.exit(77);
}

// Three leaves: `a` and `b` each reach one; two blends fold them. Moving `b` recomputes leaf_b and
// both blends (3 of 5 nodes); the roughness output (leaf_a) does not change.
const graph = (broken) => `{
  "inputs": [
    {"name": "a", "id": 1, "type": "float", "default": 0.3, "min": 0, "max": 1, "step": 0.01},
    {"name": "b", "id": 2, "type": "float", "default": 0.2, "min": 0, "max": 1, "step": 0.01},
    {"name": "tint", "id": 3, "type": "color", "default": [0.9, 0.6, 0.3, 1]}
  ],
  "nodes": [
    {"name": "leaf_a", "type": "pixel", "format": "grey", "size": 64, "program": "fract(x * 4 + a)"},
    {"name": "leaf_b", "type": "pixel", "format": "colour", "size": 64, "program": "vec4(b, y, ${broken ? 'nosuchname' : '0.5'}, 1)"},
    {"name": "leaf_c", "type": "uniform", "size": 64, "color": "tint"},
    {"name": "mix_ab", "type": "blend", "size": 64, "inputs": ["leaf_c", "leaf_b"], "mode": "multiply", "mask": "leaf_a"},
    {"name": "albedo", "type": "blend", "size": 64, "inputs": ["mix_ab", "leaf_b"], "mode": "add", "opacity": 0.5}
  ],
  "outputs": [
    {"id": 1, "node": "albedo", "format": "rgba8"},
    {"id": 2, "node": "leaf_a", "format": "l8"}
  ],
  "preview": {"color": "albedo", "roughness": "leaf_a"}
}
`;

const dir = mkdtempSync(join(tmpdir(), 'morva-browser-'));
const file = shownGraph || join(dir, 'graph.json');
if (!shownGraph) writeFileSync(file, graph(false));

const server = spawn(morva, ['serve', file, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
let browser;
let failed = false;
const check = (ok, what) => { console.log((ok ? 'ok   ' : 'FAIL ') + what); if (!ok) failed = true; };

try {
  const url = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => { out += d; const m = out.match(/http:\/\/[^\s]+\//); if (m) resolve(m[0]); });
    server.on('exit', (code) => reject(new Error('morva serve ended with ' + code)));
    setTimeout(() => reject(new Error('morva serve did not start')), 30000);
  });
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'] });
  // Screenshots at a lower pixel density keep the picture small for the README and the demo.
  const pg = await browser.newPage({ viewport: { width: 1500, height: 820 }, deviceScaleFactor: screenshot ? 0.6 : 1 });
  pg.setDefaultTimeout(30000);
  await pg.goto(url);
  const state = () => pg.evaluate(() => window.morvaPage.state);
  const drawn = (name) => pg.evaluate((n) => window.morvaPage.drawn[n] || 0, name);
  await pg.waitForFunction(() => {
    const s = window.morvaPage.state;
    return s && s.outputs.length > 0 && s.outputs.every((o) => window.morvaPage.drawn[o.name] > 0);
  });

  if (screenshot) {
    await pg.waitForTimeout(1500);  // the 3D view's first frames
    await pg.screenshot({ path: screenshot });
    console.log('wrote ' + screenshot);
  } else {
    const first = await state();
    check(first.render.recomputed === 5 && first.render.nodes === 5, `first render computes every node (${first.render.recomputed} of ${first.render.nodes})`);
    const albedo0 = await drawn('albedo'), rough0 = await drawn('leaf_a');

    // Drag b's slider from its left part to the right: drafts while moving, the full size at the end.
    const slider = pg.locator('.input[data-name="b"] input[type=range]');
    const box = await slider.boundingBox();
    await pg.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
    await pg.mouse.down();
    for (let k = 1; k <= 8; ++k) await pg.mouse.move(box.x + box.width * (0.2 + 0.07 * k), box.y + box.height / 2, { steps: 2 });
    await pg.mouse.up();
    const value = +(await slider.inputValue());
    await pg.waitForFunction((v) => {
      const s = window.morvaPage.state;
      return s && s.done === s.wanted && !s.render.draft && window.morvaPage.drawn.albedo > v && !s.busy;
    }, albedo0);
    const after = await state();
    check(await drawn('albedo') > albedo0, 'the albedo image changed');
    check(await drawn('leaf_a') === rough0, 'the roughness image (not reached by b) was not sent again');
    check(after.render.recomputed === 3, `the full render recomputed leaf_b and both blends only (${after.render.recomputed})`);
    check(Math.abs(after.inputs.find((i) => i.name === 'b').value - value) < 1e-6, `the server holds the slider's value ${value}`);

    // A broken save: the error with file, line and column; the last render stays on the page.
    writeFileSync(file, graph(true));
    await pg.waitForSelector('#error:not([hidden])');
    const where = await pg.textContent('#error-where');
    check(/graph\.json:9:\d+: /.test(where), `the error names file, line and column: ${where}`);
    check(await drawn('albedo') > 0 && (await pg.locator('figure canvas').count()) === 2, 'the last good render stays');

    // Fixed: the page is rebuilt, the image comes back, b keeps its value.
    writeFileSync(file, graph(false));
    await pg.waitForSelector('#error', { state: 'hidden' });
    await pg.waitForFunction((g) => window.morvaPage.graphVersion > g && window.morvaPage.drawn.albedo > 0, first.graphVersion);
    const fixed = await state();
    check(fixed.graphVersion === first.graphVersion + 1, 'the fixed file was loaded');
    check(Math.abs(+(await slider.inputValue()) - value) < 1e-6, 'the slider kept its value across the reload');
    check((await pg.locator('figure canvas').count()) === 2, 'both outputs are shown again');
  }
} catch (e) {
  console.log('FAIL ' + (e && e.stack ? e.stack : e));
  failed = true;
} finally {
  if (browser) await browser.close();
  server.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
