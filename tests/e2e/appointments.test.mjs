// The appointment book in the real window: a single visit and a weekly series of four are booked
// from the form, both show in the day list and in the day, week and month calendars, the visit is
// edited (given a treatment room) from the week view, and after the program starts again everything
// is still there, in the encrypted file too. In English and in Spanish; in Spanish no English text is
// left on the page.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  englishLeft,
  FILL,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  queryDatabase,
  screenshot,
} from './app.mjs';

// Picks the patient in the open dialog's patient picker.
const PICK_PATIENT = `
  const [name] = arguments;
  const dialog = document.querySelector('[role="dialog"]');
  const option = [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim() === name);
  if (option) { option.click(); return true; }
  const opener = dialog && dialog.querySelector('button[aria-haspopup="listbox"]');
  if (opener && opener.getAttribute('aria-expanded') !== 'true') opener.click();
  return false;
`;

const ENTRIES = `return [...document.querySelectorAll('.appointment-entry')].map((e) => e.textContent.trim())`;
const TABLE_ROWS = `return [...document.querySelectorAll('.appointments-table tbody tr')].map((r) => r.textContent)`;
const CLICK_ENTRY = `
  const e = [...document.querySelectorAll('.appointment-entry')].find((x) => x.textContent.includes(arguments[0]));
  if (!e) return false;
  e.click();
  return true;
`;
const DIALOG_OPEN = `return !!document.querySelector('[role="dialog"]')`;

