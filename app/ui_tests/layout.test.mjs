// The notes screen in small windows: the editor keeps six lines and its
// buttons in view with either panel open; the footer keeps its height; a
// long note opens at its top.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  DESKTOP,
  NARROW,
  closeSession,
  invoke,
  openDatabase,
  openSession,
  pageModule,
  shoot,
  waitForStatus,
} from './harness.mjs';

let session;
let page;

const LONG_NOTE = Array.from({ length: 120 }, (_, i) => `Line ${i + 1} of a long note`).join('\n');

before(async () => {
  session = await openSession();
  ({ page } = session);
  await openDatabase(page, 'layout', 'pass');
  await invoke(page, 'put', { collection: 'notes', payload: LONG_NOTE });
  for (let i = 2; i <= 9; i++) await invoke(page, 'put', { collection: 'notes', payload: `Note number ${i}` });
  // Three versions of the first note, so that the history has a list to show.
  for (const payload of ['first draft', 'second draft', LONG_NOTE]) await invoke(page, 'update', { id: 1, payload });
  await pageModule(page, (m) => m.refreshNotes());
  await page.click('#note-list .note-item');
});

after(() => closeSession(session));

const openPanel = {
  none: async () => {},
  history: async () => {
    await page.evaluate(() => document.getElementById('btn-history').click());
    await page.waitForSelector('#history-panel:not(.hidden) .history-item');
  },
  status: async () => {
    await page.evaluate(() => document.getElementById('btn-status').click());
    await page.waitForSelector('#status-panel:not(.hidden)');
  },
};

async function closePanels() {
  await page.evaluate(() => {
    document.getElementById('btn-history-close').click();
    document.getElementById('status-close').click();
  });
}

// What the user sees of the editor: its text area's height in lines of its
// own line height, and for each element named whether it lies wholly in the
// viewport and is the topmost element at its centre (nothing covers it).
function measure(selectors) {
  return page.evaluate((selectors) => {
    const editor = document.getElementById('editor-text');
    const style = getComputedStyle(editor);
    const inner = editor.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    const seen = {};
    for (const selector of selectors) {
      const el = document.querySelector(selector);
      const box = el.getBoundingClientRect();
      const inView = box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth && box.height > 0;
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      seen[selector] = inView && (top === el || el.contains(top));
    }
    return {
      lines: inner / parseFloat(style.lineHeight),
      seen,
      pageScrolls: document.documentElement.scrollHeight > innerHeight,
    };
  }, selectors);
}

test('small windows: six editor lines and Save/Delete in view, with either panel open', async () => {
  const sizes = [
    DESKTOP,
    { width: 769, height: 560 },
    { width: 768, height: 560 },
    { width: 700, height: 560 },
    { width: 600, height: 600 },
    { width: 481, height: 560 },
    { width: 480, height: 560 },
    { width: 460, height: 560 },
    { width: 460, height: 640 },
    { width: 460, height: 900 },
    NARROW,
  ];
  const panelClose = { none: [], history: ['#btn-history-close'], status: ['#status-close'] };
  for (const size of sizes) {
    await page.setViewportSize(size);
    for (const panel of ['none', 'history', 'status']) {
      await openPanel[panel]();
      const where = `${size.width}x${size.height} with ${panel}`;
      const got = await measure(['#btn-save', '#btn-delete', ...panelClose[panel]]);
      assert.ok(got.lines >= 5.99, `${where}: ${got.lines.toFixed(2)} lines`);
      for (const [selector, seen] of Object.entries(got.seen)) assert.ok(seen, `${where}: ${selector} in view`);
      assert.equal(got.pageScrolls, false, `${where}: the page itself does not scroll`);
      await closePanels();
    }
  }

  // The sizes reported too small, and 480 px wide in a tall window.
  await page.setViewportSize(DESKTOP);
  await openPanel.history();
  await shoot(page, '30-small-history', [
    ['-700x560', { width: 700, height: 560 }],
    ['-460x560', { width: 460, height: 560 }],
    ['-480', NARROW],
  ]);
  await closePanels();
  await openPanel.status();
  await shoot(page, '31-small-status', [
    ['-460x640', { width: 460, height: 640 }],
    ['-460x560', { width: 460, height: 560 }],
    ['-480', NARROW],
  ]);
  await closePanels();
  await page.setViewportSize(DESKTOP);
  assert.deepEqual(page.pageErrors, []);
});

test('the status bar keeps its height when the status line clears', async () => {
  for (const size of [DESKTOP, NARROW]) {
    await page.setViewportSize(size);
    for (const panel of ['none', 'status']) {
      await openPanel[panel]();
      const height = () => page.$eval('.status-bar', (el) => el.getBoundingClientRect().height);
      await pageModule(page, (m) => m.setStatus('Saved #1'));
      const withText = await height();
      await pageModule(page, (m) => m.setStatus(''));
      assert.equal(await height(), withText, `${size.width} px wide, panel ${panel}`);
      await closePanels();
    }
  }
  await page.setViewportSize(DESKTOP);
});

test('a long note opens at its first line, also after it was scrolled', async () => {
  const atTop = () =>
    page.$eval('#editor-text', (el) => ({ scrollTop: el.scrollTop, caret: el.selectionStart, overflows: el.scrollHeight > el.clientHeight }));
  await page.click('#note-list .note-item:nth-child(2)');
  await page.click('#note-list .note-item:nth-child(1)');
  assert.deepEqual(await atTop(), { scrollTop: 0, caret: 0, overflows: true });
  await page.$eval('#editor-text', (el) => {
    el.scrollTop = el.scrollHeight;
  });
  await page.click('#note-list .note-item:nth-child(2)');
  await page.click('#note-list .note-item:nth-child(1)');
  assert.deepEqual(await atTop(), { scrollTop: 0, caret: 0, overflows: true });
  // Saving keeps the place the user is at.
  await page.$eval('#editor-text', (el) => {
    el.scrollTop = 300;
  });
  await page.click('#btn-save');
  await waitForStatus(page, 'Saved #1');
  assert.equal(await page.$eval('#editor-text', (el) => el.scrollTop), 300);
  assert.deepEqual(page.pageErrors, []);
});
