// What the journeys through the real window share: the stand-in cloud with a certificate made for
// the run, a launch of the program on a private data folder, the page-side helpers that read and
// type the way a member does, and a reader of the database the program leaves behind.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { Driver, artifactsDir, kalvoroBinary, repoRoot, until } from './webdriver.mjs';

const besideProgram = (name) => path.join(path.dirname(kalvoroBinary()), name);

// A test authority and a server certificate for `address` (and localhost) made in `dir`.
export function certificates(dir, address = '127.0.0.1') {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=Kalvoro e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(path.join(dir, 'server.ext'),
    `basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:${address},DNS:localhost\n`);
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'server.ext', '-out', 'server.pem');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

// The stand-in cloud on a free port of `address` (loopback unless told); `dir` receives its certificates.
export async function startCloud(dir, { address = '127.0.0.1' } = {}) {
  const certs = certificates(dir, address);
  const proc = spawn(besideProgram('kalvoro-cloud-standin'), ['--cert', certs.cert, '--key', certs.key, '--port', '0', '--bind', address], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (https:\/\/[^\s]+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`the stand-in cloud ended (${code}): ${out}`)));
  });
  return { proc, url, ca: certs.ca };
}

// The environment of a program that keeps its data under `tmp` and talks to `cloud`.
export function cloudEnv(tmp, cloud, extra = {}) {
  const direct = `127.0.0.1,localhost,${new URL(cloud.url).hostname}`;
  return {
    TMPDIR: tmp,
    XDG_DATA_HOME: path.join(tmp, 'data'),
    KALVORO_TEST_CLOUD_BASE_URL: cloud.url,
    KALVORO_TEST_CLOUD_CA_FILE: cloud.ca,
    no_proxy: direct,
    NO_PROXY: direct,
    ...extra,
  };
}

// A request to the stand-in cloud (GET without a body, else POST); the reply's "data". Its control
// routes are under /__control/.
export function cloudRequest(cloud, route, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(route, cloud.url), {
      method: body === undefined ? 'GET' : 'POST',
      ca: readFileSync(cloud.ca),
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text).data) : reject(new Error(`${route}: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// One kalvoro-node speaking JSON lines: `call` sends a request and resolves with {result} or {error};
// `end` closes its input and resolves with its exit status once it has finished. `launch` puts words
// before the program (a namespace to run in, say); `kill` ends the process group it leads.
export function headlessHost(env, { launch: prefix = [] } = {}) {
  const argv = [...prefix, besideProgram('kalvoro-node')];
  const proc = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'], detached: prefix.length > 0 });
  const pending = new Map();
  let next = 1;
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-20_000);
  });
  let readyResolve;
  const ready = new Promise((resolve) => {
    readyResolve = resolve;
  });
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.ready) readyResolve();
    if (!('id' in message)) return;
    const done = pending.get(message.id);
    pending.delete(message.id);
    done?.(message);
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    ready,
    log: () => stderr,
    call(cmd, args = {}) {
      const id = next++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      });
    },
    async end() {
      proc.stdin.end();
      const status = await exited;
      return { ...status, stderr };
    },
    kill() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      try {
        process.kill(prefix.length > 0 ? -proc.pid : proc.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    },
  };
}

// One run of the program in the window; stop() waits for it to exit.
function applicationRunning(env) {
  const out = execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'com.talmerin.kalvoro'], { env: { ...process.env, ...env }, encoding: 'utf8' });
  return out.includes('true');
}

// A start that does not reach the page in time ends the driver and its program and fails with
// the driver's log, instead of leaving them behind.
export async function launch(env, { limitMs = 90_000, cwd } = {}) {
  // A run that has just ended may still hold the application's name on the session bus; a launch
  // then would only hand its arguments over to it and exit.
  await until(() => !applicationRunning(env), { what: 'the previous run to leave the session bus' });
  const driver = await Driver.start({ env, cwd });
  let timer;
  try {
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the program did not start within ${limitMs} ms`)), limitMs);
    });
    await Promise.race([driver.newSession(kalvoroBinary(), ['--automation']), limit]);
    await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), {
      what: 'the embedded page',
    });
    return driver;
  } catch (e) {
    await driver.stop();
    throw new Error(`${e.message}\n--- WebKitWebDriver log ---\n${driver.log()}`);
  } finally {
    clearTimeout(timer);
  }
}

