// The patients page in the real window: after signing up and setting up the practice, a patient is
// registered with a CURP and an RFC, found by search, edited, still shows the change when the
// program starts again, and is archived and restored. Afterwards the database holds one change-log
// row and one audit row for each write.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  cloudEnv,
  fill,
  forgetRememberedSignIn,
  headingShown,
  launch,
  queryDatabase,
  screenshot,
  signUpAndSetUp,
  startCloud,
  VISIBLE_TEXTS,
} from './app.mjs';

const t = (key) => catalogue('en')[key];
const CURP = 'GOMM850312MDFNRR08';
const RFC = 'GOMM850312QX4';

// Sets identifier row `i` of the open patient form to a type and a value.
const IDENTIFIER = `
  const [i, type, value] = arguments;
  const row = document.querySelectorAll('.patient-identifier-row')[i];
  if (!row) return false;
  const select = row.querySelector('select');
  const input = row.querySelector('input');
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, type);
  select.dispatchEvent(new Event('change', { bubbles: true }));
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return select.value === type;
`;

// The names in the patients table, each with its row's texts.
const TABLE = `
  return [...document.querySelectorAll('.patients-table tbody tr')].map((tr) => tr.textContent);
`;

// The page's own call, answering {ok} or {err}.
const INVOKE = `
  const [cmd, args, done] = arguments;
  window.__kalvoroInvoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: String(e.raw ?? e) }));
`;

const dialogGone = (driver) => until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the form to close' });

