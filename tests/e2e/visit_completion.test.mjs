// Completing a visit in the real window: a visit of today with gauze planned is completed from the
// day list; the dialog starts with the planned gauze, a second material and an other expense are added; the stock of both items falls by what was used, the visit shows
// as completed, and its invoice is made with the fee, the materials and the expense. The materials
// summary of the completed visit lists what was recorded. In English and in Spanish; in Spanish no
// English text is left on the page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, englishLeft, FILL, GO, headingShown, INVOKE, journeyPractice, screenshot } from './app.mjs';

const DIALOG_OPEN = `return !!document.querySelector('[role="dialog"]')`;
const DIALOG_TEXT = `const d = document.querySelector('[role="dialog"]'); return d ? d.textContent : ''`;
const TABLE_ROWS = `return [...document.querySelectorAll('.appointments-table tbody tr')].map((r) => r.textContent)`;
// Clicks a button of the table row that holds `text`.
const CLICK_IN_ROW = `
  const [rowText, label] = arguments;
  const row = [...document.querySelectorAll('.appointments-table tbody tr')].find((r) => r.textContent.includes(rowText));
  const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === label && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;
// The options of a select, so that the test waits for the item list to arrive.
const OPTION_COUNT = `
  const label = [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent.trim().startsWith(arguments[0]));
  const el = label && (label.querySelector('select') || (label.htmlFor && document.getElementById(label.htmlFor)));
  return el ? el.options.length : 0;
