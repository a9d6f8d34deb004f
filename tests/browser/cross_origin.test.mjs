// A real headless Chromium calls the service the way the web front end does: from a page of
// another origin, with fetch. It checks what the page's script receives (status, body, the
// headers a cross-origin script may read) and what went over the wire: a gzip-compressed reply
// that the browser decoded, and the CORS preflight that a JSON POST to /api/v1/user triggers.
//
// The service runs from $QS_BINARY (default build/query-service) against the scripted fake broker
// and the fake chat sink of testkit/; the page comes from a small static server on
// another port.
// Chromium is the one on PATH (Debian's `chromium`); no browser is downloaded.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const testkit = path.join(root, 'testkit');
const binary = process.env.QS_BINARY ?? path.join(root, 'build', 'query-service');
const SERVICES = ['frontend', "check'out", '<b>&'];
const EMAIL = 'ada+lovelace&co@example.com';

const children = [];
let browser, page, pageServer, apiOrigin, chatUrl;
const wire = [];        // responses as Chromium's network layer saw them
const preflights = [];  // CORS preflight requests, from the DevTools protocol

// Starts a helper that prints "PORT <n>" and stops when its standard input closes.
async function startHelper(args) {
  const child = spawn('python3', args, { cwd: testkit, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const lines = createInterface({ input: child.stdout });
  for await (const line of lines) {
    const m = /^PORT (\d+)$/.exec(line);
    if (m) return `http://127.0.0.1:${m[1]}`;
  }
  throw new Error(`${args[0]} ended without a port`);
}

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

async function startService(env) {
  const port = await freePort();
  const child = spawn(binary, [], { env: { PATH: process.env.PATH, TZ: 'UTC', QS_TEST_LISTEN: `127.0.0.1:${port}`, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(child);
  let log = '';
  child.stderr.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service not ready:\n${log}`)), 15000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      if (log.includes('Starting HTTP server')) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => reject(new Error(`service exited with ${code}:\n${log}`)));
  });
  return `http://127.0.0.1:${port}`;
}

// The page's script: every call the front end makes, with what the script can see of each.
const PAGE = `<!doctype html><meta charset="utf-8"><title>query service from another origin</title>
<script>
const api = new URL(location.href).searchParams.get('api');
async function call(url, init) {
  try {
    const r = await fetch(url, init);
    return { status: r.status, type: r.type, body: await r.text(), headers: Object.fromEntries(r.headers) };
  } catch (e) {
    return { error: String(e) };
  }
}
window.results = (async () => ({
  list: await call(api + '/api/v1/services/list'),
  error: await call(api + '/api/v1/usage?start=1'),
  signup: await call(api + '/api/v1/user?email=' + encodeURIComponent(${JSON.stringify(EMAIL)}), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ source: 'page' }) }),
  refused: await call(api + '/api/v1/user?email=refused%40example.com', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer t' } }),
}))();
</script>`;

before(async () => {
  const broker = await startHelper(['fake_broker.py', '--exit-on-stdin-eof']);
  // Druid's "array" rows for the services list: the header row, then one row per service.
  await fetch(`${broker}/_broker/script`, {
    method: 'POST',
    body: JSON.stringify({ default: { body: JSON.stringify([['ServiceName'], ...SERVICES.map((s) => [s])]) } }),
  });
  chatUrl = await startHelper(['fake_sinks.py']);
  apiOrigin = await startService({
    DruidClientUrl: broker, DruidDatasource: 'spans',
    TelegramApiUrl: chatUrl, TelegramBotToken: '1234567890:browser-test-token', TelegramChatId: '42',
  });

  pageServer = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  }).listen(0, '127.0.0.1');
  await once(pageServer, 'listening');

  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  // Chromium's sandbox cannot start as root; as any other user it stays on.
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  browser = await chromium.launch({ executablePath, headless: true, args });
  page = await browser.newPage();
  page.on('response', async (response) => {
    if (response.url().startsWith(apiOrigin)) {
      wire.push({ url: response.url(), method: response.request().method(), status: response.status(),
        headers: await response.allHeaders(), requestHeaders: await response.request().allHeaders() });
    }
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  // The page itself never sends OPTIONS: each one is Chromium's preflight.
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') preflights.push({ id: e.requestId, request: e.request });
  });
  cdp.on('Network.responseReceived', (e) => {
    const preflight = preflights.find((p) => p.id === e.requestId);
    if (preflight) preflight.response = e.response;
  });
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  for (const child of children) {
    child.stdin?.end();
    child.kill('SIGTERM');
  }
});

// What the browser reports of the wire (Playwright's response events, the DevTools protocol's
// network events) arrives on its own, and may come after the page's script has finished: wait
// for the record that an assertion reads.
async function eventually(find, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const found = find();
    if (found) return found;
    assert.ok(Date.now() < deadline, `the browser never reported ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function pageResults() {
  const origin = `http://127.0.0.1:${pageServer.address().port}`;
  assert.notEqual(origin, apiOrigin);
  await page.goto(`${origin}/?api=${encodeURIComponent(apiOrigin)}`);
  return page.evaluate(() => window.results);
}

test('a page of another origin reads the service through CORS, compression and preflight', async () => {
  const results = await pageResults();

  // A plain GET: the browser asked for gzip, got it, and handed the script the decoded JSON.
  assert.deepEqual({ status: results.list.status, type: results.list.type }, { status: 200, type: 'cors' });
  assert.deepEqual(JSON.parse(results.list.body), SERVICES);
  assert.equal(results.list.headers['content-type'], 'application/json');
  // Without Access-Control-Expose-Headers a cross-origin script sees only the safelisted ones.
  assert.equal(results.list.headers['content-encoding'], undefined);
  assert.equal(results.list.headers.vary, undefined);
  const listOnWire = await eventually(() => wire.find((w) => w.url.endsWith('/api/v1/services/list')),
    'the services list on the wire');
  assert.match(listOnWire.requestHeaders['accept-encoding'], /(^|, )gzip(,|$)/);
  assert.equal(listOnWire.headers['content-encoding'], 'gzip');
  assert.equal(listOnWire.headers['access-control-allow-origin'], '*');

  // An error reply is readable too: status 400 and the envelope under text/plain.
  assert.equal(results.error.status, 400);
  assert.equal(results.error.headers['content-type'], 'text/plain; charset=utf-8');
  assert.deepEqual(JSON.parse(results.error.body).errors, [{ code: 400, msg: 'end param missing in query' }]);

  // A JSON POST is not a simple request: Chromium sent a preflight first, then the POST.
  assert.deepEqual({ status: results.signup.status, body: results.signup.body }, { status: 200, body: '' });
  const preflightFor = (text) => eventually(
    () => preflights.find((p) => p.request.url.includes(text) && p.response), `a preflight for ${text}`);
  const signup = await preflightFor(encodeURIComponent(EMAIL));
  assert.equal(signup.request.headers['Access-Control-Request-Method'], 'POST');
  assert.equal(signup.request.headers['Access-Control-Request-Headers'], 'content-type');
  assert.equal(signup.response.status, 200);
  assert.equal(signup.response.headers['Access-Control-Allow-Origin'], '*');
  assert.equal(signup.response.headers['Access-Control-Allow-Methods'], 'POST');
  assert.equal(signup.response.headers['Access-Control-Allow-Headers'], 'Content-Type');
  const chat = await (await fetch(`${chatUrl}/_sink/requests`)).json();
  assert.deepEqual(chat.filter((r) => r.kind === 'chat').map((r) => r.text), [EMAIL]);

  // A header outside the allowed list fails the preflight: the POST is never sent.
  const refused = await preflightFor('refused%40example.com');
  assert.equal(refused.request.headers['Access-Control-Request-Headers'], 'authorization,content-type');
  assert.equal(refused.response.headers['Access-Control-Allow-Origin'], undefined);
  assert.match(results.refused.error ?? '', /TypeError/);
  assert.equal(wire.some((w) => w.method === 'POST' && w.url.includes('refused%40example.com')), false);
});
