// A personal database whose key this device lost, in the real window: the start-up failure screen
// shows its reason and the ways out instead of a blank window, and restoring the plaintext copy
// that the first encryption kept lets the next start open the database normally.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { catalogue, FILL, forgetKeys, forgetRememberedSignIn, screenshot } from './app.mjs';
import { Driver, kalvoroBinary, until } from './webdriver.mjs';

const en = catalogue('en');

const HEADINGS = `return [...document.querySelectorAll('h1,h2')].map((h) => h.textContent.trim())`;
const BODY_TEXT = `return document.body.innerText`;

const CLICK = `
  const [text] = arguments;
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;


// The screen restarts the program after a restore; under the driver the test starts the next run
// itself, so the request is only noted.
const HOLD_RESTART = `
  const handler = window.webkit.messageHandlers.kalvoro;
  const post = handler.postMessage.bind(handler);
  window.__restartAsked = false;
  handler.postMessage = (envelope) => {
    if (envelope && envelope.cmd === 'plugin:process|restart') {
      window.__restartAsked = true;
      return Promise.resolve('null');
    }
    return post(envelope);
  };
  return handler.postMessage !== post;
`;

function nodeHost() {
  return path.join(path.dirname(kalvoroBinary()), 'kalvoro-node');
}

function isPlaintext(file) {
  const fd = openSync(file, 'r');
  try {
    const head = Buffer.alloc(16);
    return readSync(fd, head, 0, 16, 0) === 16 && head.equals(Buffer.from('SQLite format 3\0', 'latin1'));
  } finally {
    closeSync(fd);
  }
}

// A data folder whose personal.db was plaintext, then encrypted by one run of the program with the
// session's keyring, whose key is then taken out of it: the key is gone, the plaintext copy the
// encryption kept is not.
function lostKeyDataFolder(tmp) {
  const env = { ...process.env, TMPDIR: tmp, XDG_DATA_HOME: path.join(tmp, 'data') };
  delete env.KALVORO_KEYRING_MEMORY;
  const dataDir = path.join(tmp, 'data', 'com.talmerin.kalvoro');
  mkdirSync(dataDir, { recursive: true });
  chmodSync(dataDir, 0o700);
  const db = path.join(dataDir, 'personal.db');
  execFileSync('sqlite3', [db, "CREATE TABLE e2e_marker(note TEXT); INSERT INTO e2e_marker VALUES ('before the key was lost');"]);
  const run = spawnSync(nodeHost(), [], {
    env,
    input: '{"id":1,"cmd":"get_startup_error","args":{}}\n',
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /\{"id":1,"result":null\}/);
  forgetKeys();
  forgetRememberedSignIn();
  assert.equal(isPlaintext(db), false);
  const copies = readdirSync(dataDir).filter((n) => /^personal\.pre-encryption-\d{14}\.bak$/.test(n));
  assert.equal(copies.length, 1, readdirSync(dataDir).join(' '));
  return { env, dataDir, db, copy: path.join(dataDir, copies[0]) };
}

async function launch(env) {
  const driver = await Driver.start({ env: { TMPDIR: env.TMPDIR, XDG_DATA_HOME: env.XDG_DATA_HOME, LANG: 'en_US.UTF-8' } });
  await driver.newSession(kalvoroBinary(), ['--automation']);
  return driver;
}

const failureShown = (driver) =>
  until(async () => (await driver.execute(HEADINGS)).includes(en['errors.startupFailed']), { what: 'the start-up failure screen' });

describe('start-up failure: a database under a lost key', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-startup-failure-'));
  let folder;
  let driver;

  before(() => {
    folder = lostKeyDataFolder(tmp);
  });

  after(async () => {
    await driver?.stop();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('shows the reason and the restore of the plaintext copy instead of a blank window', async () => {
    driver = await launch(folder.env);
    await failureShown(driver);
    // The backup panel comes once the screen has asked for recovery data and copies.
    await until(async () => (await driver.execute(HEADINGS)).includes(en['recovery.backupTitle']), { what: 'the backup panel' });
    const text = await driver.execute(BODY_TEXT);
    for (const expected of [
      en['errors.startupFailedDesc'],
      'Failed to initialize database: Database at ',
      `${folder.db} is encrypted with a key this device does not have.`,
      'no recovery data was found here',
      en['errors.keyTip1'],
      en['errors.keyTip2NoBlob'],
      en['recovery.backupBody'],
      en['recovery.backupAction'],
    ]) {
      assert.ok(text.includes(expected), `missing on screen: ${expected}\n---\n${text}`);
    }
        await screenshot(driver, 'startup-failure-lost-key.png');
  });

  it('restores the copy, and the next start opens the database normally', async () => {
    assert.equal(await driver.execute(HOLD_RESTART), true);
    assert.equal(await driver.execute(CLICK, [en['recovery.backupAction']]), true);
    await until(() => driver.execute('return window.__restartAsked === true'), { what: 'the restart after the restore' });
    assert.ok((await driver.execute(BODY_TEXT)).includes(en['recovery.backupRestored']));
        await screenshot(driver, 'startup-failure-restored.png');

    // The copy is in place; the unopenable file is kept aside, never deleted.
    assert.equal(isPlaintext(folder.db), true);
    assert.equal(execFileSync('sqlite3', ['-readonly', folder.db, 'SELECT note FROM e2e_marker'], { encoding: 'utf8' }).trim(), 'before the key was lost');
    assert.ok(existsSync(folder.copy));
    const aside = readdirSync(folder.dataDir).filter((n) => /^personal\.unopenable-\d{14}\.db$/.test(n));
    assert.equal(aside.length, 1);
    assert.equal(isPlaintext(path.join(folder.dataDir, aside[0])), false);

    await driver.stop();
    driver = await launch(folder.env);
    await until(async () => (await driver.execute(HEADINGS)).includes('Welcome'), { what: 'the sign-in page after the restart' });
    const error = await driver.executeAsync(`
      const done = arguments[0];
      window.__kalvoroInvoke('get_startup_error', {}).then((v) => done({ ok: v }), (e) => done({ err: String(e.raw ?? e) }));
    `);
    assert.deepEqual(error, { ok: null });
    // The start-up encrypted the restored copy again with this device's key.
    assert.equal(isPlaintext(folder.db), false);
        await screenshot(driver, 'startup-failure-next-start.png');
  });
});

describe('start-up failure: recovery data kept on this device', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-startup-recovery-'));
  let driver;
  let folder;

  before(async () => {
    folder = lostKeyDataFolder(tmp);
    writeFileSync(path.join(folder.dataDir, 'db-key-recovery.json'), '{\n  "v": 1\n}', { mode: 0o600 });
    driver = await launch(folder.env);
    await failureShown(driver);
  });

  after(async () => {
    await driver?.stop();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('offers the sign-in and the backup, and keeps the screen when a recovery answers an error', async () => {
    // The automatic attempt with the remembered sign-in ends, and the sign-in form and the backup show.
    await until(async () => (await driver.execute(HEADINGS)).includes(en['recovery.backupTitle']), { what: 'the backup panel' });
    const headings = await driver.execute(HEADINGS);
    assert.ok(headings.includes(en['recovery.title']), headings.join(' | '));
    const text = await driver.execute(BODY_TEXT);
    assert.ok(text.includes('this is recoverable: sign in on the startup screen'), text);
    assert.ok(!text.includes(en['errors.keyTip2NoBlob']));

    assert.equal(await driver.execute(FILL, [en['recovery.emailLabel'], 'owner@clinic.test']), true);
    assert.equal(await driver.execute(FILL, [en['recovery.passwordLabel'], 'not-the-password']), true);
    assert.equal(await driver.execute(CLICK, [en['recovery.signInButton']]), true);
    const alert = await until(
      () => driver.execute(`return document.querySelector('section[aria-labelledby="recovery-title"] [role="alert"]')?.textContent.trim() || null`),
      { what: 'the sign-in error' },
    );
    assert.ok(alert.length > 0);
    // Still the failure screen with its ways out, not an empty page.
    const still = await driver.execute(HEADINGS);
    assert.ok(still.includes(en['errors.startupFailed']) && still.includes(en['recovery.backupTitle']), still.join(' | '));
        await screenshot(driver, 'startup-failure-recovery-data.png');
  });
});