`;

// The item, quantity and unit cost of each material row of the dialog.
const ROW_VALUES = `return [...document.querySelectorAll('[role="dialog"] [data-row="material"]')].map((r) => [...r.querySelectorAll('select, input')].map((el) => el.value.replace(',', '.')))`;

function pad(n) {
  return String(n).padStart(2, '0');
}
function today() {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
const fill = (text, vars) => text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));

function journey(lang) {
  describe(`a visit completed with its materials, stock and invoice (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'visit-completion', lang });
    const patient = lang === 'es' ? 'Marta Ibáñez' : 'Martha Irwin';
    const gauze = lang === 'es' ? 'Gasas' : 'Gauze pads';
    const gloves = lang === 'es' ? 'Guantes' : 'Gloves';
    const expense = lang === 'es' ? 'Laboratorio' : 'Lab work';
    let driver;
    let gauzeId;
    let glovesId;
    let visitId;

    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(!r.err, `${cmd}: ${r.err}`);
      return r.ok;
    };
    const set = (label, value) => until(() => driver.execute(FILL, [label, value, '[role="dialog"]']), { what: `the field "${label}"` });
    const englishCheck = async (where) => {
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on ${where}`);
    };
    const stockOf = async (id) => (await invoke('get_inventory_item', { id })).quantity_in_stock;

    before(async () => {
      driver = await practice.start();
      const [first, ...last] = patient.split(' ');
      const p = await invoke('create_patient', { input: { first_name: first, last_name: last.join(' ') } });
      gauzeId = (await invoke('create_inventory_item', { input: { name: gauze, unit: 'box', quantity_in_stock: 40, cost_per_unit: 2.5 } })).id;
      glovesId = (await invoke('create_inventory_item', { input: { name: gloves, unit: 'pair', quantity_in_stock: 100, cost_per_unit: 0.4 } })).id;
      visitId = (
        await invoke('create_appointment', {
          input: { patient_id: p.id, date: today(), start_time: '23:00', end_time: '23:30', appointment_type: 'consultation', service_fee: 80 },
        })
      ).id;
      await invoke('add_planned_material', { input: { appointment_id: visitId, item_id: gauzeId, quantity_planned: 3, notes: null } });
    });

    after(() => practice.close());

    it('completes the visit with two materials and an expense, takes them out of stock and makes the invoice', async () => {
      await driver.execute(GO, ['/appointments']);
      await headingShown(driver, t('appointments.title'));
      await until(() => driver.execute(CLICK_IN_ROW, [patient, t('visitCompletion.complete')]), { what: 'the Complete action of the visit' });
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the completion dialog' });

      // The planned gauze is listed and is the first row already.
      await until(async () => (await driver.execute(DIALOG_TEXT)).includes(`${gauze} x 3 ${t('inventory.unitCount.box.other')}`), { what: 'the planned materials' });
      await until(async () => (await driver.execute(OPTION_COUNT, [fill(t('visitCompletion.itemOfRow'), { n: 1 })])) >= 3, { what: 'the stock items offered' });
      assert.deepEqual(await driver.execute(ROW_VALUES), [[gauzeId, '3', '2.5']]);
      await click(driver, t('visitCompletion.addMaterial'), '[role="dialog"]');
      await set(fill(t('visitCompletion.itemOfRow'), { n: 2 }), glovesId);
      await set(fill(t('visitCompletion.quantityOfRow'), { n: 2 }), '4');
      await click(driver, t('visitCompletion.addExpense'), '[role="dialog"]');
      await set(fill(t('visitCompletion.descriptionOfRow'), { n: 1 }), expense);
      await set(fill(t('visitCompletion.amountOfRow'), { n: 1 }), '12');
      await until(async () => (await driver.execute(DIALOG_TEXT)).includes(t('visitCompletion.netProfit')), { what: 'the profit analysis' });
      await screenshot(driver, `visit-completion-${lang}-dialog.png`);
      await englishCheck('the completion dialog');

      await click(driver, t('visitCompletion.submit'), '[role="dialog"]');
      await until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialog to close' });
      await until(async () => (await driver.execute('return document.body.textContent')).includes(t('visitCompletion.completedTitle')), {
        what: 'the completion message',
      });
      await until(async () => (await driver.execute(TABLE_ROWS)).some((r) => r.includes(patient) && r.includes(t('appointments.completed'))), {
        what: 'the visit listed as completed',
      });
      await screenshot(driver, `visit-completion-${lang}-completed.png`);
      await englishCheck('the day list after the completion');

      assert.equal(await stockOf(gauzeId), 37);
      assert.equal(await stockOf(glovesId), 96);
      const invoices = await invoke('get_invoices', { patientId: null });
      const list = Array.isArray(invoices) ? invoices : invoices.invoices;
      const bill = list.find((d) => d.invoice.appointment_id === visitId);
      assert.ok(bill, 'the invoice of the visit');
      const lines = bill.items.map((i) => [i.description, i.quantity, i.unit_price]).sort((a, b) => String(a[0]).localeCompare(String(b[0])));
      assert.deepEqual(
        lines.filter((l) => l[0] === gauze || l[0] === gloves || l[0] === expense),
        [[gauze, 3, 2.5], [gloves, 4, 0.4], [expense, 1, 12]].sort((a, b) => a[0].localeCompare(b[0])),
      );
      assert.ok(bill.invoice.total >= 80 + 7.5 + 1.6 + 12 - 0.001, JSON.stringify(bill.invoice));
    });

    it('lists what the visit recorded in its materials summary', async () => {
      await until(() => driver.execute(CLICK_IN_ROW, [patient, t('visitCompletion.materials')]), { what: 'the Materials action' });
      await until(async () => (await driver.execute(DIALOG_TEXT)).includes(`${gauze} x 3 ${t('inventory.unitCount.box.other')}`), { what: 'the recorded materials' });
      const text = await driver.execute(DIALOG_TEXT);
      assert.ok(text.includes(`${gloves} x 4 ${t('inventory.unitCount.pair.other')}`) && text.includes(`[${t('visitCompletion.otherExpenses')}] ${expense}`), text);
      await screenshot(driver, `visit-completion-${lang}-summary.png`);
      await englishCheck('the materials summary');
      await click(driver, t('common.close'), '[role="dialog"]');
      await until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the summary to close' });
    });
  });
}

journey('en');
journey('es');