describe('a patient registered, found, edited and read back', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-patients-'));
  let cloud;
  let env;
  let driver;
  let patientId;

  const rows = () => driver.execute(TABLE);
  const rowsMatch = (what, test) => until(async () => test(await rows()), { what });
  const openPatients = async () => {
    await until(() => driver.execute('const a = document.querySelector(\'a[href="/patients"]\'); if (!a) return false; a.click(); return true'), {
      what: 'the patients link',
    });
    await headingShown(driver, t('patients.title'));
  };

  before(async () => {
    forgetRememberedSignIn();
    cloud = await startCloud(tmp);
    env = cloudEnv(tmp, cloud, { LANG: 'en_US.UTF-8' });
    driver = await launch(env);
    await signUpAndSetUp(driver, { lang: 'en', email: 'front.desk@clinic.test', practice: 'Clínica Norte' });
  });

  after(async () => {
    await driver?.stop();
    cloud?.proc.kill('SIGTERM');
    forgetRememberedSignIn();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('registers a patient with a CURP and an RFC', async () => {
    await openPatients();
    await click(driver, t('patients.addPatient'));
    await headingShown(driver, t('patients.newPatient'));
    await fill(driver, t('patients.firstName'), 'María');
    await fill(driver, t('patients.lastName'), 'Gómez Mora');
    await fill(driver, t('common.phone'), '5512345678');
    for (const [i, type, value] of [[0, 'CURP', CURP], [1, 'RFC', RFC]]) {
      await click(driver, `+ ${t('patients.addIdentifier')}`);
      await until(() => driver.execute(IDENTIFIER, [i, type, value]), { what: `identifier ${type}` });
    }
    await driver.execute('document.querySelector(\'details.disclosure\').open = true; return null');
    await fill(driver, t('patients.fiscalRfc'), RFC, 'details.disclosure');
    await screenshot(driver, 'patients-new.png');
    await click(driver, t('common.create'), '[role="dialog"]');
    await dialogGone(driver);
    await rowsMatch('the new patient in the list', (r) => r.length === 1 && r[0].includes('María') && r[0].includes('5512345678'));
    await screenshot(driver, 'patients-list.png');
  });

  it('finds the patient by search', async () => {
    await fill(driver, t('patients.searchLabel'), 'nobody-like-this');
    await until(async () => (await driver.execute(VISIBLE_TEXTS)).some((x) => x.includes('nobody-like-this')) && (await rows()).length === 0, {
      what: 'no results for an unknown text',
    });
    await fill(driver, t('patients.searchLabel'), CURP.slice(0, 10).toLowerCase());
    await rowsMatch('the patient found by CURP', (r) => r.length === 1 && r[0].includes('María'));
    await fill(driver, t('patients.searchLabel'), RFC);
    await rowsMatch('the patient found by RFC', (r) => r.length === 1 && r[0].includes('María'));
    await screenshot(driver, 'patients-search.png');
    const found = await driver.executeAsync(INVOKE, ['search_patients', { query: CURP }]);
    assert.equal(found.ok?.length, 1, JSON.stringify(found));
    patientId = found.ok[0].id;
    assert.deepEqual(JSON.parse(found.ok[0].identifiers), [{ type: 'CURP', value: CURP }, { type: 'RFC', value: RFC }]);
    assert.equal(found.ok[0].fiscal_rfc, RFC);
  });

  it('edits the patient', async () => {
    await click(driver, t('common.edit'), '.patients-table');
    await headingShown(driver, t('patients.editPatient'));
    await fill(driver, t('patients.city'), 'Monterrey');
    await fill(driver, t('patients.insuranceProvider'), 'IMSS');
    await click(driver, t('common.update'), '[role="dialog"]');
    await dialogGone(driver);
    await rowsMatch('the edited city in the list', (r) => r.length === 1 && r[0].includes('Monterrey'));
  });

  it('shows the change after the program starts again', async () => {
    await driver.stop();
    driver = await launch(env);
    await headingShown(driver, t('nav.dashboard'));
    await openPatients();
    await rowsMatch('the patient with the edited city', (r) => r.length === 1 && r[0].includes('María') && r[0].includes('Monterrey'));
    await screenshot(driver, 'patients-after-restart.png');
    const p = await driver.executeAsync(INVOKE, ['get_patient', { id: patientId }]);
    assert.equal(p.ok?.insurance_provider, 'IMSS');
    assert.equal(p.ok?.phone, '5512345678', 'fields the edit left alone keep their values');
  });

  it('archives the patient and restores them from the removed patients', async () => {
    const toggleRemoved = () => driver.execute(`
      const label = [...document.querySelectorAll('.patients-toolbar label')].find((l) => l.textContent.trim() === arguments[0]);
      if (!label) return false;
      label.querySelector('input').click();
      return true;
    `, [t('patients.showArchived')]);
    await click(driver, t('common.delete'), '.patients-table');
    await click(driver, t('common.delete'), '[role="alertdialog"]');
    await until(async () => (await rows()).length === 0 && (await driver.execute(VISIBLE_TEXTS)).includes(t('patients.patientDeleted')), {
      what: 'the patient gone from the list',
    });
    assert.ok(await toggleRemoved());
    await rowsMatch('the patient among the removed', (r) => r.length === 1 && r[0].includes('María'));
    await click(driver, t('patients.restore'), '.patients-table');
    await click(driver, t('patients.restore'), '[role="alertdialog"]');
    await rowsMatch('no removed patients left', (r) => r.length === 0);
    assert.ok(await toggleRemoved());
    await rowsMatch('the patient back in the list', (r) => r.length === 1 && r[0].includes('Monterrey'));
  });

  it('left one change-log row for each write, and an audit row for each but the restore', async () => {
    await driver.stop();
    driver = null;
    const dataDir = path.join(tmp, 'data', 'com.talmerin.kalvoro');
    const databases = readdirSync(dataDir).filter((f) => f.endsWith('.db'));
    const file = databases.map((f) => path.join(dataDir, f)).find((f) => {
      try {
        return queryDatabase(env, f, 'SELECT COUNT(*) FROM patients WHERE id = ?', patientId)[0][0] === 1;
      } catch {
        return false;
      }
    });
    assert.ok(file && existsSync(file), `a database holding the patient among ${databases.join(', ')}`);
    assert.deepEqual(
      queryDatabase(env, file, 'SELECT entity_type, operation, sync_version FROM sync_changelog WHERE entity_id = ? ORDER BY sync_version', patientId),
      [['patient', 'create', 2], ['patient', 'update', 3], ['patient', 'delete', 4], ['patient', 'restore', 5]],
    );
    // A restore brings the patient back alone: its change-log row and stamps, no audit row.
    assert.deepEqual(
      queryDatabase(env, file, 'SELECT action, entity_type FROM audit_log WHERE entity_id = ? ORDER BY created_at', patientId),
      [['mutate', 'patient'], ['mutate', 'patient'], ['delete', 'patient']],
    );
    assert.deepEqual(
      queryDatabase(env, file, 'SELECT city, insurance_provider, phone, fiscal_rfc, is_deleted, sync_version FROM patients WHERE id = ?', patientId),
      [['Monterrey', 'IMSS', '5512345678', RFC, 0, 5]],
    );
  });
});
