// A long note: saved again and again from the editor, with the status line
// saying when its previous text was too long for History, and a text too
// long to save kept in the editor, unsaved.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { answerDialog, closeSession, invoke, openDatabase, openSession, shoot, text } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await openSession();
  ({ page } = session);
});

after(() => closeSession(session));

const SENTENCE = 'The quick brown fox jumps over the lazy dog near the river bank. ';
// About `bytes` bytes of prose (all ASCII, so bytes and characters agree).
const prose = (bytes) => SENTENCE.repeat(Math.ceil(bytes / SENTENCE.length)).slice(0, bytes);

async function clearStatus() {
  await page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
}

// Clicks Save and answers the status line it ends with.
async function save() {
  await clearStatus();
  await page.click('#btn-save');
  await page.waitForFunction(() => /^(Saved|Failed)/.test(document.getElementById('status').textContent));
  return {
    status: await text(page, '#status'),
    weight: await page.$eval('#status', (el) => el.style.fontWeight),
  };
}

const storedText = async (id) =>
  (await invoke(page, 'list', { collection: 'notes' })).find((n) => n.id === id).payload;

// Whether closing the window now would ask first (the question is dismissed).
async function closeAsks() {
  let closes;
  const question = await answerDialog(page, false, async () => {
    closes = await page.evaluate(() => window.qvConfirmClose());
  });
  assert.equal(closes, question === null);
  return question;
}

test('a note of about 7,000 bytes is saved twice, and the second save says History did not keep the first', async () => {
  await openDatabase(page, 'long', 'pass');
  await page.click('#btn-new');
  await page.waitForFunction(() => /^Created note #\d+$/.test(document.getElementById('status').textContent));
  const id = Number((await text(page, '#status')).slice('Created note #'.length));

  // Pasted, then typed on at the end.
  const first = `${prose(6990)}Draft one.`;
  await page.fill('#editor-text', prose(6990));
  await page.focus('#editor-text');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('Draft one.');
  assert.equal(await page.inputValue('#editor-text'), first);
  assert.equal(await closeAsks(), 'Discard unsaved changes?');

  // The empty text it replaced is kept as a version.
  assert.deepEqual(await save(), { status: `Saved #${id}`, weight: 'normal' });
  assert.equal(await storedText(id), first);
  assert.equal(await closeAsks(), null);

  await page.focus('#editor-text');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' Draft two.');
  const second = `${first} Draft two.`;
  assert.deepEqual(await save(), {
    status: `Saved #${id}. The previous version was too long to keep in History.`,
    weight: 'normal',
  });
  assert.equal(await page.inputValue('#editor-text'), second);
  assert.equal(await storedText(id), second);
  assert.equal(await closeAsks(), null, 'saved: nothing left unsaved');
  await shoot(page, '14-long-note-saved');
  const history = await invoke(page, 'history', { id });
  assert.deepEqual(
    history.map((entry) => entry.payload),
    [''],
  );

  // Unchanged, it saves again as usual.
  assert.deepEqual(await save(), { status: `Saved #${id}`, weight: 'normal' });
  assert.deepEqual(page.pageErrors, []);
});

test('a text too long to save (2,000 words, 14.5 KB) stays in the editor, unsaved, and closing still asks', async () => {
  // Continues in "long" with the note of the test before selected.
  const id = Number((await text(page, '#editor-id')).slice(1));
  const saved = await page.inputValue('#editor-text');
  const words = ['notebook', 'kitchen', 'garden', 'window', 'morning', 'letter', 'yellow', 'sunny', 'river', 'planets'];
  const tooLong = Array.from({ length: 2000 }, (_, i) => words[i % words.length]).join(' ');
  assert.equal(tooLong.length, 14599);
  await page.fill('#editor-text', tooLong);

  // Sealed, the record would need 45 + 5 + 14599 + 28 bytes of its 8064-byte page.
  assert.deepEqual(await save(), {
    status: 'Failed to save: record payload too large: 14677 bytes, max 8064',
    weight: '600',
  });
  assert.equal(await page.inputValue('#editor-text'), tooLong);
  assert.equal(await storedText(id), saved);
  assert.equal(await closeAsks(), 'Discard unsaved changes?');
  assert.equal(await page.inputValue('#editor-text'), tooLong);

  // Cut back to what fits, it saves; a reopen shows the last saved text.
  const fitting = tooLong.slice(0, 7900);
  await page.fill('#editor-text', fitting);
  assert.deepEqual(await save(), {
    status: `Saved #${id}. The previous version was too long to keep in History.`,
    weight: 'normal',
  });
  await page.click('#btn-close');
  await openDatabase(page, 'long', 'pass');
  await page.click('#note-list .note-item');
  assert.equal(await text(page, '#editor-id'), `#${id}`);
  assert.equal(await page.inputValue('#editor-text'), fitting);
  assert.deepEqual(page.pageErrors, []);
});