import { readCatalogue } from '../../ui/scripts/catalogue-files.mjs';

export const catalogue = (lang) => readCatalogue(lang);

// Resolves once the window has drawn the current page, so a screenshot shows it.
export const PAINTED = `
  const done = arguments[0];
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 150)));
`;

// Types into a field found by its label text, the way a member's keystrokes reach the page. The
// label either wraps the field or names it with "for".
export const FILL = `
  const [label, value, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const named = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label));
  const el = named && (named.querySelector('input,textarea,select') || (named.htmlFor && document.getElementById(named.htmlFor)));
  if (!el) return false;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  // A list whose options are still being read has no such option yet and keeps no value: not set.
  if (el instanceof HTMLSelectElement && el.value !== String(value)) return false;
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  return true;
`;

// The field a label names (wrapping it or with "for"), inside `scope` when given.
const FIELD = `
  const [label, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const named = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label));
  return (named && (named.querySelector('input,textarea') || (named.htmlFor && document.getElementById(named.htmlFor)))) || null;
`;

// Clicks the enabled button whose text is exactly `text` (inside `scope` when given).
export const CLICK = `
  const [text, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// Clicks the enabled button with exactly this text in the topmost dialog.
export const CLICK_TOP = `
  const d = [...document.querySelectorAll('[role="dialog"],[role="alertdialog"]')].pop();
  const b = d && [...d.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// Clicks the enabled button whose text contains `text`.
export const CLICK_CONTAINING = `
  const [text] = arguments;
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent.includes(text) && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

export const HEADINGS = `return [...document.querySelectorAll('h1,h2')].map((h) => h.textContent.trim())`;

// Every text node the member can see, trimmed, with placeholders, labels and titles.
export const VISIBLE_TEXTS = `
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || el.closest('script,style')) continue;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    out.push(text);
  }
  for (const el of document.querySelectorAll('[placeholder],[aria-label],[title]')) {
    for (const a of ['placeholder', 'aria-label', 'title']) if (el.getAttribute(a)) out.push(el.getAttribute(a).trim());
  }
  return out;
`;

// Visible texts that are English catalogue texts differing from their Spanish ones. The language
// switch names the other language on purpose.
export async function englishLeft(driver) {
  const en = catalogue('en');
  const es = catalogue('es');
  const english = new Set(Object.keys(en).filter((k) => en[k] !== es[k]).map((k) => en[k].trim()));
  english.delete('English');
  return (await driver.execute(VISIBLE_TEXTS)).filter((x) => english.has(x));
}

// Waits for a heading; a screen that never comes fails with what the window showed instead.
export async function headingShown(driver, text, { attempts = 600 } = {}) {
  try {
    return await until(async () => (await driver.execute(HEADINGS)).includes(text), { what: `the heading "${text}"`, attempts });
  } catch (e) {
    const shown = await driver.execute(VISIBLE_TEXTS).catch(() => []);
    const fields = await driver
      .execute(`return [...document.querySelectorAll('input')].map((i) => i.type + '=' + (i.type === 'password' ? (i.value ? '(set)' : '') : i.value))`)
      .catch(() => []);
    throw new Error(`${e.message}; the window showed: ${JSON.stringify(shown)} with fields ${JSON.stringify(fields)}`);
  }
}

// Waits for the button and clicks it.
export const click = (driver, text, scope) => until(() => driver.execute(CLICK, [text, scope]), { what: `the button "${text}"` });

// Waits for the field, types into it with the key events a keyboard sends, and waits until the
// page holds the text (keystrokes the page drops fail the test).
export async function fill(driver, label, value, scope) {
  await until(() => driver.execute(`return !!(() => { ${FIELD} })()`, [label, scope]), { what: `the field "${label}"` });
  assert.ok(await driver.typeInto(FIELD, [label, scope], value), `the field "${label}"`);
  try {
    await until(() => driver.execute(`const el = (() => { ${FIELD} })(); return !!el && el.value === arguments[2]`, [label, scope, value]), {
      attempts: 50,
      what: `"${value}" in the field "${label}"`,
    });
  } catch (e) {
    const held = await driver.execute(`const el = (() => { ${FIELD} })(); return el ? el.value : null`, [label, scope]).catch(() => null);
    throw new Error(`${e.message}; the field holds ${JSON.stringify(held)}`);
  }
}

// The accessibility checker, from the lock file's axe-core, put into the page the way the driver runs
// any script. Every rule that fails fails the journey, colour contrast included.
const AXE_SOURCE = readFileSync(path.join(repoRoot, 'ui/node_modules/axe-core/axe.min.js'), 'utf8');
const AXE_RUN = `
  const done = arguments[0];
  window.axe
    .run(document, { resultTypes: ['violations'] })
    .then(
      (r) => done(r.violations.map((v) => ({ rule: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }))),
      (e) => done([{ rule: 'axe failed to run', help: String(e) }]),
    );
