// Clinical notes in the real window, in English and in Spanish: a SOAP note and a vital-signs note
// are written for a patient from the built-in templates, and after the program starts again both are
// in the patient's history and the vital signs are drawn on the trends page. Every screen is saved
// and checked for accessibility; in Spanish no English text is left on them.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { repoRoot, until } from './webdriver.mjs';
import {
  catalogue,
  click,
  englishLeft,
  FILL,
  fill,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

const CARDS = `return [...document.querySelectorAll('.visit-card')].map((c) => c.textContent)`;
const TREND_CARDS = `return [...document.querySelectorAll('.trend-card')].map((c) => ({
  title: c.querySelector('.trend-title')?.textContent,
  badge: c.querySelector('.trend-badge')?.textContent ?? null,
  dots: c.querySelectorAll('svg circle').length,
  rows: [...c.querySelectorAll('tbody tr')].map((r) => r.textContent),
}))`;

// The patient is a girl born 400 days before today, so her weight has a percentile on the standard.
const DAY_MS = 86_400_000;
const birthDate = new Date(Date.now() - 400 * DAY_MS).toISOString().slice(0, 10);

// The weight-for-age percentile the standard gives a girl of `kg` at `days`, as the badge shows it:
// the table's L, M and S for that day, the LMS z-score and the normal distribution.
function weightPercentileText(days, kg) {
  const table = JSON.parse(readFileSync(path.join(repoRoot, 'ui/src/pages/growth/standards/weight.json'), 'utf8'));
  const [L, M, S] = table.girls.slice(days * 3, days * 3 + 3);
  const z = L === 0 ? Math.log(kg / M) / S : ((kg / M) ** L - 1) / (L * S);
  const a = Math.abs(z) / Math.SQRT2;
  const t = 1 / (1 + 0.3275911 * a);
  const erf = 1 - ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * Math.exp(-a * a);
  const p = 50 * (1 + Math.sign(z || 1) * erf);
  return p < 1 ? '<1' : p > 99 ? '>99' : String(Math.round(p));
}

const dialogGone = (driver) => until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the editor to close' });

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`clinical notes written from templates (${lang})`, () => {
    const app = journeyPractice({ name: 'clinical', lang });
    let driver;
    let patientId;

    const save = async (name) => {
      await screenshot(driver, `clinical-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const go = app.go;
    const choose = (label, value) => until(() => driver.execute(FILL, [label, value, '[role="dialog"]']), { what: `"${value}" in "${label}"` });

    before(async () => {
      driver = await app.start({ email: `notes.${lang}@clinic.test`, practiceName: 'Clínica Norte' });
      const made = await driver.executeAsync(INVOKE, ['create_patient', { input: { first_name: 'Lucía', last_name: 'Paredes', gender: 'female', date_of_birth: birthDate } }]);
      assert.ok(made.ok, JSON.stringify(made));
      patientId = made.ok.id;
    });

    after(() => app.close());

    it('writes a SOAP note from its template', async () => {
      await go(`/records?patient=${patientId}`);
      await headingShown(driver, t('records.title'));
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).includes(t('records.empty')), { what: 'the empty history' });
      await save('records-empty');
      await click(driver, t('records.addNote'), '.page-header');
      await headingShown(driver, t('records.addNoteTitle'));
      // The template manager opens over the note and gives it back.
      await click(driver, t('records.manageTemplates'), '[role="dialog"]');
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).includes(t('templates.hint')), { what: 'the template manager' });
      await save('template-manager');
      await click(driver, t('common.done'), '[role="dialog"]');
      await headingShown(driver, t('records.addNoteTitle'));
      await choose(t('records.noteFormat'), 'sys-soap');
      await fill(driver, t('recordField.subjective'), 'Cough for three days', '[role="dialog"]');
      await fill(driver, t('recordField.assessment'), 'Viral bronchitis', '[role="dialog"]');
      await fill(driver, t('recordField.plan'), 'Rest and fluids', '[role="dialog"]');
      await save('soap-editor');
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone(driver);
      await until(async () => (await driver.execute(CARDS)).length === 1, { what: 'the SOAP note in the history' });
    });

    it('writes a vital-signs note from its template', async () => {
      await click(driver, t('records.addNote'), '.page-header');
      await headingShown(driver, t('records.addNoteTitle'));
      await choose(t('records.noteFormat'), 'sys-vitals');
      await fill(driver, t('recordField.temp'), '38.2', '[role="dialog"]');
      await fill(driver, t('recordField.hr'), '112', '[role="dialog"]');
      await fill(driver, t('recordField.weight'), '9.6', '[role="dialog"]');
      await fill(driver, t('recordField.bp'), '95/60', '[role="dialog"]');
      await save('vitals-editor');
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone(driver);
      await until(async () => (await driver.execute(CARDS)).length === 2, { what: 'both notes in the history' });
    });

    it('shows both notes in the history and the vital signs on the trends page after a restart', async () => {
      driver = await app.restart();
      await headingShown(driver, t('nav.dashboard'));
      await go(`/records?patient=${patientId}`);
      await headingShown(driver, t('records.title'));
      await until(async () => (await driver.execute(CARDS)).length === 2, { what: 'the two notes after the restart' });
      const cards = await driver.execute(CARDS);
      assert.ok(cards[0].includes(t('recordTemplate.vitals')), cards[0]);
      assert.ok(cards[1].includes(t('recordTemplate.soap')), cards[1]);
      await driver.execute(`document.querySelector('.visit-card .visit-summary').click(); return true`);
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).some((x) => x.includes('38.2')), { what: 'the vital signs in the open note' });
      await save('records-history');

      await go(`/trends?patient=${patientId}`);
      await headingShown(driver, t('nav.clinicalTrends'));
      await until(async () => (await driver.execute(TREND_CARDS)).length >= 3, { what: 'the trend charts' });
      const charts = await driver.execute(TREND_CARDS);
      const byTitle = Object.fromEntries(charts.map((c) => [c.title, c]));
      assert.equal(byTitle[t('recordField.temp')]?.dots, 1, JSON.stringify(charts));
      assert.ok(byTitle[t('recordField.temp')].rows[0].includes('38.2'));
      assert.ok(byTitle[t('recordField.hr')].rows[0].includes('112'));
      assert.ok(byTitle[t('recordField.weight')].rows[0].includes('9.6'));
      assert.equal(byTitle[t('recordField.bp')], undefined, 'a text field is no measurement');
      await save('trends');

      // The growth and progress pages read the same notes.
      await go(`/growth?patient=${patientId}`);
      await headingShown(driver, t('nav.growth'));
      await until(async () => (await driver.execute(TREND_CARDS)).length === 3, { what: 'the growth charts' });
      const growth = await driver.execute(TREND_CARDS);
      assert.ok(growth[0].rows[0].includes('9.6'), JSON.stringify(growth));
      assert.deepEqual(growth.slice(1).map((c) => c.rows.length), [0, 0]);
      // The latest weight placed on the girls' weight-for-age table; no badge without a value.
      const vitals = (await driver.executeAsync(INVOKE, ['get_records_by_patient', { patientId }])).ok[0];
      const days = Math.floor((Date.parse(vitals.created_at) - Date.parse(`${birthDate}T00:00:00Z`)) / DAY_MS);
      assert.deepEqual(growth.map((c) => c.badge), [`${t('growth.percentile')}: ${weightPercentileText(days, 9.6)}`, null, null]);
      await save('growth');
      await go(`/physio-progress?patient=${patientId}`);
      await headingShown(driver, t('nav.physioProgress'));
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).includes(t('physiotherapy.noPhysioMeasurements')), { what: 'the progress notice' });
      await save('physio-progress');

      // What the notes hold, as stored.
      const notes = await driver.executeAsync(INVOKE, ['get_records_by_patient', { patientId }]);
      assert.deepEqual(notes.ok.map((n) => n.template_id), ['sys-vitals', 'sys-soap']);
      assert.deepEqual(JSON.parse(notes.ok[0].field_values), { temp: 38.2, hr: 112, weight: 9.6, bp: '95/60' });
    });
  });
}

journey('en');
journey('es');
