// The status panel on a slow database: its commands made slow, and run one
// at a time as the program runs them, an open panel keeps at most one
// refresh on its way, and a save made meanwhile waits for no more than the
// slow call in progress.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { closeSession, openDatabase, openSession, text } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await openSession();
  ({ page } = session);
  await openDatabase(page, 'slow', 'pass');
});

after(async () => {
  // A refresh left waiting in the slow queue must not outlive the page.
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await closeSession(session);
});

// Longer than the panel's 2 s period, so that ticks fall due while a
// refresh is still on its way.
const SLOW_MS = 3000;

// Every command of the page, answered one after the other in the order the
// page sent them, export_json SLOW_MS late. Each call: its name, when the
// page sent it and when its answer reached the page.
async function slowCommands() {
  const calls = [];
  let queue = Promise.resolve();
  await page.route('**/invoke/*', (route) => {
    const command = decodeURIComponent(new URL(route.request().url()).pathname.slice('/invoke/'.length));
    const call = { command, sent: Date.now(), answered: null };
    calls.push(call);
    const turn = queue.then(async () => {
      if (command === 'export_json') await sleep(SLOW_MS);
      const response = await route.fetch();
      await route.fulfill({ response });
      call.answered = Date.now();
    });
    queue = turn.catch(() => {});
    return turn;
  });
  return calls;
}

const waitFor = async (what, condition, ms) => {
  const until = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
};

test('an open panel keeps one refresh on its way at most, and a save is not held up behind refreshes', async () => {
  await page.click('#btn-new');
  await page.waitForFunction(() => /^Created note #\d+$/.test(document.getElementById('status').textContent));
  await page.fill('#editor-text', 'first text');
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved'));

  const calls = await slowCommands();
  const opened = Date.now();
  await page.click('#btn-status');
  const slowCall = (n) => calls.filter((c) => c.command === 'export_json')[n];
  await waitFor('the first slow call', () => slowCall(0) !== undefined, 5000);

  // Closing and opening the panel again while the refresh is on its way
  // starts none of its own.
  await page.click('#status-close');
  await page.click('#btn-status');
  await sleep(300);
  assert.equal(calls.filter((c) => c.command === 'page_count').length, 1);

  // Well into the panel's life, several ticks later, a save during a slow call.
  await waitFor(
    'a slow call at least 6 s after opening',
    () => calls.some((c) => c.command === 'export_json' && c.answered === null && c.sent - opened >= 6000),
    15000,
  );
  const during = calls.find((c) => c.command === 'export_json' && c.answered === null && c.sent - opened >= 6000);
  await page.fill('#editor-text', 'second text');
  await page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved'), null, {
    timeout: 6 * SLOW_MS,
  });
  const saved = Date.now();
  assert.ok(during.answered !== null, 'the save was answered before the slow call it was made during');
  assert.ok(
    saved - during.answered < 1500,
    `the save waited ${saved - during.answered} ms after the slow call it was made during`,
  );
  const shownFor = Date.now() - opened;
  await page.unroute('**/invoke/*');

  // At no time were two refreshes on their way: each refresh's first call
  // comes after the previous refresh's last answer.
  const events = [];
  for (const c of calls) {
    if (c.command === 'page_count') events.push([c.sent, +1]);
    if (c.command === 'export_json' && c.answered !== null) events.push([c.answered, -1]);
  }
  events.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let onTheirWay = 0;
  let most = 0;
  for (const [, step] of events) {
    onTheirWay += step;
    most = Math.max(most, onTheirWay);
  }
  assert.equal(most, 1, 'refreshes on their way at once');
  const count = (command) => calls.filter((c) => c.command === command).length;
  const refreshes = count('page_count');
  // One refresh per slow call and tick at most, and the panel kept refreshing.
  assert.ok(refreshes >= 2, `${refreshes} refreshes in ${shownFor} ms`);
  assert.ok(refreshes <= Math.ceil(shownFor / SLOW_MS) + 1, `${refreshes} refreshes in ${shownFor} ms`);
  assert.ok(count('index_term_count') <= refreshes);
  assert.ok(count('export_json') <= refreshes);

  // The figures are those of the database, not a failure.
  await page.waitForFunction(() => document.getElementById('metric-records').textContent === '1', null, {
    timeout: 2 * SLOW_MS,
  });
  assert.match(await text(page, '#metric-pages'), /^\d+$/);
  assert.equal(await page.inputValue('#editor-text'), 'second text');
  await page.click('#status-close');
  assert.deepEqual(page.pageErrors, []);
});
