// The notes screen: titles, the count, new/edit/save/delete, unsaved edits
// when switching notes and at Close, search, and hostile note text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  answerDialog,
  closeSession,
  invoke,
  noteTitles,
  openDatabase,
  openSession,
  pageModule,
  shoot,
  text,
  waitForStatus,
} from './harness.mjs';

let session;
let page;

before(async () => {
  session = await openSession();
  ({ page } = session);
});

after(() => closeSession(session));

const selectedText = () => page.inputValue('#editor-text');

async function clickNote(index) {
  await page.click(`#note-list .note-item:nth-child(${index + 1})`);
}

// Clicks New and answers the new note's id (snapshots share the id counter,
// so ids are read, not guessed).
async function createNote() {
  await clearStatus();
  await page.click('#btn-new');
  await page.waitForFunction(() => /^Created note #\d+$/.test(document.getElementById('status').textContent));
  return Number((await text(page, '#status')).slice('Created note #'.length));
}

// The status line, emptied by hand, so that the next message shows even when
// it repeats the last one.
async function clearStatus() {
  await page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
}

async function saveAndWait(how) {
  await clearStatus();
  if (how === 'button') await page.click('#btn-save');
  else await page.keyboard.press(how);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved #'));
}

test('titles: from the first non-blank line, four words, stop words only when needed', async () => {
  await openDatabase(page, 'titles', 'pass');
  assert.equal(await text(page, '#note-count'), '0 notes');
  await shoot(page, '10-app-empty');

  const cases = [
    ['Meeting notes for the Q3 budget', 'Meeting notes q3 budget'],
    ['The cat', 'The cat'],
    ['Le note della riunione di oggi', 'Le note della riunione'],
    ['Hello, world! Q3/2024 plan', 'Hello world q3 2024'],
    ['\n   \n\tSecond line wins\nthird', 'Second line wins'],
    ['----\nwords later', '(empty)'],
    ['', '(empty)'],
    ['   ', '(empty)'],
    ['ÉCOLE d\u2019été à Paris', 'École d été à'],
    ['cafe\u0301 au lait', 'Cafe au lait'], // the combining mark splits the word
    ['ßtraße groß', 'SStraße groß'],
    ['日本語 のノート', '日本語 のノート'],
    ['<img src=x onerror=alert(1)>', 'Img src x onerror'],
  ];
  for (const [payload] of cases) await invoke(page, 'put', { collection: 'notes', payload });
  await pageModule(page, (m) => m.refreshNotes());
  assert.deepEqual(
    await noteTitles(page),
    cases.map(([, title]) => title),
  );
  assert.equal(await text(page, '#note-count'), `${cases.length} notes`);
  const meta = await page.$eval('#note-list .note-item .meta', (el) => el.textContent);
  assert.match(meta, /^#1 \u2014 \d{4}-\d\d-\d\d \d\d:\d\d$/);

  // The helpers themselves, on what the list cannot show.
  const helpers = await pageModule(page, (m) => ({
    missing: m.makeTitle(undefined),
    date: m.fmtDate(new Date(2024, 2, 5, 9, 7, 42).getTime()),
    dateTime: m.fmtDateTime(new Date(2024, 2, 5, 9, 7, 42).getTime()),
    escaped: m.escapeHtml(`&<>"'`),
  }));
  assert.deepEqual(helpers, {
    missing: '(empty)',
    date: '2024-03-05 09:07',
    dateTime: '2024-03-05 09:07:42',
    escaped: '&amp;&lt;&gt;&quot;&#39;',
  });
  await answerDialog(page, true, () => page.click('#btn-close'));
});

test('hostile note text is shown as text and runs nothing', async () => {
  await openDatabase(page, 'hostile', 'pass');
  const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>&amp;';
  await invoke(page, 'put', { collection: 'notes', payload: hostile });
  await pageModule(page, (m) => m.refreshNotes());
  await clickNote(0);
  assert.equal(await selectedText(), hostile);
  await saveAndWait('button');
  await page.fill('#editor-text', 'second');
  await saveAndWait('button');
  await page.click('#btn-history');
  await page.waitForSelector('#history-panel:not(.hidden)');
  const preview = await page.$eval('#history-list .version-preview', (el) => el.textContent);
  assert.equal(preview, hostile.slice(0, 80));
  assert.equal(await page.$$eval('#note-list img, #history-list img, #note-list script', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$eval('#note-list .preview', (el) => el.textContent), 'Second');
  await answerDialog(page, true, () => page.click('#btn-close'));
});

test('notes: count, new, edit, save by button and by Ctrl+S, delete accepted and dismissed', async () => {
  await openDatabase(page, 'daily', 'pass');
  assert.equal(await text(page, '#note-count'), '0 notes');
  assert.equal(await createNote(), 1);
  assert.equal(await text(page, '#note-count'), '1 note');
  assert.equal(await text(page, '#editor-id'), '#1');
  assert.match(await text(page, '#editor-dates'), /^created \d{4}-\d\d-\d\d \d\d:\d\d \u2014 updated \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'editor-text');
  assert.deepEqual(await noteTitles(page), ['(empty)']);

  await page.keyboard.type('Grocery list for the weekend\nmilk\neggs');
  await saveAndWait('button');
  // Three significant words only, so the first four words, stop words included.
  assert.deepEqual(await noteTitles(page), ['Grocery list for the']);
  assert.equal(await invoke(page, 'list', { collection: 'notes' }).then((l) => l[0].payload), 'Grocery list for the weekend\nmilk\neggs');

  const second = await createNote();
  assert.equal(await text(page, '#note-count'), '2 notes');
  await page.keyboard.type('  Project plan: ship the page  ');
  await saveAndWait('Control+s');
  // Saved untrimmed.
  assert.equal((await invoke(page, 'list', { collection: 'notes' }))[1].payload, '  Project plan: ship the page  ');
  await page.keyboard.type('!');
  await saveAndWait('Meta+s');
  assert.equal((await invoke(page, 'list', { collection: 'notes' }))[1].payload, '  Project plan: ship the page  !');

  // Ctrl+Shift+S is not a save.
  await page.keyboard.type('?');
  await page.keyboard.press('Control+Shift+S');
  await page.waitForTimeout(100);
  assert.equal((await invoke(page, 'list', { collection: 'notes' }))[1].payload, '  Project plan: ship the page  !');
  await saveAndWait('button');
  assert.deepEqual(await noteTitles(page), ['Grocery list for the', 'Project plan ship page']);
  assert.match(await text(page, '.note-item.selected .meta'), new RegExp(`^#${second} `));
  assert.equal(await page.$$eval('.note-item.selected', (els) => els.length), 1);
  await shoot(page, '11-app-editing');

  // Delete, dismissed then accepted.
  const question = await answerDialog(page, false, () => page.click('#btn-delete'));
  assert.equal(question, `Delete note #${second}?`);
  assert.equal(await text(page, '#note-count'), '2 notes');
  assert.equal(await text(page, '#editor-id'), `#${second}`);
  await answerDialog(page, true, () => page.click('#btn-delete'));
  await waitForStatus(page, 'Note deleted.');
  assert.equal(await text(page, '#note-count'), '1 note');
  assert.ok(await page.$eval('#editor-active', (el) => el.classList.contains('hidden')));
  assert.ok(!(await page.$eval('#editor-empty', (el) => el.classList.contains('hidden'))));
  assert.deepEqual(page.pageErrors, []);
});

test('unsaved edits: switching notes and Close ask first, and Cancel keeps everything', async () => {
  // Continues in "daily": note #1 is left; add a second one.
  const other = await createNote();
  await page.keyboard.type('Second note');
  await saveAndWait('button');

  await clickNote(0);
  assert.equal(await text(page, '#editor-id'), '#1');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' (edited)');

  // Switching, dismissed: same note, same text, still unsaved.
  let question = await answerDialog(page, false, () => clickNote(1));
  assert.equal(question, 'Discard unsaved changes?');
  assert.equal(await text(page, '#editor-id'), '#1');
  assert.match(await selectedText(), /\(edited\)$/);
  // Close, dismissed: still in the database with the edit.
  question = await answerDialog(page, false, () => page.click('#btn-close'));
  assert.equal(question, 'Discard unsaved changes?');
  assert.ok(!(await page.$eval('#app', (el) => el.classList.contains('hidden'))));
  assert.match(await selectedText(), /\(edited\)$/);
  // The window asks the page the same before it closes, and closes on true.
  for (const accept of [false, true]) {
    let answer;
    question = await answerDialog(page, accept, async () => {
      answer = await page.evaluate(() => window.qvConfirmClose());
    });
    assert.equal(question, 'Discard unsaved changes?');
    assert.equal(answer, accept);
    assert.match(await selectedText(), /\(edited\)$/);
  }
  // Switching, accepted: the other note, the edit dropped.
  await answerDialog(page, true, () => clickNote(1));
  assert.equal(await text(page, '#editor-id'), `#${other}`);
  assert.equal(await selectedText(), 'Second note');
  // A clean editor switches and closes without a question.
  assert.equal(await answerDialog(page, true, () => clickNote(0)), null);
  let closes;
  assert.equal(
    await answerDialog(page, false, async () => {
      closes = await page.evaluate(() => window.qvConfirmClose());
    }),
    null,
  );
  assert.equal(closes, true);
  assert.equal(await text(page, '#editor-id'), '#1');
  assert.doesNotMatch(await selectedText(), /edited/);

  // Close with an edit, accepted: back to step 2, nothing kept.
  await page.keyboard.type(' again');
  question = await answerDialog(page, true, () => page.click('#btn-close'));
  assert.equal(question, 'Discard unsaved changes?');
  await page.waitForSelector('#unlock:not(.hidden)');
  assert.ok(await page.$eval('#app', (el) => el.classList.contains('hidden')));
  assert.ok(await page.$eval('#unlock-step1', (el) => el.classList.contains('hidden')));
  assert.equal(await page.inputValue('#unlock-path'), 'mynotes');
  assert.equal(await text(page, '#file-location-path'), '~/.local/share/local.quelvarin/mynotes.qv');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-db-pass');
  await shoot(page, '12-after-close');

  await openDatabase(page, 'daily', 'pass');
  assert.ok(await page.$eval('#editor-active', (el) => el.classList.contains('hidden')));
  assert.doesNotMatch((await invoke(page, 'list', { collection: 'notes' }))[0].payload, /again|edited/);
  // Save without a selection does nothing (the button is out of sight: click it from the script).
  await page.evaluate(() => document.getElementById('btn-save').click());
  await page.waitForTimeout(100);
  assert.equal(await text(page, '#status'), 'Database opened.');
});

test('search narrows after typing and the × button clears it', async () => {
  // "daily" holds "Grocery list for the weekend..." (#1) and "Second note".
  const trip = await createNote();
  await page.keyboard.type('Weekend trip to the lake');
  await saveAndWait('button');
  assert.equal(await text(page, '#note-count'), '3 notes');
  assert.equal(await page.$eval('#search-clear', (el) => el.style.display), 'none');

  await page.fill('#search-input', 'weekend');
  assert.equal(await page.$eval('#search-clear', (el) => el.style.display), '');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '2 notes');
  assert.deepEqual(await noteTitles(page), ['Grocery list for the', 'Weekend trip to the']);
  await page.fill('#search-input', 'weekend lake');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 note');
  await page.fill('#search-input', 'nothingmatches');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '0 notes');
  await page.fill('#search-input', 'lake');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 note');
  await shoot(page, '13-search');

  // The engine's search finds the version snapshots too ("notes" is in each
  // of them); the page lists only notes.
  const hits = await invoke(page, 'search', { query: 'notes' });
  const noteHits = hits.filter((r) => r.collection === 'notes');
  assert.ok(hits.length > noteHits.length, 'snapshots are among the hits');
  await page.fill('#search-input', 'notes');
  await page.waitForFunction(
    (want) => document.getElementById('note-count').textContent === want,
    `${noteHits.length} ${noteHits.length === 1 ? 'note' : 'notes'}`,
  );
  assert.deepEqual(
    await page.$$eval('#note-list .note-item .meta', (items) => items.map((el) => el.textContent.split(' ')[0])),
    noteHits.map((r) => `#${r.id}`),
  );
  await page.fill('#search-input', 'lake');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 note');

  // A new note during a search is created but not selected.
  const hidden = await createNote();
  assert.ok(hidden > trip);
  assert.equal(await text(page, '#editor-id'), `#${trip}`);
  assert.equal(await text(page, '#note-count'), '1 note');

  await page.click('#search-clear');
  assert.equal(await page.inputValue('#search-input'), '');
  assert.equal(await page.$eval('#search-clear', (el) => el.style.display), 'none');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '4 notes');

  // Spaces only show every note.
  await page.fill('#search-input', '   ');
  await page.waitForTimeout(300);
  assert.equal(await text(page, '#note-count'), '4 notes');
  await page.click('#search-clear');
  assert.deepEqual(page.pageErrors, []);
});

