// quel varin: the page script.
//
// Everything the page does goes through invoke(), the one wrapper around the
// native command bridge (window.__QV__.core.invoke). Answers are JSON values;
// failures reject with the native error text, which the page shows as it
// came. Text that comes from a note or from the native side reaches markup
// only through escapeHtml(); everything else is set as plain text.

const COLLECTION = 'notes';
const VERSIONS_COLLECTION = '_versions';
const DEFAULT_DB_NAME = 'mynotes';
const SEARCH_DELAY_MS = 150;
const STATUS_CLEAR_MS = 4000;
const STATUS_REFRESH_MS = 2000;
const TITLE_WORDS = 4;
const EXPORT_FILE_NAME = 'quelvarin-export.json';
const DISCARD_QUESTION = 'Discard unsaved changes?';

// English, then Italian.
const STOP_WORDS = new Set(
  ('a an the and or but if then else of to in on at by for with from as is are was were be been being ' +
    'have has had do does did will would could should may might must can this that these those i you he ' +
    'she it we they me him her us them my your his its our their so very just also too not no yes there ' +
    'here when where why how what which who whom ' +
    'il lo la i gli le un uno una e ed o od ma se di a da in con su per tra fra che chi cui non ne del ' +
    'della dei delle al alla ai alle dal dalla dai dalle nel nella nei nelle sul sulla sui sulle questo ' +
    'questa questi queste quello quella quelli quelle sono era erano essere avere ha hanno aveva avevano')
    .split(' '),
);

const state = {
  dbPath: null,
  notes: [],
  selectedId: null,
  // The stored text the editor was last given: a refresh that lists the
  // note with another text changed it under the editor.
  shownPayload: '',
  dirty: false,
  searchQuery: '',
};

let searchTimer = null;
let statusClearTimer = null;

const $ = (id) => document.getElementById(id);
const show = (el) => el.classList.remove('hidden');
const hide = (el) => el.classList.add('hidden');
const isShown = (el) => !el.classList.contains('hidden');

// ---------------------------------------------------------------- bridge

export function invoke(command, args = {}) {
  const bridge = window.__QV__;
  if (!bridge || !bridge.core) {
    return Promise.reject(new Error('the quel varin bridge is not available'));
  }
  return bridge.core.invoke(command, args);
}

// The text form of a failure: the native text as it came, or "Kind: message"
// for an error object of the page's own.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return String(error);
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// ---------------------------------------------------------------- helpers

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const pad2 = (n) => String(n).padStart(2, '0');

export function fmtDate(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function fmtDateTime(ms) {
  return `${fmtDate(ms)}:${pad2(new Date(ms).getSeconds())}`;
}

// The title of a note: up to four words of its first non-blank line,
// preferring words that are not stop words.
export function makeTitle(payload) {
  if (!payload) return '(empty)';
  const line = String(payload)
    .split('\n')
    .find((piece) => piece.trim() !== '');
  if (line === undefined) return '(empty)';
  const tokens = line
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, ' ')
    .split(/\s+/)
    .filter((token) => token !== '');
  const significant = tokens.filter((token) => !STOP_WORDS.has(token));
  const taken = (significant.length >= TITLE_WORDS ? significant : tokens).slice(0, TITLE_WORDS);
  if (taken.length === 0) return '(empty)';
  const text = taken.join(' ');
  const first = String.fromCodePoint(text.codePointAt(0));
  return first.toUpperCase() + text.slice(first.length);
}

// ---------------------------------------------------------------- status line

export function setStatus(message, isError = false) {
  const el = $('status');
  el.textContent = message || '';
  el.style.fontWeight = isError ? '600' : 'normal';
  if (message) {
    clearTimeout(statusClearTimer);
    statusClearTimer = setTimeout(() => {
      el.textContent = '';
    }, STATUS_CLEAR_MS);
  }
}

// A flow's success message. When the list refresh that the flow just ran
// failed, its failure stays in view behind the message.
function reportDone(message, refreshFailure) {
  if (refreshFailure) setStatus(`${message} ${refreshFailure}`, true);
  else setStatus(message);
}

// ---------------------------------------------------------------- theme

function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  try {
    localStorage.setItem('qv-theme', theme);
  } catch {
    // storage unavailable: the theme lasts for this page only
  }
}

function initTheme() {
  let stored = null;
  try {
    stored = localStorage.getItem('qv-theme');
  } catch {
    stored = null;
  }
  applyTheme(stored === 'light' || stored === 'dark' ? stored : 'dark');
}

