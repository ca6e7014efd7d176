// The keyboard alone: the notes list is reached with Tab, moved through with
// the arrow keys and opens a note with Enter or Space (asking first about
// unsaved edits, as a click does); a list drawn again keeps the focus; and
// every control shows plainly where the keyboard's focus is, in both themes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  DESKTOP,
  answerDialog,
  closeSession,
  openDatabase,
  openSession,
  pageModule,
  setDevicePassword,
  shoot,
} from './harness.mjs';

let session;
let page;

before(async () => {
  session = await openSession({ devicePassword: false });
  ({ page } = session);
});

after(() => closeSession(session));

const SHOT_SIZES = [
  ['', DESKTOP],
  ['-600', { width: 600, height: 820 }],
];

// What has the focus: an id, or "item <note id>" for a note of the list.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el && el.classList.contains('note-item')) {
      return `item ${/^#(\d+)/.exec(el.querySelector('.meta').textContent)[1]}`;
    }
    return el ? el.id || el.tagName : null;
  });

// The note ids in the order listed.
const listedIds = () =>
  page.$$eval('#note-list .note-item .meta', (metas) => metas.map((m) => /^#(\d+)/.exec(m.textContent)[1]));

const openId = () => page.evaluate(() => document.getElementById('editor-id').textContent.slice(1));

const tabStops = () => page.$$eval('#note-list .note-item', (items) => items.filter((i) => i.tabIndex === 0).length);

async function clearStatus() {
  await page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
}

async function createNote(body) {
  await clearStatus();
  await page.click('#btn-new');
  await page.waitForFunction(() => /^Created note #\d+$/.test(document.getElementById('status').textContent));
  await page.fill('#editor-text', body);
  await clearStatus();
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved'));
}

// The outline the focused element draws, and how it stands out from what
// lies around it: the contrast of its colour with the background it is
// drawn on (the element's own for an outline inside it, else its parents').
const focusRing = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const offset = parseFloat(style.outlineOffset);
    let under = offset < 0 ? el : el.parentElement;
    let background = [0, 0, 0, 0];
    for (; under; under = under.parentElement) {
      background = rgb(getComputedStyle(under).backgroundColor);
      if (background.length === 3 || background[3] > 0) break;
    }
    const a = luminance(rgb(style.outlineColor));
    const b = luminance(background);
    return {
      visible: el.matches(':focus-visible'),
      style: style.outlineStyle,
      width: parseFloat(style.outlineWidth),
      offset,
      contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05),
    };
  });

// Puts the keyboard's focus on `selector`: a key pressed first makes the
// focus that follows the keyboard's, as the web view has it.
async function keyboardFocus(selector) {
  await page.keyboard.press('Shift');
  await page.focus(selector);
}

async function assertRing(what) {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.waitForTimeout(200); // the colours' transitions
    const ring = await focusRing();
    assert.ok(ring.visible, `${what} (${theme}): the focus is the keyboard's`);
    assert.equal(ring.style, 'solid', `${what} (${theme})`);
    assert.ok(ring.width >= 2, `${what} (${theme}): outline ${ring.width}px`);
    assert.ok(ring.contrast >= 3, `${what} (${theme}): contrast ${ring.contrast.toFixed(2)}`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
}

test('the unlock screen shows where the keyboard is: fields and Continue', async () => {
  await page.focus('#unlock-pass');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'unlock-pass2');
  await assertRing('confirm field');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'unlock-btn');
  await assertRing('Continue');
  await shoot(page, '40-keyboard-continue', SHOT_SIZES);
  await setDevicePassword(page);
  await openDatabase(page, 'keys', 'pass');
});

test('Tab reaches the notes list, arrows move, Enter and Space open a note', async () => {
  await createNote('Alpha field notes');
  await createNote('Bravo field notes');
  await createNote('Charlie field notes');
  // Opened again: nothing selected.
  await page.click('#btn-close');
  await openDatabase(page, 'keys', 'pass');
  assert.equal(await page.$eval('#editor-active', (el) => el.classList.contains('hidden')), true);
  const ids = await listedIds();
  assert.equal(ids.length, 3);
  assert.equal(await page.$eval('#note-list', (el) => el.getAttribute('role')), 'listbox');
  assert.equal(await tabStops(), 1, 'the list is one stop of the Tab key');

  // From the search field, Tab: the first note; Enter opens it into the editor.
  await page.focus('#search-input');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), `item ${ids[0]}`);
  await page.keyboard.press('Enter');
  assert.equal(await openId(), ids[0]);
  assert.equal(await focused(), 'editor-text');
  const first = await page.inputValue('#editor-text');
  assert.equal(
    await page.$eval('#note-list .note-item.selected', (el) => el.getAttribute('aria-selected')),
    'true',
  );

  // Back into the list: the open note; arrows, Home and End move the focus
  // alone, and stop at the ends.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), `item ${ids[0]}`);
  await assertRing('a note of the list');
  for (const [key, want] of [
    ['ArrowDown', 1],
    ['ArrowDown', 2],
    ['ArrowDown', 2],
    ['ArrowUp', 1],
    ['Home', 0],
    ['ArrowUp', 0],
    ['End', 2],
  ]) {
    await page.keyboard.press(key);
    assert.equal(await focused(), `item ${ids[want]}`, key);
    assert.equal(await tabStops(), 1, key);
  }
  assert.equal(await openId(), ids[0], 'moving the focus opens nothing');
  await shoot(page, '41-keyboard-list-focus', SHOT_SIZES);

  // Space opens the focused note; neither key reaches the editor as text.
  await page.keyboard.press('Space');
  assert.equal(await openId(), ids[2]);
  const third = await page.inputValue('#editor-text');
  assert.notEqual(third, first);
  assert.ok(!/^\s|\s$/.test(third), JSON.stringify(third));

  // Nothing unsaved: opening another asks nothing.
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('ArrowUp');
  assert.equal(await answerDialog(page, true, () => page.keyboard.press('Enter')), null);
  assert.equal(await openId(), ids[1]);

  // Down from the search field goes into the list too.
  await page.focus('#search-input');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), `item ${ids[1]}`);
});