test('a failed list refresh stays in view, and edits typed while a save is on its way stay unsaved', async () => {
  // Still in "daily" with note #1 among others.
  await clickNote(0);
  const id = (await text(page, '#editor-id')).slice(1);

  // Hold the answer of update until the user has typed more.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/invoke/update', async (route) => {
    await held;
    await route.continue();
  });
  await page.fill('#editor-text', 'sent with the save');
  await clearStatus();
  await page.click('#btn-save');
  await page.focus('#editor-text');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' and typed after it');
  release();
  await waitForStatus(page, `Saved #${id}`);
  await page.unroute('**/invoke/update');
  const question = await answerDialog(page, false, () => clickNote(1));
  assert.equal(question, 'Discard unsaved changes?');
  assert.equal(await selectedText(), 'sent with the save and typed after it');
  await saveAndWait('button');

  // The refresh after a change fails: the change is reported with the failure behind it.
  await page.route('**/invoke/list', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('the disk is on fire') }),
  );
  await page.fill('#editor-text', 'changed again');
  await clearStatus();
  await page.click('#btn-save');
  await waitForStatus(page, `Saved #${id} Failed to list notes: the disk is on fire`);
  assert.equal(await page.$eval('#status', (el) => el.style.fontWeight), '600');
  await page.click('#btn-close');
  await page.fill('#unlock-path', 'daily');
  await page.fill('#unlock-db-pass', 'pass');
  await page.click('#unlock-db-btn');
  await waitForStatus(page, 'Database opened. Failed to list notes: the disk is on fire');
  await page.unroute('**/invoke/list');
  assert.deepEqual(page.pageErrors, []);
});
