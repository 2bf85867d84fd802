// The patient form filled and sent with the keyboard alone, in the real window, in English and in
// Spanish. The keys come from the X server (xdotool under the same Xvfb display), so Shift+Tab reaches
// the page as WebKitGTK delivers it from a real keyboard. Tab moves through every field, passes the
// closed fiscal section by its summary, reaches Notes, Cancel and Create, and neither Tab nor
// Shift+Tab leaves the dialog; a birth date after today is refused; dates are typed and shown in the
// interface language's order whatever the desktop's locale.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { until } from './webdriver.mjs';
import {
  catalogue,
  checkAccessibility,
  click,
  cloudEnv,
  forgetRememberedSignIn,
  headingShown,
  launch,
  screenshot,
  signUpAndSetUp,
  startCloud,
  windowId,
} from './app.mjs';

// What has the focus: its label (by "for", wrapping, or aria-label) or its text, and whether it is
// inside the open dialog.
const FOCUSED = `
  const el = document.activeElement;
  if (!el || el === document.body) return { name: '', inDialog: false };
  const byFor = el.id && document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
  const text = (byFor && byFor.textContent) || el.getAttribute('aria-label') || el.textContent || '';
  return { name: text.replace(/\\s*\\*$/, '').trim(), tag: el.tagName.toLowerCase(), value: 'value' in el ? el.value : null, inDialog: !!el.closest('[role="dialog"]') };
`;

// Keys pressed at the window since the recorder was installed.
const RECORD_KEYS = `
  window.__keys = [];
  document.addEventListener('keydown', (e) => window.__keys.push({ key: e.key, code: e.code, keyCode: e.keyCode, shift: e.shiftKey }), true);
  return true;
`;

