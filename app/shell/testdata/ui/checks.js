// The window tests' page. It runs its checks as soon as it loads and writes
// one console line per result, "QV-CHECK <name> <value>", then "QV-DONE";
// the test reads them from the fixture program's standard output.
const server = window.__QV_TEST_SERVER__;
const log = document.getElementById('log');

function report(name, value) {
  const line = 'QV-CHECK ' + name + ' ' + value;
  console.log(line);
  log.textContent += line + '\n';
}

function outcome(promise) {
  return promise.then((value) => 'ok ' + JSON.stringify(value), (error) => 'error ' + String(error && error.message !== undefined ? error.message : error));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const leak = { name: 'leaked', passphrase: 'x' };

async function bridgeChecks() {
  const invoke = window.__QV__.core.invoke;
  report('origin', location.origin);
  report('secure', String(window.isSecureContext));
  report('close_db', await outcome(invoke('close_db', {})));
  report('unknown', await outcome(invoke('no_such_command', {})));
  report('nul-name', await outcome(invoke('close_db\u0000x', {})));
  report('get-no-db', await outcome(invoke('get', { id: 1 })));
  report('get-no-id', await outcome(invoke('get', {})));
  report('save_password', await outcome(invoke('save_password', { password: 'fixture-secret' })));
  // Straight to the handler, without the page object's token.
  const handler = window.webkit.messageHandlers.qv;
  report('raw-no-token', await outcome(handler.postMessage({ command: 'open_db', body: JSON.stringify(leak) })));
  report('raw-wrong-token', await outcome(handler.postMessage({ token: '0'.repeat(32), command: 'open_db', body: JSON.stringify(leak) })));
  report('raw-not-object', await outcome(handler.postMessage('open_db')));
}

function storageCheck() {
  report('storage-before', String(localStorage.getItem('qv-fixture-runs')));
  localStorage.setItem('qv-fixture-runs', String(Number(localStorage.getItem('qv-fixture-runs') || '0') + 1));
}

// A frame of an opaque origin, written by this page: it sees the handler
// object but must not get through it.
async function opaqueFrameCheck() {
  const answer = new Promise((resolve) => {
    window.addEventListener('message', (event) => resolve(String(event.data)), { once: true });
    setTimeout(() => resolve('timeout'), 3000);
  });
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = '<script>' +
    'var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;' +
    'if (!h) parent.postMessage("no handler", "*"); else ' +
    'h.postMessage({ command: "open_db", body: ' + JSON.stringify(JSON.stringify(leak)) + ' })' +
    '.then(function (v) { parent.postMessage("ok " + v, "*"); }, function (e) { parent.postMessage("error " + e.message, "*"); });' +
    '<\/script>';
  document.body.appendChild(frame);
  report('opaque-frame', await answer);
}

// The window reports each saved download to the page, in order.
function recordDownloads() {
  let count = 0;
  window.addEventListener('qv-download', (event) => {
    count += 1;
    report('download-event-' + count, JSON.stringify(event.detail));
  });
}

function download(text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = 'quelvarin-export.json';
  document.body.appendChild(link);
  link.click();
  link.remove();
}

async function downloadChecks() {
  recordDownloads();
  for (const text of ['export one', 'export two']) {
    download(text);
    await sleep(800);
  }
  report('downloads', 'started');
}

// Every way this page has of taking the window elsewhere; the test's server
// must never be asked for the outside page.
async function navigationChecks() {
  const outside = server + '/outside.html';
  const frame = document.createElement('iframe');
  frame.src = outside;
  document.body.appendChild(frame);
  window.open(outside, '_blank');
  await sleep(300);
  location.href = 'file:///etc/hostname';
  await sleep(300);
  location.href = outside;
  await sleep(1500);
  report('still-here', location.href);
}

async function main() {
  storageCheck();
  await bridgeChecks();
  await opaqueFrameCheck();
  await downloadChecks();
  await navigationChecks();
  console.log('QV-DONE');
}

// Dialogs mode: a file input over the whole page; "c" asks a question, "a"
// tells something, "t" switches the theme between dark (the default) and
// light, "e" makes an unsaved edit that closing the window asks about.
function offerDialogs() {
  const picker = document.createElement('input');
  picker.type = 'file';
  picker.id = 'picker';
  picker.style.cssText = 'position:fixed;left:0;top:0;z-index:10';
  picker.addEventListener('change', async () => {
    const file = picker.files[0];
    report('picked', file ? file.name + ' ' + (await file.text()) : 'nothing');
  });
  document.body.appendChild(picker);
  let unsaved = false;
  window.qvConfirmClose = () => {
    report('close-asked', String(unsaved));
    if (!unsaved) return true;
    const answer = window.confirm('Discard unsaved changes?');
    report('close-answer', String(answer));
    return answer;
  };
  document.addEventListener('keydown', (event) => {
    if (event.key === 'c') report('confirm', String(confirm('Delete note #1?')));
    if (event.key === 'a') {
      alert('Note saved.');
      report('alert', 'closed');
    }
    if (event.key === 't') {
      const root = document.documentElement;
      const theme = root.getAttribute('data-theme') === 'light' ? 'dark' : 'light';
      root.setAttribute('data-theme', theme);
      report('theme', theme);
    }
    if (event.key === 'e') {
      unsaved = true;
      report('edited', 'true');
    }
  });
  console.log('QV-READY');
}

// Links mode: one web link in the top left corner, for the user to click.
function offerLink() {
  const link = document.createElement('a');
  link.href = server + '/clicked';
  link.textContent = 'a web link';
  link.style.cssText = 'position:fixed;left:0;top:0;font-size:32px;z-index:10;background:#fff';
  document.body.appendChild(link);
  console.log('QV-READY');
}

// Download mode: one download, and the window's report of it.
async function downloadOnce() {
  recordDownloads();
  download('export one');
  await sleep(1500);
  console.log('QV-DONE');
}

if (window.__QV_TEST_MODE__ === 'dialogs') {
  offerDialogs();
} else if (window.__QV_TEST_MODE__ === 'download') {
  downloadOnce();
} else if (window.__QV_TEST_MODE__ === 'links') {
  offerLink();
} else {
  main().catch((error) => report('failure', String(error)));
}
