// Version history with restore, export as a download, import through the
// file picker, and the status panel with its chart.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  answerDialog,
  closeSession,
  invoke,
  noteTitles,
  openDatabase,
  openSession,
  shoot,
  text,
  waitForStatus,
} from './harness.mjs';

let session;
let page;
let scratch;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qv-page-files-'));
  // Twice the pixels per CSS pixel, as on a high-density screen.
  session = await openSession({ pageOptions: { deviceScaleFactor: 2 } });
  ({ page } = session);
  await openDatabase(page, 'history', 'pass');
});

after(async () => {
  await closeSession(session);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function clearStatus() {
  await page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
}

async function save(payload) {
  await page.fill('#editor-text', payload);
  await clearStatus();
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved #'));
}

const versions = () =>
  page.$$eval('#history-list .history-item', (items) =>
    items.map((item) => ({
      label: item.querySelector('.version-label')?.textContent ?? null,
      date: item.querySelector('.version-date')?.textContent ?? null,
      preview: item.querySelector('.version-preview')?.textContent ?? null,
      restore: item.querySelector('button.restore') !== null,
    })),
  );
const isHidden = (selector) => page.$eval(selector, (el) => el.classList.contains('hidden'));

// Chooses `path` in the import picker and answers the status line it leads to.
async function importFile(path) {
  await clearStatus();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btn-import')]);
  await chooser.setFiles(path);
  await page.waitForFunction(() => document.getElementById('status').textContent !== '');
  return text(page, '#status');
}

test('history lists the versions, refreshes after a save, and restores one', async () => {
  await page.click('#btn-new');
  await page.waitForFunction(() => /^Created note #\d+$/.test(document.getElementById('status').textContent));
  await page.click('#btn-history');
  await page.waitForSelector('#history-panel:not(.hidden)');
  assert.deepEqual(await versions(), [{ label: null, date: null, preview: 'No previous versions.', restore: false }]);

  await save('First draft\nwith a second line');
  assert.equal((await versions()).length, 1, 'a save with the panel open refreshes it');
  assert.deepEqual((await versions())[0].preview, '(empty)');
  await save('Second draft');
  await save('x'.repeat(100));
  const listed = await versions();
  assert.deepEqual(
    listed.map((v) => [v.label, v.preview, v.restore]),
    [
      ['v1', '(empty)', true],
      ['v2', 'First draft with a second line', true],
      ['v3', 'Second draft', true],
    ],
  );
  for (const v of listed) assert.match(v.date, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await shoot(page, '20-history');

  // Cancelling the question restores nothing.
  const restoreV2 = () => page.click('#history-list .history-item:nth-child(2) button.restore');
  const question = await answerDialog(page, false, restoreV2);
  assert.equal(question, 'Restore to version 2? The current content will be saved as a new version.');
  assert.equal(await page.inputValue('#editor-text'), 'x'.repeat(100));

  await clearStatus();
  await answerDialog(page, true, restoreV2);
  await waitForStatus(page, 'Restored to v2');
  assert.equal(await page.inputValue('#editor-text'), 'First draft\nwith a second line');
  assert.equal(await isHidden('#history-panel'), false);
  const after = await versions();
  assert.equal(after.length, 4);
  assert.equal(after[3].preview, 'x'.repeat(80));
  assert.deepEqual(await noteTitles(page), ['First draft']);

  // Restoring a version that the active search does not find still shows it.
  // The count reads "1 note" before the search as after it: wait for the
  // search itself, which runs a moment after the typing stops.
  const searched = page.waitForResponse((r) => r.url().endsWith('/invoke/search'));
  await page.fill('#search-input', 'first');
  await searched;
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 note');
  await clearStatus();
  await answerDialog(page, true, () => page.click('#history-list .history-item:nth-child(1) button.restore'));
  await waitForStatus(page, 'Restored to v1');
  assert.equal(await text(page, '#note-count'), '0 notes');
  assert.equal(await page.inputValue('#editor-text'), '');
  assert.equal((await versions()).length, 5);
  await page.click('#search-clear');
  await page.waitForFunction(() => document.getElementById('note-count').textContent === '1 note');
  await save('First draft\nwith a second line');

  // Only one panel at a time.
  await page.click('#btn-status');
  assert.equal(await isHidden('#history-panel'), true);
  assert.equal(await isHidden('#status-panel'), false);
  await page.click('#btn-history');
  await page.waitForSelector('#history-panel:not(.hidden)');
  assert.equal(await isHidden('#status-panel'), true);
  await page.click('#btn-history-close');
  assert.equal(await isHidden('#history-panel'), true);
  assert.deepEqual(page.pageErrors, []);
});

test('export downloads the export document; import reads it into another database and refuses a bad file', async () => {
  // The answer of export_json as the page receives it.
  let answered = null;
  await page.route('**/invoke/export_json', async (route) => {
    const response = await route.fetch();
    const body = await response.text();
    answered = JSON.parse(body);
    await route.fulfill({ response, body });
  });
  await clearStatus();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-export')]);
  await waitForStatus(page, 'Exported to quelvarin-export.json');
  assert.equal(download.suggestedFilename(), 'quelvarin-export.json');
  // Inside the window, the window then names the file it wrote, or its failure.
  const saved = (detail) =>
    page.evaluate((detail) => window.dispatchEvent(new CustomEvent('qv-download', { detail })), detail);
  await saved({ path: '/home/ada/quelvarin-export (1).json' });
  assert.equal(await text(page, '#status'), 'Exported to /home/ada/quelvarin-export (1).json');
  assert.equal(await page.$eval('#status', (el) => el.style.fontWeight), 'normal');
  await saved({ error: 'could not create /home/ada/quelvarin-export.json: No space left on device' });
  assert.equal(await text(page, '#status'), 'Export failed: could not create /home/ada/quelvarin-export.json: No space left on device');
  assert.equal(await page.$eval('#status', (el) => el.style.fontWeight), '600');
  const exported = join(scratch, 'export.json');
  await download.saveAs(exported);
  await page.unroute('**/invoke/export_json');
  const content = readFileSync(exported, 'utf8');
  assert.equal(typeof answered, 'string');
  assert.equal(content, answered);
  const exportDoc = JSON.parse(content);
  assert.equal(exportDoc.format, 'quelvarin-export');

  await page.click('#btn-close');
  await openDatabase(page, 'imported', 'other pass');
  assert.equal(await text(page, '#note-count'), '0 notes');

  assert.equal(await importFile(exported), `Imported ${exportDoc.records.length} record(s)`);
  assert.deepEqual(await noteTitles(page), ['First draft']);
  await page.click('#note-list .note-item');
  await page.click('#btn-history');
  await page.waitForSelector('#history-panel:not(.hidden)');
  const snapshots = exportDoc.records.filter((r) => r.collection === '_versions').length;
  assert.ok(snapshots >= 4);
  assert.equal((await versions()).length, snapshots, 'the versions came along');
  await page.click('#btn-history-close');

  // The same file again still counts as a choice.
  assert.equal(await importFile(exported), `Imported ${exportDoc.records.length} record(s)`);

  const cases = [
    ['empty-object.json', '{}'],
    ['not-json.json', 'this is not json'],
  ];
  for (const [name, body] of cases) {
    const path = join(scratch, name);
    writeFileSync(path, body);
    // The reader's own text, as the command gives it.
    const reason = await page.evaluate(
      (json) => window.__QV__.core.invoke('import_json', { json }).then(() => 'succeeded', (error) => error),
      body,
    );
    assert.match(reason, /^import format error: /);
    assert.equal(await importFile(path), `Import failed: ${reason}`, name);
    assert.equal(await page.$eval('#status', (el) => el.style.fontWeight), '600');
  }
  assert.deepEqual(page.pageErrors, []);
});

test('import asks before it replaces stored notes or their versions, and Cancel imports nothing', async () => {
  await page.click('#btn-close');
  await openDatabase(page, 'merge', 'pass');
  const a = await invoke(page, 'put', { collection: 'notes', payload: 'alpha' });
  const b = await invoke(page, 'put', { collection: 'notes', payload: 'beta' });
  await invoke(page, 'update', { id: a, payload: 'alpha 2' }); // keeps "alpha" as a version of a
  const own = JSON.parse(await invoke(page, 'export_json'));
  const snapshot = own.records.find((r) => r.collection === '_versions');
  assert.equal(JSON.parse(snapshot.payload).record_id, a);

  let imports = 0;
  const countImports = (request) => {
    if (request.url().endsWith('/invoke/import_json')) imports++;
  };
  page.on('request', countImports);
  const write = (name, doc) => {
    const path = join(scratch, name);
    writeFileSync(path, typeof doc === 'string' ? doc : JSON.stringify(doc));
    return path;
  };
  const notes = async () => (await invoke(page, 'list', { collection: 'notes' })).map((n) => [n.id, n.payload]);
  const record = (id, payload, extra = {}) => ({
    id,
    collection: 'notes',
    version: 1,
    created_at: 1,
    updated_at: 1,
    deleted: false,
    payload,
    ...extra,
  });
  const doc = (records) => ({ ...own, records });
  // Chooses `path` and answers the question it raises; the question's text.
  const importAnswering = async (path, accept) => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btn-import')]);
    const asked = page.waitForEvent('dialog');
    await chooser.setFiles(path);
    const dialog = await asked;
    const message = dialog.message();
    if (accept) await dialog.accept();
    else await dialog.dismiss();
    // Nothing more would follow a Cancel; give a wrongly sent import the time to show.
    if (!accept) await page.waitForTimeout(200);
    return message;
  };

  // A database's own export replaces nothing: no question.
  assert.equal(
    await answerDialog(page, false, async () => {
      assert.equal(await importFile(write('own.json', own)), `Imported ${own.records.length} record(s)`);
    }),
    null,
  );

  // Another text for a, b as it is, a new note: one note replaced.
  const other = write('other.json', doc([record(a, 'other text'), record(b, 'beta'), record(50, 'new')]));
  const before = await notes();
  imports = 0;
  await page.evaluate(() => {
    document.getElementById('status').textContent = 'as it was';
  });
  const question = await importAnswering(other, false);
  assert.equal(question, 'Importing replaces 1 existing note(s) with the same id. Continue?');
  assert.equal(imports, 0, 'Cancel imports nothing');
  assert.equal(await text(page, '#status'), 'as it was');
  assert.deepEqual(await notes(), before);

  await answerDialog(page, true, async () => {
    assert.equal(await importFile(other), 'Imported 3 record(s)');
  });
  assert.deepEqual(await notes(), [
    [a, 'other text'],
    [b, 'beta'],
    [50, 'new'],
  ]);
  assert.deepEqual(await noteTitles(page), ['Other text', 'Beta', 'New']);

  // What else a user loses counts too, once per note: a version of a taken
  // over by another record, b marked deleted with its text unchanged, a's
  // own record turned into a record of another collection. The document
  // here is in the engine's array form.
  const asArray = (r) => [r.id, r.collection, r.version, r.created_at, r.updated_at, r.deleted, r.payload];
  const cases = [
    [[record(snapshot.id, 'hijack')], 1],
    [[record(b, 'beta', { deleted: true })], 1],
    [[record(a, 'other text', { collection: 'drafts' })], 1],
    [[record(snapshot.id, 'hijack'), record(b, 'beta', { deleted: true }), record(50, 'new')], 2],
    [[record(a, 'other text', { created_at: 7, updated_at: 9, version: 4 }), record(99, 'fresh')], 0],
  ];
  for (const [records, replaced] of cases) {
    const path = write('array.json', JSON.stringify([own.format, own.version, own.exported_at, records.map(asArray)]));
    imports = 0;
    if (replaced === 0) {
      const asked = await answerDialog(page, false, async () => {
        assert.equal(await importFile(path), `Imported ${records.length} record(s)`);
      });
      assert.equal(asked, null, JSON.stringify(records));
      assert.equal(imports, 1);
    } else {
      const asked = await importAnswering(path, false);
      assert.equal(asked, `Importing replaces ${replaced} existing note(s) with the same id. Continue?`, JSON.stringify(records));
      assert.equal(imports, 0);
    }
  }
  page.off('request', countImports);
  assert.deepEqual(page.pageErrors, []);
  // Back to the database of the test before, for the next one.
  await page.click('#btn-close');
  await openDatabase(page, 'imported', 'other pass');
});

test('an import that replaces the open note: an editor without edits shows the new text, unsaved edits stay unsaved', async () => {
  await page.click('#btn-close');
  await openDatabase(page, 'follow', 'pass');
  const create = async (payload) => {
    await clearStatus();
    await page.click('#btn-new');
    await page.waitForFunction(() => /^Created note #\d+$/.test(document.getElementById('status').textContent));
    await save(payload);
    return Number((await text(page, '#editor-id')).slice(1));
  };
  const other = await create('other note');
  const id = await create('stored text');
  const own = JSON.parse(await invoke(page, 'export_json'));
  const stored = own.records.find((r) => r.id === id);
  let files = 0;
  // Accepts the question (none comes for a note not stored now).
  const importing = async (changes, replaces = true) => {
    const path = join(scratch, `follow-${++files}.json`);
    writeFileSync(path, JSON.stringify({ ...own, records: [{ ...stored, ...changes }] }));
    let status;
    const asked = await answerDialog(page, true, async () => {
      status = await importFile(path);
    });
    if (replaces) assert.match(asked, /^Importing replaces 1 existing note\(s\)/);
    else assert.equal(asked, null);
    assert.equal(status, 'Imported 1 record(s)');
  };
  const storedText = async () => (await invoke(page, 'list', { collection: 'notes' })).find((n) => n.id === id)?.payload;
  const switchAsks = async () => {
    const question = await answerDialog(page, false, () => page.click('#note-list .note-item:nth-child(1)'));
    return question === 'Discard unsaved changes?';
  };

  // No edits: the editor takes the imported text, and a Save keeps it.
  await importing({ payload: 'imported text' });
  assert.equal(await page.inputValue('#editor-text'), 'imported text');
  assert.equal(await text(page, '#editor-id'), `#${id}`);
  assert.equal(await switchAsks(), false);
  await page.click(`#note-list .note-item:nth-child(2)`);
  assert.equal(await text(page, '#editor-id'), `#${id}`);
  await clearStatus();
  await page.click('#btn-save');
  await waitForStatus(page, `Saved #${id}`);
  assert.equal(await storedText(), 'imported text');

  // Edits: they stay, still unsaved, over the stored text the import brought.
  await page.fill('#editor-text', 'typed here');
  await importing({ payload: 'imported again' });
  assert.equal(await storedText(), 'imported again');
  assert.equal(await page.inputValue('#editor-text'), 'typed here');
  assert.equal(await switchAsks(), true);
  assert.equal(await page.inputValue('#editor-text'), 'typed here');
  await clearStatus();
  await page.click('#btn-save');
  await waitForStatus(page, `Saved #${id}`);
  assert.equal(await storedText(), 'typed here');

  // The import takes the note away: edits stay in the editor, an editor
  // without edits closes as after a delete.
  await page.fill('#editor-text', 'typed for a gone note');
  await importing({ payload: 'typed here', deleted: true });
  assert.equal(await page.inputValue('#editor-text'), 'typed for a gone note');
  assert.equal(await text(page, '#editor-id'), `#${id}`);
  assert.equal(await switchAsks(), true);
  assert.deepEqual(await noteTitles(page), ['Other note']);
  await answerDialog(page, true, () => page.click('#note-list .note-item:nth-child(1)'));
  assert.equal(await text(page, '#editor-id'), `#${other}`);
  await importing({ payload: 'back again' }, false);
  await page.click('#note-list .note-item:nth-child(2)');
  assert.equal(await page.inputValue('#editor-text'), 'back again');
  await importing({ payload: 'back again', deleted: true });
  assert.equal(await isHidden('#editor-active'), true);
  assert.equal(await isHidden('#editor-empty'), false);
  assert.deepEqual(await noteTitles(page), ['Other note']);
  assert.deepEqual(page.pageErrors, []);
  // Back to the database of the tests before, for the next one.
  await page.click('#btn-close');
  await openDatabase(page, 'imported', 'other pass');
});

test('status panel: four figures every 2 s and a chart drawn at the device pixel ratio', async () => {
  await page.click('#note-list .note-item');
  await page.click('#btn-status');
  await page.waitForFunction(() => document.getElementById('metric-pages').textContent !== '\u2013');
  const exportText = await invoke(page, 'export_json');
  const want = {
    pages: String(await invoke(page, 'page_count')),
    records: String((await invoke(page, 'list', { collection: 'notes' })).length),
    terms: String(await invoke(page, 'index_term_count')),
    size: String(Math.round(Buffer.byteLength(exportText, 'utf8') / 1024)),
  };
  const metrics = () =>
    page.evaluate(() =>
      Object.fromEntries(
        ['pages', 'records', 'terms', 'size'].map((k) => [k, document.getElementById(`metric-${k}`).textContent]),
      ),
    );
  assert.deepEqual(await metrics(), want);

  // Pixels of the series colours above the legend: the lines, which need two points.
  const chart = () =>
    page.$eval('#status-chart', (canvas) => {
      const ctx = canvas.getContext('2d');
      const legendTop = canvas.height - 16 * 2;
      const data = ctx.getImageData(0, 0, canvas.width, legendTop).data;
      let line = 0;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
        if (a > 200 && (r > 200 || g > 150 || b > 200) && Math.max(r, g, b) - Math.min(r, g, b) > 100) line++;
      }
      return { width: canvas.width, height: canvas.height, cssWidth: canvas.clientWidth, cssHeight: canvas.clientHeight, line };
    });
  const first = await chart();
  assert.equal(first.width, first.cssWidth * 2);
  assert.equal(first.height, first.cssHeight * 2);
  // Wait for the timer's second refresh at least.
  await page.waitForFunction(
    () => {
      const canvas = document.getElementById('status-chart');
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height - 32).data;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] > 200 && data[i + 1] > 150 && data[i] < 60 && data[i + 2] < 150) return true; // #00c853
      }
      return false;
    },
    null,
    { timeout: 8000 },
  );
  assert.ok((await chart()).line > 100, 'the series lines are drawn');
  await shoot(page, '21-status');

  // Close with the panel still open: the refreshes fail and say so.
  await page.click('#btn-close');
  await page.waitForFunction(() => document.getElementById('metric-pages').textContent === 'err', null, { timeout: 6000 });
  assert.equal((await metrics()).records, want.records);
  assert.deepEqual(page.pageErrors, []);
});