`;

export async function checkAccessibility(driver, screenName) {
  if (!(await driver.execute('return typeof window.axe === "object"'))) {
    await driver.execute(`${AXE_SOURCE}\n;return typeof window.axe === "object";`);
  }
  const violations = await driver.executeAsync(AXE_RUN);
  assert.deepEqual(violations, [], `accessibility violations on the ${screenName} screen:\n${JSON.stringify(violations, null, 1)}`);
}

// Every screen a journey saves is checked for accessibility first.
export async function screenshot(driver, name) {
  await driver.executeAsync(PAINTED);
  await checkAccessibility(driver, name.replace(/\.png$/, ''));
  return driver.screenshot(name);
}

// Rows of a query on a database of this device, read with the key in the keyring after the program
// has exited.
export function queryDatabase(env, file, sql, ...params) {
  const out = execFileSync(besideProgram('kalvoro-db-query'), [file, sql, ...params], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  return JSON.parse(out);
}

// Changes a database of this device while the program is not running, the way rows arriving from
// another device would; answers the statement's rows like queryDatabase.
export function changeDatabase(env, file, sql, ...params) {
  const out = execFileSync(besideProgram('kalvoro-db-query'), ['--write', file, sql, ...params], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  return JSON.parse(out);
}

function clearSecret(service, account) {
  try {
    execFileSync('secret-tool', ['clear', 'service', service, 'account', account], { stdio: 'ignore' });
  } catch {
    // nothing stored
  }
}

// The remembered sign-in lives in the keyring the whole run shares; later tests expect nobody.
export function forgetRememberedSignIn() {
  for (const account of ['remember_refresh_token', 'remember_user_id']) clearSecret('com.talmerin.kalvoro.session', account);
}

// The keys a window kept in the keyring the shard's journeys share, and those of the chat rooms named.
export function forgetKeys(rooms = []) {
  for (const account of ['sync-master-key-v1', 'sync-device-secret-v1', 'db-encryption-key']) clearSecret('com.talmerin.kalvoro', account);
  for (const room of rooms.filter(Boolean)) clearSecret('com.talmerin.kalvoro.chat-room-key', `${room}:0`);
}

// A new member signs up from the sign-in page and creates the practice in the first-run set-up,
// skipping the sample data (or loading it with `sampleData`), until the dashboard shows.
// `atScreen(name)` runs on every screen on the way (screenshots, language checks).
export async function signUpAndSetUp(driver, { lang, email, practice, atScreen = async () => {}, sampleData = false }) {
  const t = (key) => catalogue(lang)[key];
  const english = catalogue('en')['login.welcome'];
  await until(async () => {
    const shown = await driver.execute(HEADINGS);
    return shown.includes(english) || shown.includes(t('login.welcome'));
  }, { what: 'the sign-in page' });
  if (!(await driver.execute(HEADINGS)).includes(t('login.welcome'))) {
    await click(driver, 'Español');
    await headingShown(driver, t('login.welcome'));
  }
  await atScreen('sign-in');
  await click(driver, t('login.createAccount'));
  await headingShown(driver, t('signup.title'));
  for (const [key, value] of [
    ['signup.firstName', 'Ana'],
    ['signup.lastName', 'Ruiz'],
    ['signup.email', email],
    ['signup.password', 'Consulta2026'],
    ['signup.confirmPassword', 'Consulta2026'],
  ]) {
    await fill(driver, t(key), value);
  }
  await atScreen('sign-up');
  await click(driver, t('signup.submit'));

  await headingShown(driver, t('setup.practiceInfo'));
  await fill(driver, t('setup.practiceName').replace(/\s*\*$/, ''), practice);
  await atScreen('setup-practice');
  await click(driver, t('setup.continue'));
  await headingShown(driver, t('setup.brandColors'));
  await atScreen('setup-colours');
  await click(driver, t('setup.continue'));
  await headingShown(driver, t('setup.contactInfo'));
  await atScreen('setup-contact');
  await click(driver, t('setup.continue'));
  await headingShown(driver, t('setup.sampleData.title'));
  await atScreen('setup-sample-data');
  await click(driver, t(sampleData ? 'setup.sampleData.load' : 'setup.sampleData.skip'));
  await headingShown(driver, t('nav.dashboard'));
  // A new member is welcomed once, over the dashboard.
  await headingShown(driver, t('welcome.title').replace('{name}', 'Ana'));
  await atScreen('welcome');
  await click(driver, t('welcome.skip'), '[role="dialog"]');
  await until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the welcome to close' });
}

// The first device of an organization makes its master key (no other device sends one within the
// wait) and confirms a word of its phrase; a member new to the organization passes its specialty
// prompt once.
export async function makeMasterKey(driver, lang) {
  const t = (key) => catalogue(lang)[key];
  await headingShown(driver, t('crypto.chooseTitle'));
  await until(() => driver.execute(CLICK_CONTAINING, [t('crypto.chooseBootstrapTitle')]), { what: 'the create choice' });
  await headingShown(driver, t('crypto.bootstrapTitle'));
  const words = await driver.execute(`return [...document.querySelectorAll('.phrase-words code')].map((c) => c.textContent)`);
  const prompt = t('crypto.bootstrapConfirmLabel').replace('{position}', '');
  const label = await driver.execute(`return [...document.querySelectorAll('label')].map((l) => l.textContent).find((x) => x.startsWith(arguments[0]))`, [prompt]);
  const position = Number(/(\d+)\s*$/.exec(label)[1]);
  await driver.execute(`const c = document.querySelector('.check input'); if (!c.checked) c.click(); return c.checked`);
  await fill(driver, label.trim(), words[position - 1]);
  await click(driver, t('crypto.bootstrapContinue'));
  await headingShown(driver, t('specialtyPrompt.title'));
  await click(driver, t('setup.continue'), '[role="dialog"]');
  await until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"],[role="alertdialog"]\')')), { what: 'the specialty prompt to close' });
}

// A one-page sheet embeds only the small faces the interface ships for printing, tens of kilobytes
// each; a face embedded whole (the system's is 0.7 MB) shows here.
export function assertOnePagePdfSmall(file, info) {
  const size = Number(/File size:\s+(\d+) bytes/.exec(info)?.[1]);
  assert.ok(size > 0 && size < 300_000, `the one-page ${path.basename(file)} is ${size} bytes; its fonts:\n${execFileSync('pdffonts', [file], { encoding: 'utf8' })}`);
}

// The id of the visible dialog of that title, false when none is found; a search that fails (a loaded
// X server now and then answers none for a window that is there) counts as none found.
function visibleDialog(title) {
  try {
    const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
    return ids.at(-1) ?? false;
  } catch {
    return false;
  }
}

// Answers the visible Open dialog with `target`, a file under `home` (the program's HOME): Ctrl+L opens
// the location field, which takes `~/` and the rest, so no key is typed while a busy folder such as
// /tmp is listed for completion (see answerSaveDialog). Tried again while the dialog stays open.
export async function answerOpenDialog(target, { home }) {
  const relative = path.relative(path.resolve(home), path.resolve(target));
  assert.ok(relative && !relative.startsWith('..') && !path.isAbsolute(relative), `${target} is not under ${home}`);
  const dialog = () => visibleDialog('Open');
  const id = await until(dialog, { what: 'the Open dialog', attempts: 200 });
  for (let attempt = 1; attempt <= 5 && dialog() === id; attempt++) {
    execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'pipe' });
    await sleep(500 * attempt);
    execFileSync('xdotool', ['key', '--delay', '120', 'ctrl+l', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '30', `~/${relative}`]);
    await sleep(300 * attempt);
    execFileSync('xdotool', ['key', '--delay', '200', 'Return']);
    for (let look = 0; look < 25 && dialog() === id; look++) await sleep(200);
    if (dialog() === id) console.error(`answerOpenDialog: try ${attempt} not taken; ${saveDialogScene(target)}`);
  }
}

// Answers the visible save dialog with `target`. The name field completes each folder of a typed
// path from that folder's listing as the keys come, and a key sent while a busy folder's listing
// changes under it (a /tmp where other programs make and remove their files) is lost: so a target in
// the dialog's own folder (`startFolder`, where the program started) is typed by its name alone.
export async function answerSaveDialog(target, { startFolder } = {}) {
  const inStart = startFolder && path.dirname(path.resolve(target)) === path.resolve(startFolder);
  const typed = inStart ? path.basename(target) : target;
  const dialog = () => visibleDialog('Save');
  const id = await until(dialog, { what: 'the save dialog', attempts: 200 });
  // A dialog that has only just appeared can lose keys a loaded machine sends it, so the answer is
  // checked: done once the file is there, or once the dialog is gone on five looks in a row (the
  // program may still be writing). A dialog still open after five seconds is answered again (at
  // most five times); one search that misses it is not taken for its closing, and a dialog that
  // closes between two looks ends the answering as well.
  for (let attempt = 1; attempt <= 5; attempt++) {
    try {
      execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'pipe' });
    } catch {
      if (dialog() !== id) return;
      throw new Error(`the save dialog ${id} could not be given the focus`);
    }
    await sleep(500 * attempt);
    execFileSync('xdotool', ['key', '--delay', '80', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '30', typed]);
    // The name field's completion comes late on a loaded machine; a Return sent while it shows
    // takes the completion in place of the answer, so each try waits longer for it.
    await sleep(300 * attempt);
    execFileSync('xdotool', ['key', '--delay', '200', 'Return']);
    let gone = 0;
    for (let look = 0; look < 25; look++) {
      if (existsSync(target)) return;
      gone = dialog() === id ? 0 : gone + 1;
      if (gone >= 5) return;
      await sleep(200);
    }
    if (existsSync(target) || dialog() !== id) return;
    console.error(`answerSaveDialog: try ${attempt} not taken; ${saveDialogScene(target)}`);
  }
  console.error(`answerSaveDialog: ${target} is not there after five answers; ${saveDialogScene(target)}`);
}

// What the screen and the disk hold when a save dialog's answer did not take: the visible windows'
// names, and any file of the target's name written elsewhere (a path the dialog took otherwise).
function saveDialogScene(target) {
  const run = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { encoding: 'utf8', timeout: 10_000 }).trim();
    } catch (e) {
      return `(${cmd} failed: ${e.message.split('\n')[0]})`;
    }
  };
  const ids = run('xdotool', ['search', '--onlyvisible', '--name', '.']).split('\n').filter((x) => /^\d+$/.test(x));
  const names = ids.map((id) => run('xdotool', ['getwindowname', id]));
  const elsewhere = run('find', [os.tmpdir(), os.homedir(), '-maxdepth', '4', '-name', path.basename(target), '-mmin', '-5']);
  const focused = run('xdotool', ['getwindowfocus', 'getwindowname']);
  // The screen as it is, where the machine can dump one (xwd and netpbm).
  let shot = 'no screen dump (xwd and netpbm are not installed)';
  try {
    const png = path.join(artifactsDir, `save-dialog-${path.basename(target)}-${Date.now()}.png`);
    execFileSync('sh', ['-c', 'command -v xwd >/dev/null && command -v pnmtopng >/dev/null && xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$1"', 'sh', png], { timeout: 20_000 });
    shot = `screen: ${png}`;
  } catch {}
  return `visible windows: ${JSON.stringify(names)}; focused: ${JSON.stringify(focused)}; files of that name: ${JSON.stringify(elsewhere)}; ${shot}`;
}

// The program's window on the X display, for key presses from the X server (xdotool).
export function windowId() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Kalvoro'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  assert.ok(ids.length > 0, 'the program window on the X display');
  return ids[ids.length - 1];
}

// Calls a command from the page as the page does: `{ ok: answer }` or `{ err: text }`.
export const INVOKE = `
  const [cmd, args, done] = arguments;
  window.__kalvoroInvoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: String(e.raw ?? e) }));