const ROWS = `return [...document.querySelectorAll('.patients-table tbody tr')].map((tr) => tr.textContent)`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const en = lang === 'en';
  // 12 March 1985 in the language's order; a date in 2031 that the form must refuse.
  const birth = en ? '03/12/1985' : '12/03/1985';
  const future = en ? '03/12/2031' : '12/03/2031';

  describe(`the patient form by keyboard alone (${lang})`, () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-keyboard-${lang}-`));
    let cloud;
    let driver;

    const focused = () => driver.execute(FOCUSED);
    // Real key presses through the X server (XTEST, to the focused window, so no event is marked as
    // sent by a client); each waits until the page shows its effect.
    const press = async (...keys) => {
      execFileSync('xdotool', ['key', '--delay', '60', ...keys]);
      await sleep(80);
    };
    // xdotool types a character missing from the keyboard map (the accented ones) by mapping it onto a
    // spare key for that moment; now and then the press races the remapping and the character is lost.
    // The lost character can be anywhere, so the whole field is compared; when it differs the field is
    // emptied and the text typed once more. Every field typed into here starts empty.
    const type = async (text) => {
      for (let attempt = 1; ; attempt++) {
        execFileSync('xdotool', ['type', '--delay', '40', text]);
        try {
          await until(async () => (await focused()).value === text, { what: `"${text}" typed`, attempts: 50 });
          return;
        } catch (e) {
          if (attempt === 3) throw new Error(`${e.message}; the field holds ${JSON.stringify((await focused()).value)}`);
        }
        execFileSync('xdotool', ['key', '--delay', '60', 'ctrl+a', 'BackSpace']);
        await until(async () => (await focused()).value === '', { what: 'the field emptied', attempts: 30 });
      }
    };
    const focusIs = (name) =>
      until(
        async () => {
          const f = await focused();
          return f.inDialog && f.name === name ? f : false;
        },
        { what: `the focus on "${name}"`, attempts: 40 },
      ).catch(async (e) => {
        throw new Error(`${e.message}; it is on ${JSON.stringify(await focused())}`);
      });
    const tabTo = async (name, keys = ['Tab']) => {
      await press(...keys);
      return focusIs(name);
    };

    before(async () => {
      forgetRememberedSignIn();
      cloud = await startCloud(tmp);
      // The desktop speaks English; the Spanish journey switches the interface only.
      driver = await launch(cloudEnv(tmp, cloud, { LANG: 'en_US.UTF-8' }));
      await signUpAndSetUp(driver, { lang, email: `keyboard.${lang}@clinic.test`, practice: en ? 'North Clinic' : 'Clínica Norte' });
      await until(() => driver.execute('const a = document.querySelector(\'a[href="/patients"]\'); if (!a) return false; a.click(); return true'), {
        what: 'the patients link',
      });
      await headingShown(driver, t('patients.title'));
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    after(async () => {
      await driver?.stop();
      cloud?.proc.kill('SIGTERM');
      forgetRememberedSignIn();
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });

    it('fills every field with Tab, passing the closed fiscal section and keeping the focus inside', async () => {
      await click(driver, t('patients.addPatient'));
      await headingShown(driver, t('patients.newPatient'));
      await driver.execute(RECORD_KEYS);
      await focusIs(t('patients.firstName'));
      await type('María');
      await tabTo(t('patients.lastName'));
      await type('Gómez Mora');
      await tabTo(t('common.email'));
      await type('maria.gomez@correo.mx');
      await tabTo(t('common.phone'));
      await type('5512345678');
      await tabTo(t('patients.dateOfBirth'));
      await type(future);
      await tabTo(t('patients.gender'));
      // Leaving the date field checks it against today.
      const refused = t('validation.dateMax').replace('{date}', '');
      await until(async () => (await driver.execute('return document.body.innerText')).includes(refused), { what: 'the refused future birth date' });
      await tabTo(t('patients.dateOfBirth'), ['shift+Tab']);
      await press('ctrl+a');
      await type(birth);
      await tabTo(t('patients.gender'));
      // Typing a letter picks the option, as on a closed list.
      await press('f');
      await until(async () => (await focused()).value === 'Female', { what: 'the gender chosen by its first letter' });
      for (const key of [
        'common.address',
        'patients.city',
        'patients.postalCode',
        'patients.country',
        'patients.bloodType',
        'patients.allergies',
        'patients.emergencyContact',
        'patients.emergencyPhone',
        'patients.insuranceProvider',
        'patients.policyNumber',
      ]) {
        await tabTo(t(key));
        if (key === 'patients.city') await type('Monterrey');
      }
      await tabTo(`+ ${t('patients.addIdentifier')}`);
      // Enter adds a row and puts the focus on its type.
      await press('Return');
      await focusIs(t('patients.identifierType'));
      await type('CURP');
      assert.equal((await focused()).value, 'CURP');
      await tabTo(t('patients.idNumber'));
      await type('GOMM850312MDFNRR08');
      await tabTo(t('patients.removeIdentifier'));
      await tabTo(`+ ${t('patients.addIdentifier')}`);
      // The fiscal section is closed: Tab goes to its summary, not into its hidden fields.
      await tabTo(t('patients.fiscalSectionTitle'));
      await tabTo(t('common.notes'));
      await type('Alergia a penicilina');
      await tabTo(t('common.cancel'));
      await tabTo(t('common.create'));
      // Past the last button the focus wraps to the first field, and back again with Shift+Tab.
      await tabTo(t('patients.firstName'));
      await tabTo(t('common.create'), ['shift+Tab']);
      await tabTo(t('common.cancel'), ['shift+Tab']);
      await tabTo(t('common.create'));

      // Shift+Tab arrived as the X server sends it: the Tab key with Shift held, whatever key name the engine gives it.
      const keys = await driver.execute('return window.__keys');
      const backTabs = keys.filter((k) => k.code === 'Tab' && k.shift);
      assert.ok(backTabs.length >= 3, JSON.stringify(keys.slice(-12)));
      assert.ok(backTabs.every((k) => k.keyCode === 9 && (k.key === 'Tab' || k.key === 'Unidentified')), JSON.stringify(backTabs));

      await checkAccessibility(driver, `patient form by keyboard (${lang})`);
      await screenshot(driver, `patients-keyboard-form-${lang}.png`);
    });

    it('sends the form with Enter and shows the birth date in the language\'s order', async () => {
      await press('Return');
      await until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the form to close' });
      const rows = await until(async () => {
        const r = await driver.execute(ROWS);
        return r.length === 1 ? r : false;
      }, { what: 'the new patient in the list' });
      assert.match(rows[0], /María Gómez Mora/);
      assert.ok(rows[0].includes(birth), `${rows[0]} shows ${birth}`);
      const stored = await driver.executeAsync(`
        const done = arguments[0];
        window.__kalvoroInvoke('search_patients', { query: 'GOMM850312', page: { offset: 0, limit: 5 } }).then((v) => done(v), (e) => done(String(e.raw ?? e)));
      `);
      assert.equal(stored.patients?.length, 1, JSON.stringify(stored));
      const p = stored.patients[0];
      assert.deepEqual([p.date_of_birth, p.gender, p.city, p.email, p.notes], ['1985-03-12', 'Female', 'Monterrey', 'maria.gomez@correo.mx', 'Alergia a penicilina']);
      assert.deepEqual(JSON.parse(p.identifiers), [{ type: 'CURP', value: 'GOMM850312MDFNRR08' }]);
      await screenshot(driver, `patients-keyboard-list-${lang}.png`);
    });

    if (en) {
      it('shows the patients page in the light and the dark theme', async () => {
        // The theme is switched from the user menu, as a member does.
        const switchTheme = async (dark) => {
          // The theme item leaves the menu open.
          await until(
            () => driver.execute('const b = document.querySelector(".user-button"); if (!b) return false; if (b.getAttribute("aria-expanded") !== "true") b.click(); return true'),
            { what: 'the user menu' },
          );
          await until(
            () =>
              driver.execute(
                `const [prefix] = arguments;
                 const item = [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent.startsWith(prefix));
                 if (!item) return false; item.click(); return true`,
                [t('settings.theme')],
              ),
            { what: 'the theme item', attempts: 50 },
          ).catch(async (e) => {
            throw new Error(`${e.message}; the user menu held ${await driver.execute('return document.querySelector(".user-menu")?.outerHTML')}`);
          });
          await until(async () => (await driver.execute('return document.documentElement.classList.contains("dark")')) === dark, { what: `the ${dark ? 'dark' : 'light'} theme` });
          await driver.execute('const b = document.querySelector(".user-button"); if (b.getAttribute("aria-expanded") === "true") b.click(); return true');
        };
        await screenshot(driver, 'patients-light.png');
        await switchTheme(true);
        await screenshot(driver, 'patients-dark.png');
        await switchTheme(false);
      });
    }
  });
}

journey('en');
journey('es');
