// The treatment plan in the real window: caries charted on tooth 16 is handed to the plan, two
// procedures are added to the catalogue, a filling is planned from the finding and a crown on tooth
// 36, the filling is completed and the crown approved, both are billed into one invoice that the
// billing page opens with its two lines, the treatment report counts them, and after the program
// starts again the plan shows both billed. In Spanish no English text is left on the saved screens.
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

const CLICK_TOOTH = `
  const g = document.querySelector('g[data-tooth="' + arguments[0] + '"]');
  if (!g) return false;
  g.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  return true;
`;

// Sets the control with this accessible name: a text typed, or the option whose text (or value) is given.
const SET_NAMED = `
  const [name, value] = arguments;
  const el = [...document.querySelectorAll('input,select')].find((x) => x.getAttribute('aria-label') === name);
  if (!el) return false;
  if (el instanceof HTMLSelectElement) {
    const option = [...el.options].find((o) => o.textContent.trim() === value || o.value === value);
    if (!option) return false;
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, option.value);
    el.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  }
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
`;

// The shown value of the named control: a select's chosen option (its text and value), an input's text.
const NAMED_VALUE = `
  const el = [...document.querySelectorAll('input,select')].find((x) => x.getAttribute('aria-label') === arguments[0]);
  if (!el) return null;
  return el instanceof HTMLSelectElement ? [el.selectedOptions[0]?.textContent.trim(), el.value] : [el.value];
`;

const TOOTH_NAME = `return document.querySelector('g[data-tooth="' + arguments[0] + '"]')?.getAttribute('aria-label') ?? null`;
const PLAN_LINES = `return [...document.querySelectorAll('.treatment-items li')].map((l) => l.textContent)`;
const CATALOGUE_LINES = `return [...document.querySelectorAll('.treatment-section .lab-recall-panel:first-child li span')].map((l) => l.textContent)`;
const RESULT = `return document.querySelector('.treatment-result')?.textContent ?? null`;

