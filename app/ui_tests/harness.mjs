// What every page test needs: a page host of its own on a free port with a
// fresh data directory, a headless Chromium, and small helpers for the
// flows the tests share (dialogs, opening a database, screenshots).
//
// Environment:
//   QV_PAGE_HOST       path of the qv-page-host binary (required)
//   QV_UI_DIR          the page's folder (default: app/ui of this checkout)
//   QV_SCREENSHOT_DIR  where screenshots go; none are taken when unset
//   QV_CHROMIUM        the browser (default /usr/bin/chromium)
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(process.env.QV_UI_DIR || join(here, '..', 'ui'));
const HOST_START_MS = 15000;
const HOST_STOP_MS = 5000;

export const DESKTOP = { width: 1000, height: 700 };
export const NARROW = { width: 480, height: 820 };

// ---------------------------------------------------------------- page host

export async function startHost() {
  const binary = process.env.QV_PAGE_HOST;
  if (!binary) throw new Error('QV_PAGE_HOST must name the qv-page-host binary');
  const dataHome = mkdtempSync(join(tmpdir(), 'qv-page-test-'));
  const child = spawn(binary, ['--port', '0', '--ui', UI_DIR], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const url = await new Promise((resolveUrl, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`qv-page-host did not start: ${stderr}`)), HOST_START_MS);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`qv-page-host exited with ${code}: ${stderr}`));
    });
  });
  return {
    url,
    dataDir: join(dataHome, 'local.quelvarin'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((done) => child.once('exit', done));
        process.kill(child.pid, 'SIGTERM');
        const timer = setTimeout(() => {
          if (child.exitCode === null) process.kill(child.pid, 'SIGKILL');
        }, HOST_STOP_MS);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dataHome, { recursive: true, force: true });
    },
  };
}

// ---------------------------------------------------------------- browser

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh context (its own storage) with one page, failing the test on any
// script error of the page.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true, ...options });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.pageErrors = [];
  page.on('pageerror', (error) => page.pageErrors.push(error));
  return page;
}

// ---------------------------------------------------------------- flows

// Runs `action`, answering the one confirmation dialog it raises; returns the
// dialog's message, or null when none came.
export async function answerDialog(page, accept, action) {
  let message = null;
  const handler = async (dialog) => {
    message = dialog.message();
    if (accept) await dialog.accept();
    else await dialog.dismiss();
  };
  page.once('dialog', handler);
  try {
    await action();
  } finally {
    page.off('dialog', handler);
  }
  return message;
}

// The page's own module, for its pure helpers.
export function pageModule(page, body, arg) {
  return page.evaluate(
    async ({ body, arg }) => {
      const module = await import('/app.js');
      return new Function('m', 'arg', `return (${body})(m, arg);`)(module, arg);
    },
    { body: body.toString(), arg },
  );
}

// Calls a command the way the page does.
export function invoke(page, command, args = {}) {
  return page.evaluate(({ command, args }) => window.__QV__.core.invoke(command, args), { command, args });
}

export async function setDevicePassword(page, password = 'device-pass') {
  await page.fill('#unlock-pass', password);
  await page.fill('#unlock-pass2', password);
  await page.click('#unlock-btn');
  await page.waitForSelector('#unlock-step2:not(.hidden)');
}

// The page host, a browser and a page on the host's first screen that the
// tests of one file share, with the device password set unless told not to.
// What started is stopped again when a later step fails.
export async function openSession({ devicePassword = true, pageOptions = {} } = {}) {
  const session = { host: await startHost() };
  try {
    session.browser = await launchBrowser();
    session.page = await newPage(session.browser, pageOptions);
    await session.page.goto(session.host.url);
    if (devicePassword) await setDevicePassword(session.page);
  } catch (error) {
    await closeSession(session);
    throw error;
  }
  return session;
}

export async function closeSession(session) {
  await session?.browser?.close();
  await session?.host?.stop();
}

export async function openDatabase(page, name, passphrase) {
  await page.fill('#unlock-path', name);
  await page.fill('#unlock-db-pass', passphrase);
  await page.click('#unlock-db-btn');
  await page.waitForSelector('#app:not(.hidden)');
  await waitForStatus(page, 'Database opened.');
}

export async function waitForStatus(page, text) {
  await page.waitForFunction((want) => document.getElementById('status').textContent === want, text);
}

export async function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

export async function noteTitles(page) {
  return page.$$eval('#note-list .note-item .preview', (items) => items.map((el) => el.textContent));
}

// ---------------------------------------------------------------- screenshots

const SHOT_SIZES = [
  ['', DESKTOP],
  ['-480', NARROW],
];

// Screenshots of the screen as it is now, dark and light at each size
// (by default the desktop size and 480 px wide), named with the size's
// label. The page's theme and size are put back.
export async function shoot(page, name, sizes = SHOT_SIZES) {
  const folder = process.env.QV_SCREENSHOT_DIR;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  // No transition may be caught half-way.
  const before = await page.evaluate(() => {
    const style = document.createElement('style');
    style.id = 'qv-test-no-transitions';
    style.textContent = '*, *::before, *::after { transition: none !important; }';
    document.head.appendChild(style);
    return document.documentElement.getAttribute('data-theme');
  });
  const size = page.viewportSize();
  for (const [label, viewport] of sizes) {
    await page.setViewportSize(viewport);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await page.screenshot({ path: join(folder, `${name}${label}-${theme}.png`) });
    }
  }
  await page.evaluate((t) => {
    document.getElementById('qv-test-no-transitions').remove();
    if (t === null) document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', t);
  }, before);
  await page.setViewportSize(size);
}