test('with unsaved edits Enter and Space ask first, and Cancel keeps everything', async () => {
  const ids = await listedIds();
  const open = await openId();
  const other = ids.find((id) => id !== open);
  await page.focus('#editor-text');
  await page.keyboard.press('End');
  await page.keyboard.type(' and more');
  const edited = await page.inputValue('#editor-text');

  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), `item ${open}`);
  await page.keyboard.press('Home');
  for (let i = 0; i < ids.indexOf(other); i++) await page.keyboard.press('ArrowDown');
  for (const key of ['Enter', 'Space']) {
    const asked = await answerDialog(page, false, () => page.keyboard.press(key));
    assert.equal(asked, 'Discard unsaved changes?', key);
    assert.equal(await openId(), open, key);
    assert.equal(await page.inputValue('#editor-text'), edited, key);
    assert.equal(await focused(), `item ${other}`, `${key}: the focus stays on the note`);
  }
  // Still unsaved: asked again, and OK opens the other note.
  assert.equal(await answerDialog(page, true, () => page.keyboard.press('Space')), 'Discard unsaved changes?');
  assert.equal(await openId(), other);
  assert.equal(await focused(), 'editor-text');
});

test('the list drawn again keeps the focus on its note, or on the one in its place', async () => {
  const refresh = () => pageModule(page, (m) => m.refreshNotes());
  const ids = await listedIds();
  await page.focus('#note-list .note-item[tabindex="0"]');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), `item ${ids[1]}`);
  await refresh();
  assert.equal(await focused(), `item ${ids[1]}`);
  assert.equal(await tabStops(), 1);

  // The focused note deleted elsewhere: the focus goes to the note now in its place.
  await page.evaluate((id) => window.__QV__.core.invoke('delete', { id: Number(id) }), ids[1]);
  await refresh();
  const now = await listedIds();
  assert.deepEqual(now, [ids[0], ids[2]]);
  assert.equal(await focused(), `item ${ids[2]}`);

  // A save from the editor and a search from the field leave the focus where it is.
  await page.keyboard.press('Enter');
  assert.equal(await openId(), ids[2]);
  await page.keyboard.type('!');
  await clearStatus();
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved'));
  assert.equal(await focused(), 'editor-text');
  await page.focus('#search-input');
  await page.keyboard.type('alpha');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 note');
  assert.equal(await focused(), 'search-input');
  await page.keyboard.press('Tab'); // the clear button
  assert.equal(await focused(), 'search-clear');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), `item ${ids[0]}`);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter'); // clears the search, and goes away
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '2 notes');
  assert.equal(await page.inputValue('#search-input'), '');
  assert.equal(await focused(), 'search-input');
});

test('every control of the notes screen shows the keyboard focus in both themes', async () => {
  await page.click('#note-list .note-item');
  const controls = [
    '#btn-theme',
    '#btn-new',
    '#btn-export',
    '#btn-import',
    '#btn-close',
    '#search-input',
    '#note-list .note-item[tabindex="0"]',
    '#editor-text',
    '#btn-status',
    '#btn-history',
    '#btn-save',
    '#btn-delete',
  ];
  for (const selector of controls) {
    await keyboardFocus(selector);
    const there = await page.evaluate((s) => document.activeElement === document.querySelector(s), selector);
    assert.equal(there, true, selector);
    await assertRing(selector);
  }
  await keyboardFocus('#btn-save');
  await shoot(page, '42-keyboard-save-focus', SHOT_SIZES);
  await keyboardFocus('#btn-export');
  await shoot(page, '44-keyboard-header-focus', SHOT_SIZES);

  await page.click('#btn-history');
  await page.waitForSelector('#history-panel:not(.hidden)');
  await keyboardFocus('#btn-history-close');
  await assertRing('history close');
  await keyboardFocus('#history-list button.restore');
  await assertRing('Restore');
  await shoot(page, '45-keyboard-restore-focus', SHOT_SIZES);
  await page.click('#btn-status');
  await page.waitForSelector('#status-panel:not(.hidden)');
  await keyboardFocus('#status-close');
  await assertRing('status close');
  await shoot(page, '43-keyboard-status-close', SHOT_SIZES);
  await page.click('#status-close');
  assert.deepEqual(page.pageErrors, []);
});
