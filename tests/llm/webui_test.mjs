// llama-server's web UI, served from the server itself, over loopback.
//   routes   the UI's routes as the release's server answers them: the chat
//            page at /, none with --no-webui, and the UI's files without the
//            key on a server with --api-key (whose API still wants the key)
//   browser  Debian's Chromium, driven by playwright-core, loads the page from
//            the server, sends a message and sees the model's reply appear;
//            a screenshot of the page is left in the output folder
//   node webui_test.mjs routes|browser --bin-dir DIR --models DIR [--out DIR]
//        [--chromium PATH]   (browser: KYO_PLAYWRIGHT_CORE_DIR set; Chromium
//        /usr/bin/chromium unless PATH is given)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: opts, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    'bin-dir': { type: 'string' }, models: { type: 'string' }, out: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
const KEY = 'kyo-test-key';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts llama-server with the tiny chat model on loopback (CPU, two threads,
// short answers) and waits up to 120 s for /health. The default grammar keeps
// the noise model's answers to plain words: random byte tokens can end in a
// broken UTF-8 sequence, which the chat reply's parser refuses.
async function startServer(extra = []) {
  const port = await freePort();
  const env = { ...process.env, GGML_VK_VISIBLE_DEVICES: '' };
  for (const k of Object.keys(env)) if (k.startsWith('LLAMA_ARG_') || k === 'GGML_BACKEND_PATH') delete env[k];
  const args = ['-m', join(opts.models, 'chat.gguf'), '--host', '127.0.0.1', '--port', String(port),
    '-c', '512', '-t', '2', '-n', '16', '--no-warmup', '--grammar', 'root ::= [a-z ]+', ...extra];
  const child = spawn(join(opts['bin-dir'], 'llama-server'), args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  let exited = null;
  child.on('exit', (code, signal) => { exited = signal ?? code; });
  const origin = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (exited === null) { child.kill('SIGKILL'); await new Promise((r) => child.once('exit', r)); }
  };
  const deadline = Date.now() + 120_000;
  for (;;) {
    try {
      const r = await fetch(`${origin}/health`, { signal: AbortSignal.timeout(5000) });
      if (r.status === 200) break;
    } catch { /* not listening yet */ }
    if (exited !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`llama-server ${args.join(' ')} not ready (exit ${exited}): ${stderr}`);
    }
    await sleep(200);
  }
  return { origin, stop };
}

async function withServer(extra, fn) {
  const server = await startServer(extra);
  try { return await fn(server.origin); } finally { await server.stop(); }
}

async function get(url, init = {}) {
  const r = await fetch(url, { ...init, signal: AbortSignal.timeout(30_000) });
  return { status: r.status, type: r.headers.get('content-type') ?? '', body: await r.text() };
}

// The files the UI's service worker and page ask for first.
const UI_FILES = ['/', '/sw.js', '/manifest.webmanifest', '/_app/version.json'];

async function caseRoutes() {
  await withServer([], async (origin) => {
    const page = await get(`${origin}/`);
    assert.equal(page.status, 200, 'GET / of the default server');
    assert.match(page.type, /^text\/html/);
    assert.match(page.body, /<!doctype html>/i);
  });
  await withServer(['--no-webui'], async (origin) => {
    for (const path of UI_FILES) assert.equal((await get(origin + path)).status, 404, `GET ${path} with --no-webui`);
  });
  await withServer(['--api-key', KEY], async (origin) => {
    for (const path of UI_FILES) assert.equal((await get(origin + path)).status, 200, `GET ${path} without the key`);
    const rows = [
      ['GET /props without the key', `${origin}/props`, {}, 401],
      ['POST /completion without the key', `${origin}/completion`,
        { method: 'POST', body: JSON.stringify({ prompt: 'hi', n_predict: 1 }) }, 401],
      ['GET /props with the key', `${origin}/props`, { headers: { Authorization: `Bearer ${KEY}` } }, 200],
    ];
    for (const [what, url, init, want] of rows) assert.equal((await get(url, init)).status, want, what);
  });
}

// The text of the assistant's answer as the server streamed it.
function streamedContent(sse) {
  let text = '';
  for (const line of sse.split('\n')) {
    if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
    const delta = JSON.parse(line.slice(6)).choices?.[0]?.delta;
    if (typeof delta?.content === 'string') text += delta.content;
  }
  return text;
}

async function caseBrowser() {
  const dir = process.env.KYO_PLAYWRIGHT_CORE_DIR;
  assert.ok(dir, 'KYO_PLAYWRIGHT_CORE_DIR is not set');
  const { chromium } = createRequire(join(dir, 'package.json'))('playwright-core');
  const out = opts.out ?? '.';
  mkdirSync(out, { recursive: true });
  await withServer([], async (origin) => {
    const browser = await chromium.launch({
      executablePath: opts.chromium, headless: true, timeout: 60_000,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-proxy-server'],
    });
    try {
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      const page = await context.newPage();
      page.setDefaultTimeout(60_000);
      const elsewhere = []; // of the page and of its service worker
      context.on('request', (req) => {
        const url = req.url();
        if (!url.startsWith(`${origin}/`) && !/^(data|blob):/.test(url)) elsewhere.push(url);
      });
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(String(e)));

      const doc = await page.goto(`${origin}/`, { waitUntil: 'load' });
      assert.equal(doc.status(), 200, 'the page from the server');
      const input = page.locator('textarea');
      await input.waitFor({ state: 'visible' });

      const completion = page.waitForResponse((r) => r.url() === `${origin}/v1/chat/completions`);
      await input.fill('Hello, who are you?');
      await page.locator('button[type="submit"]').click();
      const response = await completion;
      assert.equal(response.status(), 200, 'the chat request the page sent');
      const streamed = streamedContent(await response.text());
      assert.ok(streamed.trim().length > 0, `the server streamed no answer text: ${JSON.stringify(streamed)}`);

      // the question shown as sent, and the answer rendered in the assistant's message
      await page.getByText('Hello, who are you?').first().waitFor();
      const reply = page.locator('[aria-label="Assistant message with actions"] .markdown-content').last();
      await reply.waitFor();
      const words = streamed.match(/[\p{L}\p{N}]{2,}/gu) ?? [];
      const deadline = Date.now() + 60_000;
      let shown = '';
      for (;;) {
        shown = (await reply.innerText()).trim();
        if (shown && words.every((w) => shown.includes(w))) break;
        assert.ok(Date.now() < deadline, `the reply shown ${JSON.stringify(shown)} lacks the streamed ${JSON.stringify(streamed)}`);
        await sleep(200);
      }
      await page.screenshot({ path: join(out, 'webui-chat.png') });
      assert.deepEqual(elsewhere, [], 'requests the page sent past the server');
      assert.deepEqual(pageErrors, [], 'errors thrown in the page');
      console.log(`reply shown: ${JSON.stringify(shown)}`);
    } finally {
      await browser.close();
    }
  });
}

const cases = { routes: caseRoutes, browser: caseBrowser };
const name = positionals[0];
assert.ok(cases[name], `usage: webui_test.mjs ${Object.keys(cases).join('|')} --bin-dir DIR --models DIR [--out DIR]`);
await cases[name]();
console.log(`webui ${name}: ok`);