function toggleTheme() {
  const current = document.documentElement.getAttribute('data-theme') || 'dark';
  applyTheme(current === 'dark' ? 'light' : 'dark');
}

// ---------------------------------------------------------------- unlock

function autoUnlock() {
  let done = null;
  try {
    done = localStorage.getItem('qv-setup-done');
  } catch {
    done = null;
  }
  hide($('unlock-step1'));
  hide($('unlock-step2'));
  if (done === '1') {
    show($('unlock-step2'));
    $('unlock-path').focus();
  } else {
    show($('unlock-step1'));
    $('unlock-pass').focus();
  }
}

function fileLocationText(name, userAgent, hasBridge) {
  const ua = userAgent.toLowerCase();
  if (ua.includes('android')) return `/data/data/local.quelvarin/files/${name}.qv`;
  if (ua.includes('iphone') || ua.includes('ipad') || ua.includes('ipod')) return `Documents/${name}.qv`;
  if (hasBridge && ua.includes('windows')) return `%APPDATA%\\local.quelvarin\\${name}.qv`;
  if (hasBridge && ua.includes('mac')) return `~/Library/Application Support/local.quelvarin/${name}.qv`;
  if (hasBridge) return `~/.local/share/local.quelvarin/${name}.qv`;
  return `Browser storage (OPFS): qv-${name}.json`;
}

// The name of the file that opening a database gives `name`: only ASCII
// letters, digits, "-" and "_" are kept, and "default" stands in when
// nothing is left.
function dbFileStem(name) {
  return name.replace(/[^A-Za-z0-9_-]/g, '') || 'default';
}

function updateFileLocation() {
  // A name that Open would refuse as empty shows the name the field starts with.
  const typed = $('unlock-path').value;
  const name = typed.trim() === '' ? DEFAULT_DB_NAME : dbFileStem(typed);
  $('file-location-path').textContent = fileLocationText(name, navigator.userAgent || '', !!window.__QV__);
}

async function doUnlock() {
  if (isShown($('unlock-step1'))) await createDevicePassword();
  else await openDatabase();
}

async function createDevicePassword() {
  const pass = $('unlock-pass').value;
  const pass2 = $('unlock-pass2').value;
  const error = $('unlock-error');
  if (pass === '') {
    error.textContent = 'Password is required.';
    return;
  }
  if (pass !== pass2) {
    error.textContent = 'Passwords do not match.';
    return;
  }
  error.textContent = '';
  const button = $('unlock-btn');
  button.disabled = true;
  button.textContent = 'Saving...';
  try {
    await invoke('save_password', { password: pass });
    try {
      localStorage.setItem('qv-setup-done', '1');
    } catch {
      // storage unavailable: step 1 comes back at the next start
    }
    $('unlock-pass').value = '';
    $('unlock-pass2').value = '';
    hide($('unlock-step1'));
    show($('unlock-step2'));
    $('unlock-path').focus();
  } catch (e) {
    error.textContent = errorText(e);
  } finally {
    button.disabled = false;
    button.textContent = 'Continue';
  }
}

async function openDatabase() {
  const name = $('unlock-path').value.trim();
  const passphrase = $('unlock-db-pass').value;
  const error = $('unlock-db-error');
  if (name === '') {
    error.textContent = 'Name is required.';
    return;
  }
  if (passphrase === '') {
    error.textContent = 'Passphrase is required.';
    return;
  }
  error.textContent = '';
  const button = $('unlock-db-btn');
  button.disabled = true;
  button.textContent = 'Unlocking...';
  try {
    const info = await invoke('open_db', { name, passphrase });
    state.dbPath = info.path;
    hide($('unlock'));
    show($('app'));
    $('db-path').textContent = info.path;
    $('db-path').title = info.path;
    const failure = await refreshNotes();
    reportDone('Database opened.', failure);
  } catch (e) {
    error.textContent = errorText(e);
  } finally {
    button.disabled = false;
    button.textContent = 'Unlock';
    $('unlock-db-pass').value = '';
  }
}

// ---------------------------------------------------------------- notes list

