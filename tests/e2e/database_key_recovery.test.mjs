// A personal database whose key this device lost, with the recovery data kept beside it: on the
// start-up failure screen the member signs in with the account that owns the installation, the
// device fetches the account's recovery keys from the (stand-in) cloud, unwraps the database key,
// proves it on the database and keeps it; the database then opens with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { catalogue, cloudEnv, FILL, forgetKeys, forgetRememberedSignIn, launch, screenshot, startCloud } from './app.mjs';
import { kalvoroBinary, until } from './webdriver.mjs';

const en = catalogue('en');
const ACCOUNT_KEY = 'E2E-ACCOUNT-RECOVERY-KEY';
const HEADINGS = `return [...document.querySelectorAll('h1,h2')].map((h) => h.textContent.trim())`;
const BODY_TEXT = `return document.body.innerText`;
const CLICK = `
  const [text] = arguments;
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;
// Under the driver the test starts the next run itself, so a restart request is only noted.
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
const INVOKE = `
  const [cmd, args, done] = arguments;
  window.__kalvoroInvoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: String(e.raw ?? e) }));
`;

// A control call of the stand-in cloud, trusting the certificate made for this run.
function control(cloud, route, body) {
  const url = new URL(route, cloud.url);
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method: 'POST', ca: readFileSync(cloud.ca), headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// One run of the headless program creates the encrypted personal.db with the session's keyring and
// writes the recovery data for its key under the account's recovery key; then the key is taken out
// of the keyring, as on a device that lost it.
function dataFolderWithRecovery(tmp) {
  const env = { ...process.env, TMPDIR: tmp, XDG_DATA_HOME: path.join(tmp, 'data') };
  delete env.KALVORO_KEYRING_MEMORY;
  const dataDir = path.join(tmp, 'data', 'com.talmerin.kalvoro');
  mkdirSync(dataDir, { recursive: true });
  chmodSync(dataDir, 0o700);
  const run = spawnSync(path.join(path.dirname(kalvoroBinary()), 'kalvoro-node'), [], {
    env,
    input: '{"id":1,"cmd":"get_startup_error","args":{}}\n' + `{"id":2,"cmd":"refresh_database_recovery","args":{"recoveryKey":"${ACCOUNT_KEY}"}}\n`,
    encoding: 'utf8',
    timeout: 120_000,
  });
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /\{"id":1,"result":null\}/);
  assert.match(run.stdout, /\{"id":2,"result":null\}/);
  assert.ok(existsSync(path.join(dataDir, 'personal.db')));
  forgetKeys();
  forgetRememberedSignIn();
  const blob = JSON.parse(readFileSync(path.join(dataDir, 'db-key-recovery.json'), 'utf8'));
  assert.equal(blob.v, 1);
  return { dataDir };
}

describe('database key recovered with the account on the start-up failure screen', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-key-recovery-'));
  let cloud;
  let driver;

  before(async () => {
    cloud = await startCloud(tmp);
    await control(cloud, '/__control/users', {
      email: 'owner@clinic.test',
      password: 'Consulta2026',
      apiKeys: [
        { appId: 'kalvoro', key: 'EXPIRED-KEY-0001' },
        { appId: 'kalvoro', key: 'MASKED-****' },
        { appId: 'kalvoro', key: ACCOUNT_KEY },
      ],
    });
    dataFolderWithRecovery(tmp);
  });

  after(async () => {
    await driver?.stop();
    cloud?.proc.kill();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('signs in, unwraps the key, and the database opens with it', async () => {
    driver = await launch(cloudEnv(tmp, cloud, { LANG: 'en_US.UTF-8' }));
    await until(async () => (await driver.execute(HEADINGS)).includes(en['errors.startupFailed']), { what: 'the start-up failure screen' });
    assert.equal(await driver.execute(HOLD_RESTART), true);
    // Without a remembered sign-in the automatic attempt ends and the sign-in form shows.
    await until(() => driver.execute(FILL, [en['recovery.emailLabel'], 'owner@clinic.test']), { what: 'the recovery sign-in form' });
    assert.equal(await driver.execute(FILL, [en['recovery.passwordLabel'], 'Consulta2026']), true);
    await screenshot(driver, 'key-recovery-sign-in.png');
    assert.equal(await driver.execute(CLICK, [en['recovery.signInButton']]), true);
    await until(() => driver.execute('return window.__restartAsked === true'), { what: 'the restart after the recovery', attempts: 1200 });
    assert.ok((await driver.execute(BODY_TEXT)).includes('Unlocked 1 database(s).'));
    await screenshot(driver, 'key-recovery-unlocked.png');

    // The recovered key opens the personal database in this very run.
    const opened = await driver.executeAsync(INVOKE, ['switch_organization_database', { organizationId: null }]);
    assert.ok(!('err' in opened), JSON.stringify(opened));
  });
});
