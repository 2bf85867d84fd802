// A patient's chart in the real window, in English and in Spanish: opened from the patient list, it
// shows the patient's visit with its service and the clinical note written for it; a follow-up is
// scheduled from the follow-ups tab, marked complete with an outcome, and after the program starts
// again it is still completed. Every screen is saved and checked for accessibility; in Spanish no
// English text is left on them.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, englishLeft, FILL, headingShown, journeyPractice, queryDatabase, screenshot, VISIBLE_TEXTS } from './app.mjs';

const VISITS = `return [...document.querySelectorAll('.chart-visit')].map((c) => c.textContent)`;
const RECORDS = `return [...document.querySelectorAll('[data-record]')].map((c) => c.textContent)`;
const OPEN_FOLLOWUPS = `return [...document.querySelectorAll('.followup-item:not(.followup-closed)')].map((c) => c.textContent)`;
const CLOSED_FOLLOWUPS = `return [...document.querySelectorAll('.followup-closed')].map((c) => c.textContent)`;
const TAB = `
  const b = [...document.querySelectorAll('[role="tab"]')].find((x) => x.textContent.trim() === arguments[0]);
  if (!b) return false;
  b.click();
  return b.getAttribute('aria-selected') === 'true' || true;
`;
const OPEN_CHART = `
  const a = [...document.querySelectorAll('.patients-table a')].find((x) => x.textContent.trim() === arguments[0]);
  if (!a) return false;
  a.click();
  return true;
`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const fillText = (text, values) => Object.entries(values).reduce((s, [k, v]) => s.replace(`{${k}}`, String(v)), text);
  describe(`a patient's chart and follow-ups (${lang})`, () => {
    const app = journeyPractice({ name: 'chart', lang });
    let driver;
    let patientId;

    const save = async (name) => {
      await screenshot(driver, `patient-chart-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const tab = (name) => until(() => driver.execute(TAB, [name]), { what: `the tab "${name}"` });
    const shows = (text) => until(async () => (await driver.execute(VISIBLE_TEXTS)).some((x) => x.includes(text)), { what: `"${text}" on the screen` });

    before(async () => {
      driver = await app.start({ email: `chart.${lang}@clinic.test`, practiceName: 'Clínica Norte' });
      const patient = await app.invoke('create_patient', {
        input: { first_name: 'Irene', last_name: 'Salgado', phone: '555-0142', allergies: 'Penicilina', date_of_birth: '1988-06-02' },
      });
      patientId = patient.id;
      const visit = await app.invoke('create_appointment', {
        input: { patient_id: patientId, date: '2025-03-04', start_time: '09:30', end_time: '10:00', appointment_type: 'consultation', notes: 'Dolor lumbar' },
      });
      await app.invoke('create_record', {
        input: { patient_id: patientId, appointment_id: visit.id, record_type: 'consultation', title: 'Valoración inicial', content: 'Contractura paravertebral' },
      });
      await app.invoke('complete_appointment', { id: visit.id });
    });

    after(() => app.close());

    it('opens the chart from the patient list and shows the visit and its note', async () => {
      await app.go('/patients');
      await headingShown(driver, t('patients.title'));
      await until(() => driver.execute(OPEN_CHART, ['Irene Salgado']), { what: 'the patient in the list' });
      await headingShown(driver, `Irene Salgado ${t('patients.active')}`);
      await shows(t('patients.allergyAlertTitle'));
      assert.ok((await driver.execute('return location.pathname')).endsWith(`/patients/${patientId}`));
      await save('overview');

      await tab(t('patients.history'));
      await until(async () => (await driver.execute(VISITS)).length === 1, { what: 'the visit in the history' });
      const [card] = await driver.execute(VISITS);
      assert.ok(card.includes(t('appointments.completed')), card);
      assert.ok(card.includes(t('appointments.consultation')), card);
      assert.equal(new URL(await driver.execute('return location.href')).searchParams.get('tab'), 'history');
      await save('history');

      await tab(t('patients.records'));
      await until(async () => (await driver.execute(RECORDS)).length === 1, { what: 'the note in the records tab' });
      const [note] = await driver.execute(RECORDS);
      assert.ok(note.includes('Valoración inicial') && note.includes('Contractura paravertebral'), note);
      await save('records');
    });

    it('schedules a follow-up and marks it complete', async () => {
      await tab(t('patients.followups'));
      await shows(t('patients.followupsOpenEmpty'));
      await click(driver, t('patients.followupsNew'));
      await until(() => driver.execute(FILL, [t('patients.followupReason'), 'Llamar para revisar el dolor', '.followup-form']), { what: 'the reason' });
      await until(() => driver.execute(FILL, [t('patients.followupDueAt'), '2030-03-04T09:30', '.followup-form']), { what: 'the due moment' });
      await until(() => driver.execute(FILL, [t('patients.followupChannel'), 'sms', '.followup-form']), { what: 'the channel' });
      await save('followup-form');
      await click(driver, t('common.save'), '.followup-form');
      await until(async () => (await driver.execute(OPEN_FOLLOWUPS)).length === 1, { what: 'the new follow-up' });
      const [open] = await driver.execute(OPEN_FOLLOWUPS);
      assert.ok(open.includes('Llamar para revisar el dolor') && open.includes(t('patients.channelSms')), open);
      await shows(fillText(t('patients.followupsOpenCount'), { n: 1 }));
      await save('followup-open');

      await click(driver, t('patients.followupComplete'), '.followup-item');
      await until(() => driver.execute(FILL, [t('patients.followupOutcome'), 'Sin dolor; alta', '.followup-complete']), { what: 'the outcome' });
      await save('followup-completing');
      await click(driver, t('patients.followupConfirmCompleteButton'), '.followup-complete');
      await until(async () => (await driver.execute(CLOSED_FOLLOWUPS)).length === 1, { what: 'the completed follow-up' });
      assert.deepEqual(await driver.execute(OPEN_FOLLOWUPS), []);
      await save('followup-done');
    });

    it('still shows the follow-up completed after a restart', async () => {
      driver = await app.restart();
      await headingShown(driver, t('nav.dashboard'));
      await app.go(`/patients/${patientId}?tab=followups`);
      await until(async () => (await driver.execute(CLOSED_FOLLOWUPS)).length === 1, { what: 'the completed follow-up after the restart' });
      const [closed] = await driver.execute(CLOSED_FOLLOWUPS);
      assert.ok(closed.includes('Llamar para revisar el dolor') && closed.includes('Sin dolor; alta'), closed);
      assert.deepEqual(await driver.execute(OPEN_FOLLOWUPS), []);
      await save('followup-after-restart');

      // What the program stored: one follow-up, its due moment in UTC, completed with the outcome.
      await driver.stop();
      driver = null;
      const dataDir = path.join(app.tmp, 'data', 'com.talmerin.kalvoro');
      const file = readdirSync(dataDir)
        .filter((f) => f.endsWith('.db') && f !== 'attachments.db')
        .map((f) => path.join(dataDir, f))
        .find((f) => {
          try {
            return queryDatabase(app.env, f, 'SELECT COUNT(*) FROM patient_followups')[0][0] > 0;
          } catch {
            return false;
          }
        });
      assert.ok(file, 'the practice database');
      const rows = queryDatabase(app.env, file, 'SELECT reason, channel, due_at, completed_at IS NOT NULL, outcome, sync_version FROM patient_followups');
      assert.equal(rows.length, 1, JSON.stringify(rows));
      const [[reason, channel, dueAt, done, outcome, version]] = rows;
      assert.deepEqual([reason, channel, done, outcome, version], ['Llamar para revisar el dolor', 'sms', 1, 'Sin dolor; alta', 2]);
      assert.match(dueAt, /^2030-03-0[45]T\d\d:30:00\+00:00$/, 'the local due moment is stored in UTC');
    });
  });
}

journey('en');
journey('es');
