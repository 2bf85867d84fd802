// The encryption set-up in the real window, for a practice shared with another member: the first
// device creates the sync master key and the member writes down and confirms the phrase; a second
// data folder restores the key from those words, and both hold the same master key in the keyring.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { catalogue, checkAccessibility, click, CLICK_CONTAINING, cloudEnv, fill, forgetRememberedSignIn, headingShown, launch, screenshot, startCloud } from './app.mjs';
import { until } from './webdriver.mjs';

const en = catalogue('en');
const EMAIL = 'gate.owner@clinic.test';
const PASSWORD = 'Consulta2026';
const ORG = { id: 'org_e2e_gate', name: 'Shared Practice', slug: 'shared-practice', role: 'owner', memberCount: 2,
  createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };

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

const secret = (account) => {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'com.talmerin.kalvoro', 'account', account], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
};
const clearSecret = (account) => {
  try {
    execFileSync('secret-tool', ['clear', 'service', 'com.talmerin.kalvoro', 'account', account], { stdio: 'ignore' });
  } catch {
    // nothing stored
  }
};
const fingerprint = (b64) => createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex').slice(0, 16);

// Signs in, sets the shared practice up and waits for the encryption set-up.
async function signInToTheGate(driver, shot) {
  await headingShown(driver, en['login.welcome']);
  await fill(driver, en['login.email'], EMAIL);
  await fill(driver, en['login.password'], PASSWORD);
  await click(driver, en['login.signIn']);
  await headingShown(driver, en['setup.practiceInfo']);
  await fill(driver, en['setup.practiceName'].replace(/\s*\*$/, ''), ORG.name);
  await click(driver, en['setup.continue']);
  await headingShown(driver, en['setup.brandColors']);
  await click(driver, en['setup.continue']);
  await headingShown(driver, en['setup.contactInfo']);
  await click(driver, en['setup.continue']);
  await headingShown(driver, en['setup.sampleData.title']);
  await click(driver, en['setup.sampleData.skip']);
  await headingShown(driver, en['crypto.gateTitle']);
  await screenshot(driver, `${shot}-gate.png`);
}

describe('encryption set-up of a shared practice', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-gate-'));
  let cloud;
  let driver;
  let words;
  let firstMaster;

  before(async () => {
    for (const a of ['sync-master-key-v1', 'sync-device-secret-v1']) clearSecret(a);
    cloud = await startCloud(tmp);
    const { data } = await control(cloud, '/__control/users', { email: EMAIL, password: PASSWORD, firstName: 'Ana', lastName: 'Ruiz' });
    await control(cloud, '/__control/org-members', { orgId: ORG.id, members: [{ userId: data.id, role: 'owner' }, { userId: 'u_other', role: 'member' }] });
    await control(cloud, '/__control/script', {
      path: '/organizations', method: 'GET', times: 1000,
      json: { success: true, data: { organizations: [{ ...ORG, ownerId: data.id }] } },
    });
  });

  after(async () => {
    await driver?.stop();
    cloud?.proc.kill();
    for (const a of ['sync-master-key-v1', 'sync-device-secret-v1', 'db-encryption-key']) clearSecret(a);
    forgetRememberedSignIn();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('creates the master key on the first device and confirms a word of the phrase', async () => {
    driver = await launch(cloudEnv(path.join(tmp, 'first'), cloud, { LANG: 'en_US.UTF-8' }));
    await signInToTheGate(driver, 'gate-first');
    // No trusted device sends a key: after the ten-second window the choice shows.
    await headingShown(driver, en['crypto.chooseTitle']);
    await checkAccessibility(driver, 'encryption gate choice');
    await until(() => driver.execute(CLICK_CONTAINING, [en['crypto.chooseBootstrapTitle']]), { what: 'the create choice' });
    await headingShown(driver, en['crypto.bootstrapTitle']);
    words = await driver.execute(`return [...document.querySelectorAll('.phrase-words code')].map((c) => c.textContent)`);
    assert.equal(words.length, 12);
    await screenshot(driver, 'gate-first-phrase.png');
    await checkAccessibility(driver, 'encryption gate phrase');
    const label = await driver.execute(`return [...document.querySelectorAll('label')].map((l) => l.textContent).find((t) => t.startsWith('To confirm'))`);
    const position = Number(/(\d+)$/.exec(label)[1]);
    assert.equal(await driver.execute(`const c = document.querySelector('.check input'); c.click(); return c.checked`), true);
    await fill(driver, 'To confirm, type word number', `  ${words[position - 1].toUpperCase()} `);
    await click(driver, en['crypto.bootstrapContinue']);
    await headingShown(driver, en['nav.dashboard']);
    firstMaster = secret('sync-master-key-v1');
    assert.equal(Buffer.from(firstMaster, 'base64').length, 32);
    assert.equal(Buffer.from(secret('sync-device-secret-v1'), 'base64').length, 32);
    await driver.stop();
    driver = null;
  });

  it('restores the same master key from the words on a second data folder', async () => {
    const firstDevice = secret('sync-device-secret-v1');
    // A second device: its own data folder and no sync keys of its own yet.
    for (const a of ['sync-master-key-v1', 'sync-device-secret-v1']) clearSecret(a);
    forgetRememberedSignIn();
    driver = await launch(cloudEnv(path.join(tmp, 'second'), cloud, { LANG: 'en_US.UTF-8' }));
    await signInToTheGate(driver, 'gate-second');
    await click(driver, en['crypto.pollingSkip']);
    await until(() => driver.execute(CLICK_CONTAINING, [en['crypto.chooseRestoreTitle']]), { what: 'the restore choice' });
    await headingShown(driver, en['crypto.restoreTitle']);
    for (let i = 12; i >= 1; i--) await fill(driver, `Recovery word ${i}`, i === 3 ? ` ${words[i - 1].toUpperCase()}` : words[i - 1]);
    await screenshot(driver, 'gate-second-restore.png');
    await click(driver, en['crypto.restoreSubmit']);
    await headingShown(driver, en['nav.dashboard']);
    const secondMaster = secret('sync-master-key-v1');
    assert.equal(fingerprint(secondMaster), fingerprint(firstMaster));
    assert.notEqual(secret('sync-device-secret-v1'), firstDevice);
  });
});