// Reloads the list (the active search, or every note). Answers null, or the
// status text of its failure, which it has shown.
export async function refreshNotes() {
  try {
    const answer = state.searchQuery
      ? await invoke('search', { query: state.searchQuery })
      : await invoke('list', { collection: COLLECTION });
    // Search looks through every record; version snapshots and the like are
    // not notes and must not reach the list or the editor.
    state.notes = Array.isArray(answer) ? answer.filter((record) => record.collection === COLLECTION) : [];
    renderNotes();
    followStoredText();
    return null;
  } catch (e) {
    const message = `Failed to list notes: ${errorText(e)}`;
    setStatus(message, true);
    return message;
  }
}

// The notes list is one stop of the Tab key (a roving tabindex): coming in,
// the focus lands on the open note, else on the item the keyboard was last
// on, else on the first. Arrow keys, Home and End move between the items;
// Enter and Space open one as a click does.
let listFocusId = null;
const itemIds = new WeakMap();

export function renderNotes() {
  const list = $('note-list');
  // Rebuilding drops the focused item: the same note takes the focus back,
  // or, when it has gone, the item now in its place.
  const focused = document.activeElement;
  const hadFocus = focused !== null && focused.parentElement === list;
  const focusedIndex = hadFocus ? [...list.children].indexOf(focused) : -1;
  list.textContent = '';
  const count = state.notes.length;
  $('note-count').textContent = `${count} ${count === 1 ? 'note' : 'notes'}`;
  const ids = state.notes.map((note) => note.id);
  let stop = null;
  if (hadFocus) {
    stop = ids.includes(listFocusId) ? listFocusId : ids[Math.min(focusedIndex, ids.length - 1)];
  } else if (ids.includes(state.selectedId)) {
    stop = state.selectedId;
  } else if (ids.includes(listFocusId)) {
    stop = listFocusId;
  }
  if (stop === undefined || stop === null) stop = ids.length > 0 ? ids[0] : null;
  let stopItem = null;
  for (const note of state.notes) {
    const item = document.createElement('li');
    const selected = note.id === state.selectedId;
    item.className = selected ? 'note-item selected' : 'note-item';
    item.setAttribute('role', 'option');
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    item.tabIndex = note.id === stop ? 0 : -1;
    item.innerHTML =
      `<div class="preview">${escapeHtml(makeTitle(note.payload))}</div>` +
      `<div class="meta">#${escapeHtml(note.id)} \u2014 ${escapeHtml(fmtDate(note.updated_at))}</div>`;
    const id = note.id;
    itemIds.set(item, id);
    item.addEventListener('click', () => selectNote(id));
    item.addEventListener('focus', () => moveListStop(item));
    if (note.id === stop) stopItem = item;
    list.appendChild(item);
  }
  if (hadFocus) {
    if (stopItem !== null) stopItem.focus();
    else $('search-input').focus();
  }
}

function moveListStop(item) {
  listFocusId = itemIds.get(item);
  for (const other of item.parentElement.children) other.tabIndex = other === item ? 0 : -1;
}

function onNoteListKey(e) {
  const item = e.target.closest('.note-item');
  if (item === null || !itemIds.has(item) || e.altKey || e.ctrlKey || e.metaKey) return;
  const items = [...$('note-list').children];
  const at = items.indexOf(item);
  let next;
  if (e.key === 'ArrowDown') next = items[at + 1];
  else if (e.key === 'ArrowUp') next = items[at - 1];
  else if (e.key === 'Home') next = items[0];
  else if (e.key === 'End') next = items[items.length - 1];
  else if (e.key === 'Enter' || e.key === ' ') {
    // Space would scroll the list, and a held key would ask or open again
    // and again.
    e.preventDefault();
    if (!e.repeat) selectNote(itemIds.get(item));
    return;
  } else {
    return;
  }
  e.preventDefault();
  if (next) next.focus();
}

