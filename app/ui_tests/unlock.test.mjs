// First start, the device password, opening a database, the file-location
// preview, the missing bridge and the theme.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  DESKTOP,
  NARROW,
  answerDialog,
  launchBrowser,
  newPage,
  openDatabase,
  pageModule,
  setDevicePassword,
  shoot,
  startHost,
  text,
} from './harness.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

test('first start: step 1 checks the two fields, saves the password, and step 2 follows', async () => {
  const page = await newPage(browser);
  await page.goto(host.url);
  await page.waitForSelector('#unlock-step1:not(.hidden)');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-pass');
  assert.ok(await page.$eval('#unlock-step2', (el) => el.classList.contains('hidden')));
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await shoot(page, '01-first-start');

  // The masked fields are plain text inputs that draw discs.
  const masked = await page.$eval('#unlock-pass', (el) => ({
    type: el.type,
    security: getComputedStyle(el).webkitTextSecurity,
    ignores: ['data-1p-ignore', 'data-bwignore'].every((a) => el.hasAttribute(a)),
    lpignore: el.getAttribute('data-lpignore'),
    form: el.getAttribute('data-form-type'),
  }));
  assert.deepEqual(masked, { type: 'text', security: 'disc', ignores: true, lpignore: 'true', form: 'other' });

  // A message draws its bar only while it has text.
  const bar = () => page.$eval('#unlock-error', (el) => getComputedStyle(el).borderLeftColor);
  assert.equal(await bar(), 'rgba(0, 0, 0, 0)');

  const cases = [
    { pass: '', pass2: 'filled', error: 'Password is required.' },
    { pass: 'one', pass2: 'two', error: 'Passwords do not match.' },
    { pass: ' same', pass2: 'same', error: 'Passwords do not match.' }, // not trimmed
  ];
  for (const c of cases) {
    await page.fill('#unlock-pass', c.pass);
    await page.fill('#unlock-pass2', c.pass2);
    await page.click('#unlock-btn');
    assert.equal(await text(page, '#unlock-error'), c.error, JSON.stringify(c));
  }
  assert.notEqual(await bar(), 'rgba(0, 0, 0, 0)');
  assert.equal(existsSync(join(host.dataDir, 'password.enc')), false);
  await shoot(page, '02-step1-error');

  await setDevicePassword(page, 'correct horse');
  assert.equal(await text(page, '#unlock-error'), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv-setup-done')), '1');
  assert.ok(existsSync(join(host.dataDir, 'password.enc')));
  assert.equal(await page.inputValue('#unlock-pass'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-path');
  assert.equal(await text(page, '#unlock-btn'), 'Continue');

  await page.reload();
  await page.waitForSelector('#unlock-step2:not(.hidden)');
  assert.ok(await page.$eval('#unlock-step1', (el) => el.classList.contains('hidden')));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-path');
  await shoot(page, '03-step2');
  await page.context().close();
});

test('unlock: validation, the engine error verbatim, the passphrase field emptied, "Database opened."', async () => {
  const page = await newPage(browser);
  await page.goto(host.url);
  await page.evaluate(() => localStorage.setItem('qv-setup-done', '1'));
  await page.reload();
  await page.waitForSelector('#unlock-step2:not(.hidden)');

  await page.fill('#unlock-path', '   ');
  await page.fill('#unlock-db-pass', 'kept');
  await page.click('#unlock-db-btn');
  assert.equal(await text(page, '#unlock-db-error'), 'Name is required.');
  assert.equal(await page.inputValue('#unlock-db-pass'), 'kept');
  await page.fill('#unlock-path', 'vault');
  await page.fill('#unlock-db-pass', '');
  await page.click('#unlock-db-btn');
  assert.equal(await text(page, '#unlock-db-error'), 'Passphrase is required.');

  // A database with one note, opened with Enter in the passphrase field.
  await page.fill('#unlock-db-pass', 'right passphrase');
  await page.press('#unlock-db-pass', 'Enter');
  await page.waitForSelector('#app:not(.hidden)');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Database opened.');
  assert.match(await text(page, '#db-path'), /local\.quelvarin\/vault\.qv$/);
  assert.equal(await page.inputValue('#unlock-db-pass'), '');
  await page.click('#btn-new');
  await page.fill('#editor-text', 'locked away');
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved #'));
  await page.click('#btn-close');
  await page.waitForSelector('#unlock:not(.hidden)');

  await page.fill('#unlock-path', 'vault');
  await page.fill('#unlock-db-pass', 'wrong passphrase');
  await page.click('#unlock-db-btn');
  await page.waitForFunction(() => document.getElementById('unlock-db-error').textContent !== '');
  assert.equal(await text(page, '#unlock-db-error'), 'decryption failed: authentication tag mismatch');
  assert.equal(await page.inputValue('#unlock-db-pass'), '');
  assert.equal(await text(page, '#unlock-db-btn'), 'Unlock');
  assert.equal(await page.$eval('#unlock-db-btn', (el) => el.disabled), false);
  await shoot(page, '04-step2-wrong-passphrase');

  await openDatabase(page, 'vault', 'right passphrase');
  assert.equal(await text(page, '#note-count'), '1 note');
  assert.deepEqual(page.pageErrors, []);
  // Leave the database closed for the next test.
  await answerDialog(page, true, () => page.click('#btn-close'));
  await page.context().close();
});

test('a long error text wraps inside the unlock card', async () => {
  const page = await newPage(browser);
  await page.goto(host.url);
  await page.evaluate(() => localStorage.setItem('qv-setup-done', '1'));
  await page.reload();
  const error =
    'I/O error: failed to lock /home/ada/.local/share/local.quelvarin/' +
    'a_rather_long_database_name_without_any_break_in_it_'.repeat(3) +
    'notes.qv: Resource temporarily unavailable (os error 11)';
  await page.route('**/invoke/open_db', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(error) }),
  );
  await page.fill('#unlock-db-pass', 'pass');
  await page.click('#unlock-db-btn');
  await page.waitForFunction(() => document.getElementById('unlock-db-error').textContent !== '');
  assert.equal(await text(page, '#unlock-db-error'), error);
  for (const viewport of [DESKTOP, NARROW]) {
    await page.setViewportSize(viewport);
    const fit = await page.evaluate(() => {
      const card = document.querySelector('.unlock-card').getBoundingClientRect();
      const line = document.getElementById('unlock-db-error');
      const box = line.getBoundingClientRect();
      return { inside: box.left >= card.left && box.right <= card.right, clipped: line.scrollWidth > line.clientWidth, lines: box.height / parseFloat(getComputedStyle(line).lineHeight) };
    });
    assert.equal(fit.inside, true, `${viewport.width} px`);
    assert.equal(fit.clipped, false, `${viewport.width} px`);
    assert.ok(fit.lines > 2, `${viewport.width} px: the text wraps`);
  }
  await shoot(page, '05-step2-long-error');
  await page.context().close();
});

test('file-location preview follows the name and the system', async () => {
  const page = await newPage(browser);
  await page.goto(host.url);
  await page.evaluate(() => localStorage.setItem('qv-setup-done', '1'));
  await page.reload();
  const preview = () => text(page, '#file-location-path');
  // Headless Chromium on Linux, inside the page host: the "any other system" row.
  assert.equal(await preview(), '~/.local/share/local.quelvarin/mynotes.qv');
  // The preview names the file that Open makes of the name.
  const names = [
    ['my notes 2', 'mynotes2'],
    ['work/../notes 2', 'worknotes2'],
    ['Q3-budget_v2.final', 'Q3-budget_v2final'],
    ['東京', 'default'],
    ['???', 'default'],
    ['café', 'caf'],
    ['', 'mynotes'],
    ['   ', 'mynotes'],
  ];
  for (const [name, file] of names) {
    await page.fill('#unlock-path', name);
    assert.equal(await preview(), `~/.local/share/local.quelvarin/${file}.qv`, name);
  }
  // And Open does use it.
  for (const [name, file] of [
    ['my notes 2', 'mynotes2'],
    ['東京', 'default'],
  ]) {
    await page.fill('#unlock-path', name);
    const shown = await preview();
    await page.fill('#unlock-db-pass', 'pass');
    await page.click('#unlock-db-btn');
    await page.waitForSelector('#app:not(.hidden)');
    assert.equal(shown.slice(shown.lastIndexOf('/') + 1), `${file}.qv`);
    assert.match(await text(page, '#db-path'), new RegExp(`/local\\.quelvarin/${file}\\.qv$`), name);
    assert.ok(existsSync(join(host.dataDir, `${file}.qv`)), name);
    await page.click('#btn-close');
    await page.waitForSelector('#unlock:not(.hidden)');
  }
  await page.context().close();

  // Another system's web view, each as it names itself.
  const agents = [
    // The program's own Linux web view.
    [
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
      '~/.local/share/local.quelvarin/mynotes.qv',
    ],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', '%APPDATA%\\local.quelvarin\\mynotes.qv'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', '~/Library/Application Support/local.quelvarin/mynotes.qv'],
    ['Mozilla/5.0 (Linux; ANDROID 14; Pixel 8) AppleWebKit/537.36', '/data/data/local.quelvarin/files/mynotes.qv'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15', 'Documents/mynotes.qv'],
  ];
  const other = await newPage(browser);
  const devtools = await other.context().newCDPSession(other);
  for (const [userAgent, want] of agents) {
    await devtools.send('Emulation.setUserAgentOverride', { userAgent });
    await other.goto(host.url);
    assert.equal(await other.evaluate(() => navigator.userAgent), userAgent);
    assert.equal(await text(other, '#file-location-path'), want, userAgent);
  }
  await other.context().close();
});

test('without the bridge every command fails with the wrapper error in its text form', async () => {
  const page = await newPage(browser);
  // Serve the page as a plain browser would get it: without the page object.
  await page.route('**/', async (route) => {
    const response = await route.fetch();
    const html = (await response.text()).replace(/<script>[\s\S]*?<\/script>/, '');
    await route.fulfill({ response, body: html });
  });
  await page.goto(host.url);
  assert.equal(await page.evaluate(() => window.__QV__ === undefined), true);
  assert.equal(await text(page, '#file-location-path'), 'Browser storage (OPFS): qv-mynotes.json');
  await page.fill('#unlock-pass', 'p');
  await page.fill('#unlock-pass2', 'p');
  await page.click('#unlock-btn');
  await page.waitForFunction(() => document.getElementById('unlock-error').textContent !== '');
  assert.equal(await text(page, '#unlock-error'), 'Error: the quel varin bridge is not available');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv-setup-done')), null);
  await page.context().close();
});

test('theme: dark by default, the toggle persists across a reload, unknown values fall back to dark', async () => {
  const page = await newPage(browser);
  await page.goto(host.url);
  const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await theme(), 'dark');
  assert.equal(await background(), 'rgb(0, 0, 0)');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv-theme')), 'dark');

  await page.evaluate(() => localStorage.setItem('qv-setup-done', '1'));
  await page.reload();
  await openDatabase(page, 'themes', 'pass');
  await page.click('#btn-theme');
  assert.equal(await theme(), 'light');
  assert.equal(await background(), 'rgb(255, 255, 255)');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv-theme')), 'light');
  // In the light theme the logo is drawn as stored; in the dark one inverted.
  assert.equal(await page.$eval('.logo-small', (el) => getComputedStyle(el).filter), 'none');

  // The two breakpoints are inclusive.
  const shown = (selector) => page.$eval(selector, (el) => getComputedStyle(el).display !== 'none');
  const layout = [
    [769, { path: true, brand: true, column: 'row' }],
    [768, { path: false, brand: true, column: 'column' }],
    [481, { path: false, brand: true, column: 'column' }],
    [480, { path: false, brand: false, column: 'column' }],
  ];
  for (const [width, want] of layout) {
    await page.setViewportSize({ width, height: 700 });
    const got = {
      path: await shown('#db-path'),
      brand: await shown('.brand-name'),
      column: await page.$eval('.app-body', (el) => getComputedStyle(el).flexDirection),
    };
    assert.deepEqual(got, want, `width ${width}`);
  }
  await page.setViewportSize({ width: 1000, height: 700 });

  await page.reload();
  assert.equal(await theme(), 'light');
  await page.evaluate(() => localStorage.setItem('qv-theme', 'sepia'));
  await page.reload();
  assert.equal(await theme(), 'dark');
  assert.equal(await page.$eval('.logo-large', (el) => getComputedStyle(el).filter), 'invert(1)');
  await page.context().close();
});

test('status line: bold for errors, cleared 4 s after the latest message', async () => {
  const page = await newPage(browser);
  await page.clock.install();
  await page.goto(host.url);
  const status = () => page.$eval('#status', (el) => ({ text: el.textContent, weight: el.style.fontWeight }));
  await pageModule(page, (m) => m.setStatus('Failed to save: no', true));
  assert.deepEqual(await status(), { text: 'Failed to save: no', weight: '600' });
  await page.clock.runFor(3000);
  await pageModule(page, (m) => m.setStatus('Saved #1'));
  assert.deepEqual(await status(), { text: 'Saved #1', weight: 'normal' });
  await page.clock.runFor(3000);
  assert.equal((await status()).text, 'Saved #1', 'the newer message restarted the 4 s');
  await page.clock.runFor(1100);
  assert.deepEqual(await status(), { text: '', weight: 'normal' });
  await page.context().close();
});
