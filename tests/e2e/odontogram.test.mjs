// The dental chart in the real window: caries is charted on two surfaces of tooth 16 and tooth 36
// as missing, a periodontal exam is recorded with one bleeding site, and after the program starts
// again both are on the page. The chart is saved in each of the three tooth numberings, every saved
// screen is checked for accessibility, and in Spanish no English text is left on them.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  englishLeft,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

// Clicks a tooth of the drawn chart.
const CLICK_TOOTH = `
  const g = document.querySelector('g[data-tooth="' + arguments[0] + '"]');
  if (!g) return false;
  g.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  return true;
`;

const TOOTH_NAME = `return document.querySelector('g[data-tooth="' + arguments[0] + '"]')?.getAttribute('aria-label') ?? null`;
const TOOTH_LABELS = `return [...document.querySelectorAll('[data-texts-for] .odontogram-label')].map((t) => t.textContent)`;

// Types into the control with this accessible name, or ticks it.
const SET_NAMED = `
  const [name, value] = arguments;
  const el = [...document.querySelectorAll('input,select')].find((x) => x.getAttribute('aria-label') === name);
  if (!el) return false;
  if (el.type === 'checkbox') {
    el.click();
    return true;
  }
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
`;

const EXAM_SELECTED = `return [...document.querySelectorAll('select')].find((s) => s.getAttribute('aria-label') === arguments[0])?.value ?? ''`;
const RECORDED = `return [...document.querySelectorAll('.perio-recorded li')].map((l) => l.textContent)`;

function journey(lang) {
  describe(`the dental chart (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const app = journeyPractice({ name: 'odontogram', lang });
    let driver;
    let patientId;

    const go = app.go;
    const save = async (name) => {
      await screenshot(driver, `odontogram-${lang}-${name}.png`);
      // Universal letters of primary teeth (A to T) read the same in every language.
      const left = (await englishLeft(driver)).filter((x) => !/^[A-T]$/.test(x));
      if (lang === 'es') assert.deepEqual(left, [], `English text on the ${name} screen`);
    };
    const toothName = (n) => driver.execute(TOOTH_NAME, [n]);
    const openChart = async () => {
      await go(`/odontogram?patient=${patientId}`);
      await headingShown(driver, t('nav.odontogram'));
      await until(async () => (await driver.execute('return document.querySelectorAll("g[data-tooth]").length')) === 32, { what: 'the drawn teeth' });
    };

    before(async () => {
      driver = await app.start({ email: `teeth.${lang}@clinic.test`, practiceName: 'Clínica Dental Norte' });
      const made = await driver.executeAsync(INVOKE, ['create_patient', { input: { first_name: 'Marta', last_name: 'Ibáñez', gender: 'female', date_of_birth: '1984-03-09' } }]);
      assert.ok(made.ok, JSON.stringify(made));
      patientId = made.ok.id;
    });

    after(() => app.close());

    it('charts caries on 16 MO and a missing 36', async () => {
      await openChart();
      await save('empty');
      assert.ok(await driver.execute(CLICK_TOOTH, [16]));
      await click(driver, 'M', '.odontogram-surfaces');
      await click(driver, 'O', '.odontogram-surfaces');
      await save('tooth-panel');
      await click(driver, t('dental.condition.caries'), '.odontogram-panel');
      await until(async () => (await toothName(16))?.includes(t('dental.condition.caries')), { what: 'caries on tooth 16' });

      assert.ok(await driver.execute(CLICK_TOOTH, [36]));
      await click(driver, t('dental.condition.missing'), '.odontogram-panel');
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).some((x) => x.startsWith(t('dental.lossReasonPrompt').split('{tooth}')[0] + '36')), { what: 'the loss-reason question' });
      await save('loss-reason');
      await click(driver, t('dental.lossReason.caries'), '.odontogram-loss');
      await until(async () => (await toothName(36))?.includes(t('dental.condition.missing')), { what: 'tooth 36 missing' });
      await save('fdi');

      const stored = await driver.executeAsync(INVOKE, ['get_dental_conditions', { patientId }]);
      assert.deepEqual(
        stored.ok.map((f) => [f.tooth_fdi, f.surface, f.condition_code, f.indication, f.resolved_at]),
        [
          [16, 'MO', 'caries', null, null],
          [36, null, 'missing', 'caries', null],
        ],
      );
    });

    it('records a periodontal exam with one bleeding site', async () => {
      await click(driver, t('dental.perioNewExam'), '.perio-section');
      await until(async () => (await driver.execute(EXAM_SELECTED, [t('dental.perioExam')])) !== '', { what: 'the new exam selected' });
      assert.ok(await driver.execute(SET_NAMED, [`${t('dental.pocketColumn')} MB ${t('dental.perioSite.mb')}`, '3']));
      assert.ok(await driver.execute(SET_NAMED, [`${t('dental.recession')} MB ${t('dental.perioSite.mb')}`, '1']));
      assert.ok(await driver.execute(SET_NAMED, [`${t('dental.bleeding')} B ${t('dental.perioSite.b')}`]));
      await click(driver, t('dental.perioSaveTooth'), '.perio-section');
      await until(async () => (await driver.execute(RECORDED)).length === 2, { what: 'the recorded sites' });
      await save('perio');
    });

    it('shows both after the program starts again, in every numbering', async () => {
      driver = await app.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openChart();
      await until(async () => (await toothName(16))?.includes(t('dental.condition.caries')), { what: 'caries on tooth 16 after the restart' });
      assert.ok((await toothName(36)).includes(t('dental.condition.missing')));
      await until(async () => (await driver.execute(RECORDED)).length === 2, { what: 'the exam after the restart' });
      const recorded = await driver.execute(RECORDED);
      assert.ok(recorded[0].includes('MB: 3mm / 1mm'), recorded[0]);
      assert.ok(recorded[1].includes('(BoP)'), recorded[1]);
      assert.ok((await driver.execute(VISIBLE_TEXTS)).includes(`${t('dental.bopPct')}: 50%`), 'one of two sites bled');

      for (const [numbering, first, sixteen] of [
        ['universal', '1', '3'],
        ['palmer', 'UR8', 'UR6'],
      ]) {
        const saved = await driver.executeAsync(INVOKE, ['save_tooth_numbering', { numbering }]);
        assert.ok(!saved.err, JSON.stringify(saved));
        await go('/records');
        await headingShown(driver, t('records.title'));
        await openChart();
        await until(async () => (await driver.execute(TOOTH_LABELS))[0] === first, { what: `the ${numbering} labels` });
        assert.equal((await driver.execute(TOOTH_LABELS))[2], sixteen);
        assert.ok((await toothName(16)).startsWith(`${t('dental.tooth')} ${sixteen} - `));
        await save(numbering);
      }
    });
  });
}

journey('en');
journey('es');
