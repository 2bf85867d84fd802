// Backup and restore in the real window: the owner makes a backup from the settings page, changes a
// patient, restores the backup from the list, and after the restart the patient is as it was when
// the backup was made. Both sections of the tab are saved as screenshots in English and Spanish and
// checked for accessibility; in Spanish no English text is left on them.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  englishLeft,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

// The names of the backups listed under "Available Backups".
const LISTED = `return [...document.querySelectorAll('.backup-list .backup-name')].map((n) => n.textContent.trim())`;

// Clicks a button of the listed backup row whose name is given.
const CLICK_IN_ROW = `
  const [name, label] = arguments;
  const row = [...document.querySelectorAll('.backup-row')].find((r) => r.querySelector('.backup-name')?.textContent.trim() === name);
  const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === label && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// The text of an error toast on the screen, or null.
const TOAST_ERROR = `return document.querySelector('.toast-error')?.textContent.trim() || null`;

const SCROLL_TO = `
  const [heading] = arguments;
  const h = [...document.querySelectorAll('h2')].find((x) => x.textContent.trim() === heading);
  if (!h) return false;
  h.scrollIntoView({ block: 'start' });
  return true;
`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`backup and restore (${lang})`, () => {
    const practice = journeyPractice({ name: 'backup', lang });
    let driver;
    let patientId;

    const invoke = async (cmd, args = {}) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(!('err' in r), `${cmd}: ${r.err}`);
      return r.ok;
    };
    const go = (address) => driver.execute(GO, [address]);
    const shows = (text) => until(async () => (await driver.execute(VISIBLE_TEXTS)).some((s) => s.includes(text)), { what: `"${text}" on the screen` });
    const save = async (name) => {
      await screenshot(driver, `backup-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };

    before(async () => {
      driver = await practice.start();
    });

    after(() => practice.close());

    it('makes a backup from the page, and a restore of it brings the patient back as it was', async () => {
      patientId = (await invoke('create_patient', { input: { first_name: 'Lucía', last_name: 'Paredes', gender: 'female', date_of_birth: '2024-01-15', phone: '222 555 0101' } })).id;

      await go('/settings?tab=backup');
      await headingShown(driver, t('backup.auto.title'));
      await shows(t('backup.auto.pickDestToSee'));
      await save('automatic');
      await until(() => driver.execute(SCROLL_TO, [t('backup.actions')]), { what: 'the backup actions' });
      await click(driver, t('backup.createBackup'));
      // A whole copy of the encrypted database is written, checked and hashed before the list reloads,
      // which a slow or busy machine takes its time over: wait for the list or the failure's toast,
      // and fail on that toast's own text.
      const outcome = await until(async () => {
        const failed = await driver.execute(TOAST_ERROR);
        if (failed) return { failed };
        const listed = await driver.execute(LISTED);
        const name = listed.find((n) => n.startsWith('kalvoro_backup_'));
        return name ? { name } : null;
      }, { what: 'the new backup in the list', attempts: 1800 });
      assert.equal(outcome.failed, undefined, `the backup failed: ${outcome.failed}`);
      const made = outcome.name;
      await shows(`${made}`);
      await until(() => driver.execute(SCROLL_TO, [t('backup.availableBackups')]), { what: 'the list of backups' });
      await save('manual');

      await invoke('update_patient', { id: patientId, input: { phone: '999 000 0000', last_name: 'Cambiada' } });
      assert.equal((await invoke('get_patient', { id: patientId })).last_name, 'Cambiada');

      await until(() => driver.execute(CLICK_IN_ROW, [made, t('backup.restore')]), { what: 'the restore button of the backup' });
      await click(driver, t('backup.confirmRestore'), '[role="alertdialog"]');
      await shows(t('backup.restorePrepared').replace('{file}', made));

      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      const restored = await invoke('get_patient', { id: patientId });
      assert.equal(restored.last_name, 'Paredes');
      assert.equal(restored.phone, '222 555 0101');

      // The safety copy of the database before the restore is listed beside the backup.
      await go('/settings?tab=backup');
      await headingShown(driver, t('backup.availableBackups'));
      const listed = await until(async () => {
        const names = await driver.execute(LISTED);
        return names.length >= 2 ? names : null;
      }, { what: 'the backups after the restart' });
      assert.ok(listed.includes(made), listed.join(', '));
      assert.ok(listed.some((n) => n.startsWith('pre_restore_')), listed.join(', '));
    });
  });
}

journey('en');
journey('es');