`;

// Moves the page to an address inside the program the way its own links do.
export const GO = `
  history.pushState({}, '', arguments[0]);
  dispatchEvent(new PopStateEvent('popstate'));
  return true;
`;

// A journey's own practice: a fresh folder, the stand-in cloud, the program in `lang` and a new
// member signed up with the practice set up. Make it in the describe block, `start` it in before()
// and `close` it in after() (which also copes with a start that failed half-way). `driver` is the
// window of the latest start; keep it from `start()` and `restart()`. `env` adds to (or overrides) the
// program's environment; given as a function it receives the practice's folder (e.g. for a HOME of
// its own there). `cloudAddress` puts the stand-in cloud on another address of this machine than
// loopback (one a device in another network namespace reaches too).
export function journeyPractice({ name, lang, env = {}, cloudAddress }) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-${name}-${lang}-`));
  const practice = {
    tmp,
    lang,
    cloud: null,
    env: null,
    driver: null,
    async start({ email, practiceName = 'Clínica Norte', atScreen, sampleData } = {}) {
      forgetRememberedSignIn();
      practice.cloud = await startCloud(tmp, { address: cloudAddress });
      practice.env = cloudEnv(tmp, practice.cloud, {
        LANG: lang === 'es' ? 'es_MX.UTF-8' : 'en_US.UTF-8',
        ...(typeof env === 'function' ? env(tmp) : env),
      });
      practice.driver = await launch(practice.env, { cwd: tmp });
      await signUpAndSetUp(practice.driver, { lang, email: email ?? `${name}.${lang}@clinic.test`, practice: practiceName, atScreen, sampleData });
      return practice.driver;
    },
    // The program closed and started again on the same folder; the member stays signed in.
    // `whileStopped` runs between the two (a change to the files, say).
    async restart({ whileStopped } = {}) {
      await practice.driver.stop();
      await whileStopped?.();
      practice.driver = await launch(practice.env, { cwd: tmp });
      return practice.driver;
    },
    // A command's answer, failing the journey on an error.
    async invoke(cmd, args = {}) {
      const r = await practice.driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(r.ok !== undefined, `${cmd}: ${JSON.stringify(r)}`);
      return r.ok;
    },
    go: (address) => practice.driver.execute(GO, [address]),
    // The program starts in the practice's folder, where its save dialogs open: a file of that
    // folder is answered by its name alone.
    saveAs: (target) => answerSaveDialog(target, { startFolder: tmp }),
    async close() {
      await practice.driver?.stop();
      practice.cloud?.proc.kill('SIGTERM');
      forgetRememberedSignIn();
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
  return practice;
}
