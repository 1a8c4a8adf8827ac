// A person's road through the program in a real Chromium: open the form page,
// choose files, press the button, read the answer; then check what the server
// stored and printed.
//
// Environment: VANTREL_BINARY (the program), BROWSER_OUT_DIR (where screenshots
// go), CHROMIUM (optional; else chromium is looked up on PATH).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const port = 9999;
const origin = `http://127.0.0.1:${port}`;
const waitMs = 20000;

const binary = process.env.VANTREL_BINARY;
const outDir = process.env.BROWSER_OUT_DIR;

const reportLine =
  /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) NO\.: (\d+) Size: (\d+) KB Name：(.*)$/;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  const names = ['chromium', 'chromium-browser', 'google-chrome-stable', 'google-chrome'];
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, check, ms = waitMs) {
  const deadline = Date.now() + ms;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

function canConnect() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(1000, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// The program in a fresh working directory, its standard output collected.
class Server {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-browser-'));
    this.chunks = [];
    this.stderr = [];
    this.exited = null;
    this.child = spawn(binary, [], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (chunk) => this.chunks.push(chunk));
    this.child.stderr.on('data', (chunk) => this.stderr.push(chunk));
    this.exitPromise = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve();
      });
      this.child.once('error', (error) => {
        this.exited = { error };
        resolve();
      });
    });
  }

  stdout() {
    return Buffer.concat(this.chunks).toString('utf8');
  }

  failure() {
    return `server ended ${JSON.stringify(this.exited)}; stderr: ${Buffer.concat(this.stderr)}`;
  }

  async ready() {
    await until('the listening line', () => {
      if (this.exited) throw new Error(this.failure());
      return this.stdout().includes('Listening Port: 9999\n');
    });
    // The line comes before the socket is bound.
    await until('port 9999', async () => {
      if (this.exited) throw new Error(this.failure());
      return canConnect();
    });
  }

  // What the program printed after its start-up lines.
  afterStartup() {
    const text = this.stdout();
    const marker = 'Listening Port: 9999\n';
    const at = text.indexOf(marker);
    assert.notEqual(at, -1, `no listening line in ${JSON.stringify(text)}`);
    for (const line of text.slice(0, at).split('\n').slice(0, -1)) {
      assert.match(line, /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/, 'address line');
    }
    return text.slice(at + marker.length);
  }

  async stop() {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const killed = await Promise.race([this.exitPromise.then(() => true), sleep(5000)]);
      if (!killed) {
        this.child.kill('SIGKILL');
        await Promise.race([this.exitPromise, sleep(5000)]);
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

let browser;
let sourceDir;
const servers = new Set();
// Should the run end early, leave no server holding the port.
process.on('exit', () => {
  for (const server of servers) if (!server.exited) server.child.kill('SIGKILL');
});

async function startServer(t) {
  const server = new Server();
  servers.add(server);
  t.after(async () => {
    await server.stop();
    servers.delete(server);
  });
  await server.ready();
  return server;
}

async function newPage(t) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(waitMs);
  page.setDefaultNavigationTimeout(waitMs);
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, name), fullPage: true });
}

// Opens the form page and checks that a person sees exactly the chooser and the button.
async function openForm(page) {
  const response = await page.goto(`${origin}/`);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'text/html');
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');

  const controls = await page.$$eval('input, button, select, textarea', (elements) =>
    elements.map((e) => ({
      tag: e.tagName,
      type: e.getAttribute('type'),
      name: e.getAttribute('name'),
      multiple: e.hasAttribute('multiple'),
      value: e.getAttribute('value'),
    })),
  );
  assert.deepEqual(controls, [
    { tag: 'INPUT', type: 'file', name: 'userfile', multiple: true, value: null },
    { tag: 'INPUT', type: 'submit', name: null, multiple: false, value: '上传' },
  ]);
  const form = await page.$eval('form', (f) => ({
    action: f.getAttribute('action'),
    method: f.method,
    enctype: f.enctype,
  }));
  assert.deepEqual(form, { action: '/upload', method: 'post', enctype: 'multipart/form-data' });
  assert.equal(await page.locator('input[type=submit]').isVisible(), true);
  assert.equal(await page.locator('input[type=file]').isVisible(), true);
}

// Presses the button and waits for the answer page.
async function submit(page) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/upload' && r.request().method() === 'POST'),
    page.waitForURL(`${origin}/upload`, { waitUntil: 'load' }),
    page.getByRole('button', { name: '上传' }).click(),
  ]);
  return response;
}

function localSeconds(m) {
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime();
}