// Down from the search field goes on into the list.
function onSearchKey(e) {
  if (e.key !== 'ArrowDown' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  const target = $('note-list').querySelector('.note-item[tabindex="0"]');
  if (target === null) return;
  e.preventDefault();
  target.focus();
}

function showEditorDates(note) {
  $('editor-dates').textContent = `created ${fmtDate(note.created_at)} \u2014 updated ${fmtDate(note.updated_at)}`;
}

function showEmptyEditor() {
  hide($('editor-active'));
  show($('editor-empty'));
}

// Puts a note's stored text in the editor, from its top.
function showStoredText(payload) {
  const editor = $('editor-text');
  state.shownPayload = payload || '';
  editor.value = state.shownPayload;
  // The caret would otherwise sit at the end, and focusing scrolls to it.
  editor.setSelectionRange(0, 0);
  editor.scrollTop = 0;
}

// When the list holds the selected note with another text than the editor
// was given (an import replaced it), an editor without edits takes the new
// text: one Save would otherwise write the old text back over it. Unsaved
// edits stay as typed, and unsaved.
function followStoredText() {
  if (state.selectedId === null || state.dirty) return;
  const note = state.notes.find((n) => n.id === state.selectedId);
  if (!note || (note.payload || '') === state.shownPayload) return;
  showStoredText(note.payload);
  showEditorDates(note);
}

// Asks before unsaved edits are dropped; true when there are none or the
// user agrees to lose them.
function mayDiscardEdits() {
  return !state.dirty || window.confirm(DISCARD_QUESTION);
}

export function selectNote(id) {
  if (!mayDiscardEdits()) return;
  const note = state.notes.find((n) => n.id === id);
  if (!note) return;
  state.selectedId = id;
  state.dirty = false;
  hide($('editor-empty'));
  show($('editor-active'));
  $('editor-id').textContent = `#${id}`;
  showEditorDates(note);
  showStoredText(note.payload);
  const editor = $('editor-text');
  editor.focus();
  editor.scrollTop = 0;
  hide($('history-panel'));
  renderNotes();
}

async function newNote() {
  let id;
  try {
    id = await invoke('put', { collection: COLLECTION, payload: '' });
  } catch (e) {
    setStatus(`Failed to create note: ${errorText(e)}`, true);
    return;
  }
  const failure = await refreshNotes();
  selectNote(id);
  reportDone(`Created note #${id}`, failure);
}

async function saveNote() {
  if (state.selectedId === null) return;
  const id = state.selectedId;
  const payload = $('editor-text').value;
  let answer;
  try {
    answer = await invoke('update', { id, payload });
  } catch (e) {
    setStatus(`Failed to save: ${errorText(e)}`, true);
    return;
  }
  // The answer is null, or an object when the text this save replaced was
  // too long for History: saved all the same, and the user is told.
  const previousKept = answer?.previous_version_kept !== false;
  // Edits typed while the save was on its way were not part of it.
  if (state.selectedId === id) {
    state.shownPayload = payload;
    state.dirty = $('editor-text').value !== payload;
  }
  const failure = await refreshNotes();
  if (isShown($('history-panel'))) await refreshHistory();
  if (state.selectedId === id) {
    const note = state.notes.find((n) => n.id === id);
    if (note) showEditorDates(note);
  }
  const message = previousKept
    ? `Saved #${id}`
    : `Saved #${id}. The previous version was too long to keep in History.`;
  reportDone(message, failure);
}

async function deleteNote() {
  if (state.selectedId === null) return;
  const id = state.selectedId;
  if (!window.confirm(`Delete note #${id}?`)) return;
  try {
    await invoke('delete', { id });
  } catch (e) {
    setStatus(`Failed to delete: ${errorText(e)}`, true);
    return;
  }
  if (state.selectedId === id) {
    state.selectedId = null;
    state.dirty = false;
    showEmptyEditor();
  }
  const failure = await refreshNotes();
  reportDone('Note deleted.', failure);
}

// ---------------------------------------------------------------- search

function setClearVisible(visible) {
  $('search-clear').style.display = visible ? '' : 'none';
}

function onSearchInput() {
  const value = $('search-input').value;
  setClearVisible(value !== '');
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    state.searchQuery = value.trim();
    refreshNotes();
  }, SEARCH_DELAY_MS);
}

function clearSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  $('search-input').value = '';
  // The button goes away: a keyboard on it goes on in the field.
  if (document.activeElement === $('search-clear')) $('search-input').focus();
  setClearVisible(false);
  state.searchQuery = '';
  refreshNotes();
}

// ---------------------------------------------------------------- close

async function closeDb() {
  if (!mayDiscardEdits()) return;
  try {
    await invoke('close_db', {});
  } catch (e) {
    console.error('close_db failed:', e);
  }
  state.dbPath = null;
  state.notes = [];
  state.selectedId = null;
  state.dirty = false;
  showEmptyEditor();
  show($('unlock'));
  hide($('app'));
  hide($('unlock-step1'));
  show($('unlock-step2'));
  $('unlock-path').value = DEFAULT_DB_NAME;
  updateFileLocation();
  const pass = $('unlock-db-pass');
  pass.value = '';
  pass.focus();
}