function pad(n) {
  return String(n).padStart(2, '0');
}
function today() {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function journey(lang) {
  describe(`appointments booked, seen in the calendar, edited and kept (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    // A time as every page writes it in the language ("3:00 PM", "3:00 p. m.").
    const clock = (hhmm) => {
      const [h, m] = hhmm.split(':').map(Number);
      return `${h % 12 === 0 ? 12 : h % 12}:${String(m).padStart(2, '0')} ${t(h >= 12 ? 'time.pm' : 'time.am')}`;
    };
    const practice = journeyPractice({ name: 'appointments', lang });
    const { tmp } = practice;
    const patient = lang === 'es' ? 'Lucía Paredes' : 'Lucy Parker';
    const room = lang === 'es' ? 'Sillón 2' : 'Chair 2';
    let driver;
    let patientId;
    let operatoryId;

    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(!r.err, `${cmd}: ${r.err}`);
      return r.ok;
    };
    const set = (label, value) => until(() => driver.execute(FILL, [label, value, '[role="dialog"]']), { what: `the field "${label}"` });
    const dialogGone = () => until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialog to close' });
    const englishCheck = async (where) => {
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on ${where}`);
    };
    const openAppointments = async () => {
      await driver.execute(GO, ['/appointments']);
      await headingShown(driver, t('appointments.title'));
    };
    const book = async (start, end, repeat) => {
      await click(driver, t('appointments.newAppointment'), '.page-header');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the booking form' });
      await until(() => driver.execute(PICK_PATIENT, [patient]), { what: `the patient ${patient}` });
      await set(t('appointments.startTime'), start);
      await set(t('appointments.endTime'), end);
      if (repeat) {
        await set(t('appointments.repeat'), 'weekly');
        // The count is typed again until the preview shows four: on a loaded machine one run in many
        // kept the default count after the first keystrokes (the cause is not found yet).
        await until(async () => {
          await set(t('appointments.maxOccurrences'), '4');
          return (await driver.execute('return document.querySelector(\'[role="dialog"]\').textContent')).includes(t('appointments.occurrencePreview').replace('{count}', '4'));
        }, { what: 'four dates previewed' });
        await screenshot(driver, `appointments-${lang}-series-form.png`);
        await englishCheck('the booking form');
      }
      await click(driver, t('common.add'), '[role="dialog"]');
      await dialogGone();
    };

    before(async () => {
      driver = await practice.start();
      const [first, ...last] = patient.split(' ');
      patientId = (await invoke('create_patient', { input: { first_name: first, last_name: last.join(' ') } })).id;
      await invoke('upsert_operatory', { input: { name: lang === 'es' ? 'Sillón 1' : 'Chair 1' } });
      operatoryId = (await invoke('upsert_operatory', { input: { name: room } })).id;
    });

    after(() => practice.close());

    it('books a single visit and a weekly series of four from the form', async () => {
      await openAppointments();
      await book('10:00', '10:45', false);
      await book('15:00', '15:30', true);
      await until(async () => (await driver.execute(TABLE_ROWS)).length === 2, { what: 'both visits of today in the list' });
      const rows = await driver.execute(TABLE_ROWS);
      assert.ok(rows.every((r) => r.includes(patient) && r.includes(t('appointments.scheduled'))), JSON.stringify(rows));
      await screenshot(driver, `appointments-${lang}-list.png`);
      await englishCheck('the day list');
      const series = (await invoke('get_appointments_by_patient', { patientId })).filter((a) => a.start_time === '15:00');
      assert.equal(series.length, 4);
      const parent = series.find((a) => a.recurrence_parent_id === null);
      assert.equal(parent.recurrence_pattern, 'weekly');
      assert.ok(series.every((a) => a === parent || a.recurrence_parent_id === parent.id));
    });

    it('shows both in the day, week and month calendars', async () => {
      await click(driver, t('appointments.calendar'), '.page-header');
      for (const view of ['day', 'week', 'month']) {
        await click(driver, t(`calendar.${view}`), '.appointments-nav');
        await until(async () => {
          const entries = await driver.execute(ENTRIES);
          return entries.filter((e) => e.includes(view === 'day' ? patient : patient.split(' ')[0])).length >= 2;
        }, { what: `the two visits in the ${view} view` });
        const entries = await driver.execute(ENTRIES);
        assert.ok(entries.some((e) => e.includes(clock('10:00'))) && entries.some((e) => e.includes(clock('15:00'))), JSON.stringify(entries));
        assert.ok(entries.every((e) => e.includes('○')), 'scheduled visits carry the open mark');
        await screenshot(driver, `appointments-${lang}-${view}.png`);
        await englishCheck(`the ${view} view`);
      }
    });

    it('edits the visit from the week view', async () => {
      await click(driver, t('calendar.week'), '.appointments-nav');
      await until(() => driver.execute(CLICK_ENTRY, [clock('10:00')]), { what: 'the 10:00 visit in the week' });
      await headingShown(driver, t('appointments.editAppointment'));
      await set(t('appointments.operatory'), operatoryId);
      const visit = (await invoke('get_appointments_by_date', { date: today() })).find((a) => a.start_time === '10:00');
      await until(async () => (await invoke('get_appointment_operatory', { appointmentId: visit.id })) === operatoryId, {
        what: 'the room saved',
      });
      await screenshot(driver, `appointments-${lang}-edit.png`);
      await englishCheck('the edit form');
      await click(driver, t('common.close'), '[role="dialog"]');
      await dialogGone();
    });

    it('keeps everything after the program starts again', async () => {
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openAppointments();
      await until(async () => (await driver.execute(TABLE_ROWS)).length === 2, { what: 'both visits listed again' });
      await click(driver, t('appointments.calendar'), '.page-header');
      await click(driver, t('calendar.week'), '.appointments-nav');
      await until(async () => (await driver.execute(ENTRIES)).length >= 2, { what: 'the week after the restart' });
      await until(() => driver.execute(CLICK_ENTRY, [clock('10:00')]), { what: 'the 10:00 visit' });
      await until(() => driver.execute(`const s = document.querySelector('[role="dialog"] select'); return !![...document.querySelectorAll('[role="dialog"] select')].find((x) => x.value === arguments[0])`, [operatoryId]), {
        what: 'the room shown in the form',
      });
      await click(driver, t('common.close'), '[role="dialog"]');
      await dialogGone();

      await driver.stop();
      driver = null;
      const dataDir = path.join(tmp, 'data', 'com.talmerin.kalvoro');
      const file = readdirSync(dataDir)
        .filter((f) => f.endsWith('.db') && f !== 'attachments.db')
        .map((f) => path.join(dataDir, f))
        .find((f) => {
          try {
            return queryDatabase(practice.env, f, 'SELECT COUNT(*) FROM appointments')[0][0] > 0;
          } catch {
            return false;
          }
        });
      assert.ok(file, 'the practice database');
      assert.deepEqual(
        queryDatabase(practice.env, file, "SELECT start_time, COUNT(*), COUNT(DISTINCT date), SUM(operatory_id IS NOT NULL) FROM appointments WHERE is_deleted = 0 GROUP BY start_time ORDER BY start_time"),
        [['10:00', 1, 1, 1], ['15:00', 4, 4, 0]],
      );
      assert.deepEqual(queryDatabase(practice.env, file, "SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'create'"), [[5]]);
    });

    // Next week's occurrence of the series moved to 16:00 "this and following": the week views
    // show the new time from there on and the old one before, also after the program starts again.
    const STEP_WEEK = `
      const b = document.querySelector('.appointments-nav button[aria-label="' + arguments[0] + '"]');
      if (!b) return false;
      b.click();
      return true;
    `;
    const CHOOSE_SCOPE = `
      const r = document.querySelector('[role="dialog"] input[type="radio"][value="' + arguments[0] + '"]');
      if (!r) return false;
      r.click();
      return r.checked;
    `;
    const weekShows = (time) =>
      until(async () => (await driver.execute(ENTRIES)).some((e) => e.includes(time) && e.includes(patient.split(' ')[0])), {
        what: `the series at ${time} in the week`,
      });

    it('edits the series from next week on and keeps the change after a restart', async () => {
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openAppointments();
      await click(driver, t('appointments.calendar'), '.page-header');
      await click(driver, t('calendar.week'), '.appointments-nav');
      await until(() => driver.execute(STEP_WEEK, [t('calendar.next')]), { what: 'the next week' });
      await weekShows(clock('15:00'));
      await until(() => driver.execute(CLICK_ENTRY, [clock('15:00')]), { what: "next week's occurrence" });
      await headingShown(driver, t('appointments.editAppointment'));
      await until(() => driver.execute(CHOOSE_SCOPE, ['following']), { what: 'the choice "this and following"' });
      await set(t('appointments.startTime'), '16:00');
      await set(t('appointments.endTime'), '16:30');
      await screenshot(driver, `appointments-${lang}-series-edit.png`);
      await englishCheck('the series edit form');
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone();
      await weekShows(clock('16:00'));
      assert.ok(!(await driver.execute(ENTRIES)).some((e) => e.includes(clock('15:00'))), 'no occurrence left at 15:00 next week');
      await screenshot(driver, `appointments-${lang}-series-week.png`);
      await until(() => driver.execute(STEP_WEEK, [t('calendar.previous')]), { what: 'this week' });
      await weekShows(clock('15:00'));

      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openAppointments();
      await click(driver, t('appointments.calendar'), '.page-header');
      await click(driver, t('calendar.week'), '.appointments-nav');
      await until(() => driver.execute(STEP_WEEK, [t('calendar.next')]), { what: 'the next week after the restart' });
      await weekShows(clock('16:00'));
      const series = (await invoke('get_appointments_by_patient', { patientId })).filter((a) => a.start_time !== '10:00');
      assert.deepEqual(
        series.map((a) => `${a.start_time}-${a.end_time}`).sort(),
        ['15:00-15:30', '16:00-16:30', '16:00-16:30', '16:00-16:30'],
      );
    });
  });
}

journey('en');
journey('es');