// Checks report lines against the expected files and a window of local time.
function checkReport(lines, files, from, to, where) {
  assert.equal(lines.length, files.length, `${where}: ${JSON.stringify(lines)}`);
  lines.forEach((line, i) => {
    const m = reportLine.exec(line);
    assert.ok(m, `${where} line ${i} ${JSON.stringify(line)}`);
    assert.equal(+m[7], i, `${where} line ${i}: position`);
    assert.equal(+m[8], Math.floor(files[i].bytes.length / 1024), `${where} line ${i}: size`);
    assert.equal(m[9], files[i].name, `${where} line ${i}: name`);
    const stamp = localSeconds(m);
    assert.ok(
      stamp >= Math.floor(from / 1000) * 1000 - 1000 && stamp <= to + 1000,
      `${where} line ${i}: time stamp ${line.slice(0, 19)} outside the upload`,
    );
  });
}

before(async () => {
  assert.ok(binary, 'VANTREL_BINARY names the program');
  assert.ok(outDir, 'BROWSER_OUT_DIR names the screenshot folder');
  const executablePath = findChromium();
  assert.ok(executablePath, 'chromium on PATH or in CHROMIUM');
  assert.equal(await canConnect(), false, 'port 9999 is already taken');
  browser = await chromium.launch({
    executablePath,
    headless: true,
    timeout: 60000,
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-gpu',
      '--disable-quic',
    ],
  });
  sourceDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-browser-src-'));
});

after(async () => {
  for (const server of servers) await server.stop();
  if (browser) await browser.close();
  if (sourceDir) fs.rmSync(sourceDir, { recursive: true, force: true });
});

test('three files chosen at once are stored, answered and printed in order', { timeout: 120000 }, async (t) => {
  // Odd sizes so that truncation to whole KiB shows.
  const files = [
    { name: 'notes-1.txt', bytes: Buffer.from('plain ascii line\n'.repeat(120)) },
    { name: '中文.txt', bytes: Buffer.from('上传的文件，中文内容。\n'.repeat(300)) },
    { name: 'blob.bin', bytes: randomBytes(3 * 1024 * 1024 + 1023) },
  ];
  for (const f of files) fs.writeFileSync(path.join(sourceDir, f.name), f.bytes);

  const server = await startServer(t);
  const page = await newPage(t);
  await openForm(page);
  await screenshot(page, 'form.png');

  await page.locator('input[type=file]').setInputFiles(files.map((f) => path.join(sourceDir, f.name)));
  assert.deepEqual(
    await page.$eval('input[type=file]', (input) => [...input.files].map((f) => f.name)),
    files.map((f) => f.name),
  );

  const from = Date.now();
  const response = await submit(page);
  const to = Date.now();
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(await page.evaluate(() => document.contentType), 'text/plain');

  const body = (await response.body()).toString('utf8');
  assert.ok(body.endsWith('\n'), 'the answer ends with a line break');
  const answerLines = body.slice(0, -1).split('\n');
  checkReport(answerLines, files, from, to, 'answer');
  // What the person reads on the page is the same text, Chinese name intact.
  const shown = await page.evaluate(() => document.body.innerText);
  assert.equal(shown.replace(/\n$/, ''), answerLines.join('\n'));
  await screenshot(page, 'answer.png');

  assert.deepEqual(fs.readdirSync(server.dir).sort(), files.map((f) => f.name).sort());
  for (const f of files) {
    const stored = fs.readFileSync(path.join(server.dir, f.name));
    assert.ok(stored.equals(f.bytes), `${f.name} stored byte for byte`);
  }

  // The count line carries no line break: the first report line continues it.
  const printed = await until('three report lines on stdout', () => {
    const text = server.afterStartup();
    return text.split('\n').length > 3 ? text : null;
  });
  await sleep(200);
  assert.equal(server.afterStartup(), printed, 'nothing printed after the report lines');
  const countLine = '总文件数：3 个文件';
  assert.ok(printed.startsWith(countLine), `stdout after start-up: ${JSON.stringify(printed)}`);
  assert.ok(printed.endsWith('\n'));
  const printedLines = printed.slice(countLine.length, -1).split('\n');
  checkReport(printedLines, files, from, Date.now(), 'stdout');
});

test('submitting with no file chosen stores nothing and answers nothing', { timeout: 120000 }, async (t) => {
  const server = await startServer(t);
  const page = await newPage(t);
  await openForm(page);

  const response = await submit(page);
  assert.equal(response.status(), 200);
  assert.equal((await response.body()).length, 0);
  assert.equal(response.headers()['content-type'], undefined);
  assert.equal(await page.evaluate(() => document.body?.innerText ?? ''), '');
  await screenshot(page, 'answer-empty.png');

  assert.deepEqual(fs.readdirSync(server.dir), []);
  const countLine = '总文件数：0 个文件';
  await until('the count line on stdout', () => server.afterStartup().length >= countLine.length);
  await sleep(200);
  assert.equal(server.afterStartup(), countLine);
});