// ---------------------------------------------------------------- history

async function buildHistoryList() {
  const entries = await invoke('history', { id: state.selectedId });
  const list = $('history-list');
  list.textContent = '';
  if (!Array.isArray(entries) || entries.length === 0) {
    const item = document.createElement('li');
    item.className = 'history-item';
    item.innerHTML = '<span class="version-preview">No previous versions.</span>';
    list.appendChild(item);
    return;
  }
  for (const entry of entries) {
    const cut = String(entry.payload || '').slice(0, 80);
    const preview = cut === '' ? '(empty)' : cut.replace(/\n/g, ' ');
    const item = document.createElement('li');
    item.className = 'history-item';
    item.innerHTML =
      '<div class="version-info">' +
      `<div class="version-label">v${escapeHtml(entry.version)}</div>` +
      `<div class="version-date">${escapeHtml(fmtDateTime(entry.created_at))}</div>` +
      `<div class="version-preview">${escapeHtml(preview)}</div>` +
      '</div>' +
      '<button class="restore">Restore</button>';
    const { version, payload } = entry;
    item.querySelector('button.restore').addEventListener('click', () => doRestore(version, payload));
    list.appendChild(item);
  }
}

async function openHistory() {
  if (state.selectedId === null) return;
  hide($('status-panel'));
  try {
    await buildHistoryList();
  } catch (e) {
    console.error('openHistory failed:', e);
    setStatus(`Failed to load history: ${errorText(e)}`, true);
    return;
  }
  show($('history-panel'));
}

async function refreshHistory() {
  if (state.selectedId === null) return;
  try {
    await buildHistoryList();
  } catch (e) {
    console.error('refreshHistory failed:', e);
  }
}

function closeHistory() {
  hide($('history-panel'));
}

// `payload` is the version's text as the history listed it.
async function doRestore(version, payload) {
  if (state.selectedId === null) return;
  const id = state.selectedId;
  if (!window.confirm(`Restore to version ${version}? The current content will be saved as a new version.`)) return;
  try {
    await invoke('restore', { id, version });
  } catch (e) {
    console.error('restore failed:', e);
    setStatus(`Restore failed: ${errorText(e)}`, true);
    return;
  }
  const failure = await refreshNotes();
  if (state.selectedId === id) {
    if (state.notes.some((n) => n.id === id)) {
      selectNote(id);
    } else if (mayDiscardEdits()) {
      // The restored text no longer matches the active search: the list cannot
      // reload the note, so the editor takes the restored text itself rather
      // than keep showing the replaced one.
      showStoredText(payload);
      state.dirty = false;
    }
    show($('history-panel'));
    await refreshHistory();
  }
  reportDone(`Restored to v${version}`, failure);
}

// ---------------------------------------------------------------- export / import

