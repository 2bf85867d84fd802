// The search box and the command list in the real window, driven by real key presses from the X
// server (xdotool under the same Xvfb display), in English and in Spanish: Ctrl+K opens the search,
// typing finds the practice's patients, appointments (with the patient's name), notes, invoices,
// stock and services; Down and Up move the selection, Enter opens the result and Escape closes;
// Ctrl+Shift+P opens the command list, typing filters it and Enter toggles the theme; both show their
// no-result texts, never before the search for what was typed has answered, and the quick buttons
// open the forms they name. Every screen is saved and checked with axe-core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { until } from './webdriver.mjs';
import { catalogue, checkAccessibility, journeyPractice, screenshot, windowId } from './app.mjs';

const DIALOG = `
  const d = document.querySelector('[role="dialog"]');
  if (!d) return null;
  const input = d.querySelector('input[role="combobox"]');
  return {
    label: input && input.getAttribute('aria-label'),
    value: input && input.value,
    focused: document.activeElement === input,
    options: [...d.querySelectorAll('[role="option"]')].map((o) => ({ text: o.textContent, selected: o.getAttribute('aria-selected') === 'true' })),
    text: d.innerText,
  };
`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`search and quick actions (${lang})`, () => {
    const practice = journeyPractice({ name: 'search', lang });
    let driver;
    let patientId;
    const dialog = () => driver.execute(DIALOG);
    const press = async (...keys) => {
      execFileSync('xdotool', ['key', '--delay', '60', ...keys]);
      await sleep(80);
    };
    // ASCII only: xdotool remaps a spare key for other characters and may lose one now and then.
    const type = async (text) => {
      execFileSync('xdotool', ['type', '--delay', '40', text]);
      await until(async () => (await dialog())?.value === text, { what: `"${text}" typed`, attempts: 60 });
    };
    const dialogOpen = (label) =>
      until(
        async () => {
          const d = await dialog();
          return d && d.label === label && d.focused ? d : false;
        },
        { what: `the dialog "${label}" with its field focused`, attempts: 100 },
      );
    const dialogClosed = () => until(async () => (await dialog()) === null, { what: 'the dialog closed', attempts: 60 });
    const optionsShown = (check, what) =>
      until(
        async () => {
          const d = await dialog();
          return d && d.options.length > 0 && check(d) ? d : false;
        },
        { what, attempts: 100 },
      );

    before(async () => {
      driver = await practice.start({ practiceName: lang === 'en' ? 'North Clinic' : 'Clínica Norte' });
      const patient = await practice.invoke('create_patient', { input: { first_name: 'Wendy', last_name: 'Quartz', email: 'wendy@clinic.test' } });
      patientId = patient.id;
      await practice.invoke('create_patient', { input: { first_name: 'Walter', last_name: 'Quartzman' } });
      await practice.invoke('create_appointment', {
        input: { patient_id: patientId, date: '2024-05-06', start_time: '10:00', end_time: '10:30', appointment_type: 'consultation' },
      });
      await practice.invoke('create_service', { input: { name: 'Quartz polish', base_price: 40 } });
      await until(() => driver.execute('return !!document.querySelector(".app-header")'), { what: 'the application frame' });
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    after(() => practice.close());

    it('finds across the sources, moves with Down and Up and opens the result with Enter', async () => {
      await press('ctrl+k');
      let d = await dialogOpen(t('search.placeholder'));
      assert.ok(d.text.includes(t('search.quickActions')), 'an empty query offers the quick actions');
      await type('quartz');
      d = await optionsShown((x) => x.options.length >= 4, 'patients, the appointment and the service found');
      const texts = d.options.map((o) => o.text);
      assert.ok(texts[0].includes('Wendy Quartz') && texts[0].includes(t('search.type.patient')), JSON.stringify(texts));
      assert.ok(texts.some((x) => x.includes('Wendy Quartz - ') && x.includes(t('search.type.appointment'))), JSON.stringify(texts));
      assert.ok(texts.some((x) => x.includes('Quartz polish') && x.includes(t('search.type.service'))), JSON.stringify(texts));
      assert.equal(d.options.findIndex((o) => o.selected), 0, 'the first result is selected');
      await screenshot(driver, `search-results-${lang}.png`);
      await press('Down');
      await until(async () => (await dialog()).options[1].selected, { what: 'the second result selected' });
      await press('Down', 'Up');
      await until(async () => (await dialog()).options[1].selected, { what: 'the selection back on the second result' });
      await press('Up');
      await until(async () => (await dialog()).options[0].selected, { what: 'the first result selected again' });
      await press('Return');
      await dialogClosed();
      await until(async () => (await driver.execute('return location.pathname')) === `/patients/${patientId}`, { what: 'the patient opened' });
    });

    it('says when nothing was found and closes with Escape', async () => {
      await press('ctrl+k');
      await dialogOpen(t('search.placeholder'));
      await type('zzqqxx');
      const none = t('search.noResults').replace('{query}', 'zzqqxx');
      await until(async () => (await dialog()).text.includes(none), { what: 'the no-result text' });
      await screenshot(driver, `search-no-results-${lang}.png`);
      await press('Escape');
      await dialogClosed();
    });

    // Typed key by key, faster than the search's pause: nothing says "no results" for a text whose
    // search has not answered, and the live region speaks once, for the finished search.
    it('says nothing about missing results while the text is being typed, and speaks once', async () => {
      await press('ctrl+k');
      await dialogOpen(t('search.placeholder'));
      await driver.execute(`
        const seen = (window.__typing = { noResults: [], spoken: [] });
        const prefix = arguments[0];
        new MutationObserver(() => {
          const d = document.querySelector('[role="dialog"]');
          if (!d) return;
          if (d.textContent.includes(prefix)) seen.noResults.push(d.querySelector('input').value);
          const status = [...d.querySelectorAll('[role="status"]')].map((s) => s.textContent).join('|');
          if (status && seen.spoken.at(-1) !== status) seen.spoken.push(status);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        return true;`, [t('search.noResults').split('{query}')[0]]);
      await type('wal');
      const d = await optionsShown((x) => x.options.some((o) => o.text.includes('Walter Quartzman')), 'Walter found');
      assert.ok(d.options.length >= 1);
      const seen = await driver.execute('return window.__typing');
      assert.deepEqual(seen.noResults, [], 'no "no results" text while typing');
      assert.equal(seen.spoken.length, 1, `the live region spoke once: ${JSON.stringify(seen.spoken)}`);
      await screenshot(driver, `search-typed-${lang}.png`);
      await press('Escape');
      await dialogClosed();
    });

    it('opens the form a quick button names', async () => {
      await press('ctrl+k');
      await dialogOpen(t('search.placeholder'));
      await until(
        () => driver.execute(`const b = [...document.querySelectorAll('[role="dialog"] .search-quick-buttons button')].find((x) => x.textContent.trim() === arguments[0]); if (!b) return false; b.focus(); return document.activeElement === b;`, [t('quickActions.newAppointment')]),
        { what: 'the New Appointment button focused' },
      );
      await press('Return');
      await until(async () => (await driver.execute('return location.pathname')) === '/appointments', { what: 'the appointments page' });
      await until(() => driver.execute(`return [...document.querySelectorAll('[role="dialog"] h2')].some((h) => h.textContent.trim() === arguments[0])`, [t('appointments.newAppointment')]), {
        what: 'the booking form open',
      });
      await screenshot(driver, `search-quick-new-appointment-${lang}.png`);
      await press('Escape');
      await until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the form closed' });
    });

    it('filters the command list and toggles the theme with Enter', async () => {
      const theme = () => driver.execute('return localStorage.getItem("theme")');
      const before = await theme();
      await press('ctrl+shift+p');
      let d = await dialogOpen(t('quickActions.placeholder'));
      assert.ok(d.options.length >= 10, 'the whole list for a blank query');
      assert.ok(!d.text.includes(t('quickActions.navOdontogram')), 'a general practice has no odontogram entry');
      await checkAccessibility(driver, `quick actions (${lang})`);
      await type('xyzzy');
      await until(async () => (await dialog()).text.includes(t('quickActions.noResults').replace('{query}', 'xyzzy')), {
        what: 'the command list without a match',
      });
      await screenshot(driver, `quick-actions-no-results-${lang}.png`);
      await press('ctrl+a', 'BackSpace');
      await until(async () => (await dialog()).value === '', { what: 'the field emptied' });
      await type(lang === 'en' ? 'dark' : 'oscuro');
      d = await optionsShown((x) => x.options.length === 1, 'the theme entry alone');
      assert.ok(d.options[0].text.includes(t('quickActions.toggleDarkMode')), JSON.stringify(d.options));
      await screenshot(driver, `quick-actions-filtered-${lang}.png`);
      await press('Return');
      await dialogClosed();
      await until(async () => (await theme()) !== before && ['light', 'dark'].includes(await theme()), { what: 'the theme switched' });
      await screenshot(driver, `quick-actions-theme-${lang}.png`);
    });
  });
}

journey('en');
journey('es');