function journey(lang) {
  describe(`the treatment plan (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'treatment', lang });
    let driver;
    let patientId;
    let invoiceNumber;
    // The practice's own procedure names, in its language.
    const filling = lang === 'es' ? 'Resina compuesta' : 'Composite filling';
    const crown = lang === 'es' ? 'Corona de zirconia' : 'Zirconia crown';

    const go = (address) => driver.execute(GO, [address]);
    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(!r.err, `${cmd}: ${r.err}`);
      return r.ok;
    };
    const save = async (name) => {
      await screenshot(driver, `dental-treatment-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const set = (name, value) => until(() => driver.execute(SET_NAMED, [name, value]), { what: `the control "${name}" set to ${value}` });
    // Set, then still showing the value a moment later: the plan form redraws once the item added
    // before it is read back, and a value chosen before that redraw must be chosen again.
    const setHeld = (name, value) =>
      until(async () => {
        if (!(await driver.execute(SET_NAMED, [name, value]))) return false;
        await new Promise((r) => setTimeout(r, 300));
        return ((await driver.execute(NAMED_VALUE, [name])) ?? []).includes(value);
      }, { what: `the control "${name}" holding ${value}` });
    const openChart = async () => {
      await go(`/odontogram?patient=${patientId}`);
      await headingShown(driver, t('nav.odontogram'));
      await until(async () => (await driver.execute('return document.querySelectorAll("g[data-tooth]").length')) === 32, { what: 'the drawn teeth' });
      await headingShown(driver, t('dental.treatment'));
      // Typing goes in once the section has read its catalogue and plan.
      await until(async () => driver.execute(`return document.querySelector('.treatment-section')?.getAttribute('aria-busy') === 'false'`), {
        what: 'the treatment section read',
      });
    };
    const planLines = () => driver.execute(PLAN_LINES);

    before(async () => {
      driver = await practice.start({ email: `plan.${lang}@clinic.test`, practiceName: 'Clínica Dental Sur' });
      patientId = (await invoke('create_patient', { input: { first_name: 'Rosa', last_name: 'Quintero', gender: 'female', date_of_birth: '1979-11-02' } })).id;
    });

    after(() => practice.close());

    it('plans a filling from a charted finding and a crown on another tooth', async () => {
      await openChart();
      // Under load a value set in the first moments after the chart opened has been seen to vanish
      // from the catalogue form; the first two are set until they stay.
      await setHeld(t('dental.procedureName'), filling);
      await setHeld(t('dental.cost'), '80');
      await click(driver, t('dental.addProcedure'), '.treatment-section');
      await until(async () => (await driver.execute(CATALOGUE_LINES)).length === 1, { what: 'the first procedure' });
      await set(t('dental.procedureName'), crown);
      await set(t('dental.cost'), '450');
      await click(driver, t('dental.addProcedure'), '.treatment-section');
      await until(async () => (await driver.execute(CATALOGUE_LINES)).length === 2, { what: 'the second procedure' });

      assert.ok(await driver.execute(CLICK_TOOTH, [16]));
      await click(driver, 'O', '.odontogram-surfaces');
      await click(driver, t('dental.condition.caries'), '.odontogram-panel');
      await until(async () => (await driver.execute(TOOTH_NAME, [16]))?.includes(t('dental.condition.caries')), { what: 'caries on tooth 16' });
      // Charting closes the tooth; opened again, it offers its finding to the plan.
      assert.ok(await driver.execute(CLICK_TOOTH, [16]));
      await click(driver, t('dental.createTreatmentItem'), '.odontogram-panel');
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).some((x) => x.includes(t('dental.planItemFromFinding').split('{tooth}')[0])), {
        what: 'the prefill notice',
      });
      await set(t('dental.procedure'), filling);
      await click(driver, t('dental.addToPlan'), '.treatment-section');
      await until(async () => (await planLines()).length === 1, { what: 'the first plan item' });
      // The linked finding's tooth shows on the item once the chart has read the link.
      await until(async () => (await planLines())[0].includes(t('dental.fromChartedFinding').replace('{tooth}', '16')), { what: 'the link badge' });

      await setHeld(t('dental.procedure'), crown);
      await setHeld(t('dental.tooth'), '36');
      await click(driver, t('dental.addToPlan'), '.treatment-section');
      await until(async () => (await planLines()).length === 2, { what: 'the second plan item' });
      await driver.execute(`document.getElementById('treatment-heading').scrollIntoView()`);
      await save('planned');

      const findings = await invoke('get_dental_conditions', { patientId });
      const items = await invoke('get_treatment_items', { patientId });
      assert.deepEqual(
        items.map((i) => [i.procedure_name, i.tooth_fdi, i.surface, i.cost, i.status]),
        [
          [filling, 16, 'O', 80, 'planned'],
          [crown, 36, null, 450, 'planned'],
        ],
      );
      assert.equal(findings[0].treatment_item_id, items[0].id);
    });

    it('completes the filling, approves the crown and bills both into one invoice', async () => {
      await set(`${t('dental.treatmentItems')} ${filling}`, t('dental.status.completed'));
      await until(async () => (await invoke('get_treatment_items', { patientId }))[0].status === 'completed', { what: 'the filling completed' });
      // Chosen while the section still reads the plan back after the filling's change, a status has
      // been seen not to reach the program under load: it is chosen again until it has.
      await until(async () => {
        await set(`${t('dental.treatmentItems')} ${crown}`, t('dental.status.approved'));
        await new Promise((r) => setTimeout(r, 300));
        return (await invoke('get_treatment_items', { patientId }))[1].status === 'approved';
      }, { what: 'the crown approved' });
      await click(driver, `${t('dental.createInvoice')} (2)`, '.treatment-section');
      await until(async () => (await driver.execute(RESULT)) !== null, { what: 'the invoice result line' });
      const result = await driver.execute(RESULT);
      const [before, afterText] = t('dental.invoiceCreated').split('{number}');
      assert.ok(result.startsWith(before) && result.endsWith(afterText), result);
      invoiceNumber = result.slice(before.length, result.length - afterText.length);
      assert.match(invoiceNumber, /^INV-\d{6}-[0-9A-F]{4}-0001$/);
      await until(async () => (await planLines()).every((l) => l.includes(t('dental.billed'))), { what: 'both items billed' });
      await save('billed');

      // The success message opens the invoice with its two lines.
      await click(driver, t('appointments.viewInvoice'));
      await until(async () => {
        const texts = await driver.execute(VISIBLE_TEXTS);
        return texts.some((x) => x.includes(invoiceNumber)) && texts.some((x) => x.includes(`${filling} (tooth 16)`)) && texts.some((x) => x.includes(`${crown} (tooth 36)`));
      }, { what: 'the invoice with its two lines' });
      await save('invoice');

      const report = await invoke('get_dental_report', {});
      assert.deepEqual(
        [report.planned_count, report.approved_count, report.completed_count, report.cancelled_count, report.approved_value, report.completed_value, report.acceptance_rate],
        [0, 1, 1, 0, 450, 80, 1],
      );
      assert.equal(report.billed_totals.length, 1);
      assert.equal(report.billed_totals[0].amount, 530);
    });

    it('shows the plan billed after the program starts again, and bills nothing twice', async () => {
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openChart();
      await until(async () => {
        const lines = await planLines();
        return lines.length === 2 && lines.every((l) => l.includes(t('dental.billed')));
      }, { what: 'the billed plan after the restart' });
      const texts = await driver.execute(VISIBLE_TEXTS);
      assert.ok(texts.includes(t('dental.createInvoice')), 'nothing left to bill');
      await driver.execute(`document.getElementById('treatment-heading').scrollIntoView()`);
      await save('restarted');
      const again = await driver.executeAsync(INVOKE, ['bill_treatment_items', { input: { patient_id: patientId, item_ids: (await invoke('get_treatment_items', { patientId })).map((i) => i.id) } }]);
      assert.ok(again.err?.includes('The selected treatment items are already billed or were not found.'), JSON.stringify(again));
    });
  });
}

journey('en');
journey('es');