async function exportJson() {
  let text;
  try {
    text = await invoke('export_json', {});
  } catch (e) {
    setStatus(`Export failed: ${errorText(e)}`, true);
    return;
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = EXPORT_FILE_NAME;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
  // Inside the window this is replaced by the file actually written, once
  // the window has saved it (onDownloadSaved).
  setStatus(`Exported to ${EXPORT_FILE_NAME}`);
}

// The window's word on a download it saved: the path written, or why not.
function onDownloadSaved(event) {
  const detail = event.detail || {};
  if (typeof detail.path === 'string') setStatus(`Exported to ${detail.path}`);
  else if ('error' in detail) setStatus(`Export failed: ${errorText(detail.error)}`, true);
}

function pickImportFile() {
  const input = $('file-input');
  input.value = '';
  input.click();
}

// The records of an export document, read the two ways the engine reads
// one (named members, or an array in member order); null when the text is
// not such a document, which then goes to import_json to be refused there.
function exportRecords(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  const member = (value, key, index, length) => {
    if (Array.isArray(value)) return value.length === length ? value[index] : undefined;
    return value !== null && typeof value === 'object' ? value[key] : undefined;
  };
  if (member(doc, 'format', 0, 4) !== 'quelvarin-export' || member(doc, 'version', 1, 4) !== 1) return null;
  const records = member(doc, 'records', 3, 4);
  if (!Array.isArray(records)) return null;
  const read = [];
  for (const record of records) {
    const id = member(record, 'id', 0, 7);
    if (typeof id !== 'number') return null;
    read.push({
      id,
      collection: member(record, 'collection', 1, 7),
      deleted: member(record, 'deleted', 5, 7),
      payload: member(record, 'payload', 6, 7),
    });
  }
  return read;
}

// How many notes an import of `records` would take something from: a note
// counts when the document holds its id, or the id of one of its versions,
// with a record that differs from the stored one (another text, another
// collection, or the deleted mark). An import writes every record over the
// stored record of the same id, whatever either's collection.
async function notesReplacedBy(records) {
  const incoming = new Map();
  for (const record of records) incoming.set(record.id, record); // the later of two wins
  const notes = await invoke('list', { collection: COLLECTION });
  const versions = await invoke('list', { collection: VERSIONS_COLLECTION });
  const live = new Set(notes.map((note) => note.id));
  const touched = new Set();
  for (const stored of [...notes, ...versions]) {
    const next = incoming.get(stored.id);
    if (next === undefined) continue;
    const same = next.collection === stored.collection && next.deleted === false && next.payload === stored.payload;
    if (same) continue;
    const owner = stored.collection === COLLECTION ? stored.id : versionOwner(stored.payload);
    if (live.has(owner)) touched.add(owner);
  }
  return touched.size;
}

// The id of the note a version snapshot belongs to, or null.
function versionOwner(payload) {
  try {
    const id = JSON.parse(payload).record_id;
    return typeof id === 'number' ? id : null;
  } catch {
    return null;
  }
}

async function importFromFile(file) {
  let count;
  try {
    const text = await file.text();
    const records = exportRecords(text);
    if (records !== null) {
      const replaced = await notesReplacedBy(records);
      if (replaced > 0 && !window.confirm(`Importing replaces ${replaced} existing note(s) with the same id. Continue?`)) {
        return;
      }
    }
    count = await invoke('import_json', { json: text });
  } catch (e) {
    setStatus(`Import failed: ${errorText(e)}`, true);
    return;
  }
  const failure = await refreshNotes();
  // The list did not come, or no longer holds the selected note (the import
  // removed it, or the active search misses its new text): the editor
  // cannot show what is stored now. Without edits it closes, as after a
  // delete; unsaved edits stay, as when a search hides the note.
  const listed = !failure && state.notes.some((n) => n.id === state.selectedId);
  if (state.selectedId !== null && !state.dirty && !listed) {
    state.selectedId = null;
    showEmptyEditor();
    renderNotes();
  }
  if (isShown($('history-panel'))) await refreshHistory();
  reportDone(`Imported ${count} record(s)`, failure);
}

// ---------------------------------------------------------------- status panel

const MAX_POINTS = 60;
const SERIES = [
  { key: 'pages', label: 'Pages', colour: '#ff3b30' },
  { key: 'records', label: 'Records', colour: '#00c853' },
  { key: 'terms', label: 'Terms', colour: '#ffaa00' },
  { key: 'sizeKB', label: 'KB', colour: '#2979ff' },
];
const chartHistory = { pages: [], records: [], terms: [], sizeKB: [] };

// The refresh on its way, if any. Commands run one at a time, and on a large
// database one refresh can take longer than the timer's period: starting
// another before it ends would queue work without bound, and every other
// command (a save) would wait behind it all. A refresh due meanwhile is
// skipped.
let statusRefresh = null;

function startStatusRefresh() {
  if (statusRefresh !== null) return;
  statusRefresh = refreshStatus().finally(() => {
    statusRefresh = null;
  });
}

function openStatus() {
  hide($('history-panel'));
  show($('status-panel'));
  startStatusRefresh();
}

function closeStatus() {
  hide($('status-panel'));
}

async function refreshStatus() {
  let values;
  try {
    const pages = await invoke('page_count', {});
    const notes = await invoke('list', { collection: COLLECTION });
    const terms = await invoke('index_term_count', {});
    const exported = await invoke('export_json', {});
    const sizeKB = Math.round(new TextEncoder().encode(String(exported)).length / 1024);
    values = { pages, records: Array.isArray(notes) ? notes.length : undefined, terms, sizeKB };
  } catch (e) {
    console.error('refreshStatus failed:', e);
    $('metric-pages').textContent = 'err';
    return;
  }
  const shown = (v) => (v === undefined || v === null ? '\u2013' : String(v));
  $('metric-pages').textContent = shown(values.pages);
  $('metric-records').textContent = shown(values.records);
  $('metric-terms').textContent = shown(values.terms);
  $('metric-size').textContent = shown(values.sizeKB);
  drawChart(values);
}

function pushChartPoint(values) {
  for (const { key } of SERIES) {
    const series = chartHistory[key];
    series.push(Number(values[key]) || 0);
    if (series.length > MAX_POINTS) series.shift();
  }
}

function drawChart(values) {
  pushChartPoint(values);
  renderChart();
}

// Draws the chart history as it is, at the canvas's displayed size.
function renderChart() {
  const canvas = $('status-chart');
  const r = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 300;
  const h = canvas.clientHeight || 80;
  if (canvas.width !== Math.round(w * r) || canvas.height !== Math.round(h * r)) {
    canvas.width = Math.round(w * r);
    canvas.height = Math.round(h * r);
  }
  const ctx = canvas.getContext('2d');
  // Set, not multiply: the context keeps its transform between draws.
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.clearRect(0, 0, w, h);

  let top = 1;
  for (const { key } of SERIES) for (const v of chartHistory[key]) top = Math.max(top, v);
  const W = w - 8;
  const H = h - 20;

  ctx.strokeStyle = 'rgba(128, 128, 128, 0.2)';
  ctx.lineWidth = 1;
  for (let i = 0; i <= 3; i++) {
    const y = 4 + (H * i) / 3;
    ctx.beginPath();
    ctx.moveTo(4, y);
    ctx.lineTo(4 + W, y);
    ctx.stroke();
  }

  ctx.lineWidth = 2;
  for (const { key, colour } of SERIES) {
    const series = chartHistory[key];
    if (series.length < 2) continue;
    ctx.strokeStyle = colour;
    ctx.beginPath();
    series.forEach((v, i) => {
      const x = 4 + (W * i) / (MAX_POINTS - 1);
      const y = 4 + H - (H * v) / top;
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    });
    ctx.stroke();
  }

  ctx.font = '9px ui-monospace, monospace';
  ctx.textAlign = 'left';
  SERIES.forEach(({ label, colour }, k) => {
    const x = 4 + 60 * k;
    const y = h - 4;
    ctx.fillStyle = colour;
    ctx.fillRect(x, y - 6, 6, 6);
    ctx.fillStyle = '#888888';
    ctx.fillText(label, x + 9, y);
  });
}

// ---------------------------------------------------------------- wiring

initTheme();

// The window asks this before it closes, and closes only on true.
window.qvConfirmClose = () => mayDiscardEdits();
window.addEventListener('qv-download', onDownloadSaved);

$('unlock-btn').addEventListener('click', doUnlock);
$('unlock-db-btn').addEventListener('click', doUnlock);
$('unlock-db-pass').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.repeat && !e.isComposing) doUnlock();
});
$('btn-new').addEventListener('click', newNote);
$('btn-save').addEventListener('click', saveNote);
$('btn-delete').addEventListener('click', deleteNote);
$('btn-theme').addEventListener('click', toggleTheme);
$('btn-close').addEventListener('click', closeDb);
$('search-input').addEventListener('input', onSearchInput);
$('search-clear').addEventListener('click', clearSearch);
$('note-list').addEventListener('keydown', onNoteListKey);
$('search-input').addEventListener('keydown', onSearchKey);

const editor = $('editor-text');
editor.addEventListener('input', () => {
  state.dirty = true;
});
editor.addEventListener('keydown', (e) => {
  if ((e.ctrlKey || e.metaKey) && e.key === 's') {
    e.preventDefault();
    saveNote();
  }
});

$('btn-history').addEventListener('click', openHistory);
$('btn-history-close').addEventListener('click', closeHistory);
$('btn-export').addEventListener('click', exportJson);
$('btn-import').addEventListener('click', pickImportFile);
$('file-input').addEventListener('change', (e) => {
  const file = e.target.files && e.target.files[0];
  if (file) importFromFile(file);
});
$('btn-status').addEventListener('click', openStatus);
$('status-close').addEventListener('click', closeStatus);

setInterval(() => {
  if (isShown($('status-panel'))) startStatusRefresh();
}, STATUS_REFRESH_MS);
// A resized window would otherwise show the chart stretched until the next refresh.
window.addEventListener('resize', () => {
  if (isShown($('status-panel')) && isShown($('app'))) renderChart();
});

document.addEventListener('DOMContentLoaded', () => {
  $('unlock-path').addEventListener('input', updateFileLocation);
  updateFileLocation();
  autoUnlock();
});
