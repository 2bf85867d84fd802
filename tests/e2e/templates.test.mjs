// Treatment plan and prescription templates in the real window, in English and in Spanish: a plan
// template with two milestones and two planned materials and a prescription template with two
// medications (one from stock, one from an outside pharmacy) are created on their pages, their
// capacity badges show what the stock allows, and both change after a stock adjustment. Every
// screen is saved.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  fill,
  FILL,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

// The last control named by `aria-label` inside `scope`, set as typed or chosen.
const FILL_NAMED = `
  const [label, value, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const el = [...root.querySelectorAll('input,select,textarea')].filter((e) => e.getAttribute('aria-label') === label).at(-1);
  if (!el) return false;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  return true;
`;
const BADGES = `return [...document.querySelectorAll('[data-testid="capacity-badge"]')].map((b) => Number(b.dataset.capacity))`;

for (const lang of ['en', 'es']) {
  describe(`templates: plan and prescription templates with their stock capacity (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'templates', lang, env: (dir) => ({ HOME: dir }) });
    let driver;
    const texts = () => driver.execute(VISIBLE_TEXTS);
    const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
    const dialogGone = () => until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the dialog to close' });
    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(r.ok !== undefined, `${cmd}: ${JSON.stringify(r)}`);
      return r.ok;
    };
    const setNamed = (label, value, scope) => until(() => driver.execute(FILL_NAMED, [label, value, scope]), { what: `the control "${label}"` });
    const setField = (label, value, scope) => until(() => driver.execute(FILL, [label, value, scope]), { what: `the field "${label}"` });
    const badges = (expected, what) =>
      until(async () => JSON.stringify(await driver.execute(BADGES)) === JSON.stringify(expected), { what });
    const gel = lang === 'en' ? 'Whitening gel' : 'Gel blanqueador';
    const trays = lang === 'en' ? 'Bleaching trays' : 'Cubetas';
    const planName = lang === 'en' ? 'Whitening' : 'Blanqueamiento';
    const rxName = lang === 'en' ? 'After whitening' : 'Tras el blanqueamiento';
    const items = {};

    before(async () => {
      driver = await practice.start({ practiceName: 'Clínica Sol' });
      for (const [name, unit, stock] of [
        [gel, 'ml', 20],
        [trays, 'box', 8],
      ]) {
        items[name] = (await invoke('create_inventory_item', { input: { name, unit, quantity_in_stock: stock, cost_per_unit: 1 } })).id;
      }
    });

    after(() => practice.close());

    it('creates a plan template with two milestones and two planned materials', async () => {
      await driver.execute(GO, ['/treatment-plans']);
      await headingShown(driver, t('treatmentPlans.templatesTitle'));
      await screenshot(driver, `templates-plans-empty-${lang}.png`);

      await click(driver, t('treatmentPlans.newTemplate'), '.page-header');
      await fill(driver, t('treatmentPlans.nameField'), planName, '[role="dialog"]');
      await setField(t('treatmentPlans.expectedSessions'), '2', '[role="dialog"]');
      for (const [name, quantity] of [
        [gel, '2'],
        [trays, '1'],
      ]) {
        await setNamed(t('treatmentPlans.pickMaterial'), items[name], '[role="dialog"]');
        await setNamed(t('common.quantity'), quantity, '[role="dialog"]');
        await click(driver, t('common.add'), '[role="dialog"]');
        await shows(name, `${name} among the pending materials`);
      }
      await screenshot(driver, `templates-plan-form-${lang}.png`);
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone();
      // 20 ml at 2 per application allow 10; 8 boxes at 1 allow 8.
      await badges([8], 'the plan capacity of 8');

      await click(driver, t('treatmentPlans.details'));
      for (const [title, day] of [
        [lang === 'en' ? 'First session' : 'Primera sesión', '0'],
        [lang === 'en' ? 'Follow-up' : 'Revisión', '14'],
      ]) {
        await setNamed(t('treatmentPlans.milestonePlaceholder'), title);
        await setNamed(t('treatmentPlans.milestoneDay'), day);
        await click(driver, t('common.add'));
        await shows(title, `the milestone ${title}`);
      }
      await screenshot(driver, `templates-plan-details-${lang}.png`);
      const [stored] = await invoke('list_treatment_plan_templates', {});
      assert.equal(stored.name, planName);
      assert.equal(stored.expected_sessions, 2);
      assert.deepEqual(stored.milestones.map((m) => m.day_offset), [0, 14]);
      assert.deepEqual(stored.materials.map((m) => m.planned_quantity).sort(), [1, 2]);
      assert.equal(stored.capacity_applications, 8);
    });

    it('creates a prescription template with two medications', async () => {
      await driver.execute(GO, ['/prescriptions']);
      await headingShown(driver, t('prescriptions.templatesTitle'));
      await shows(t('prescriptions.emptyTitle'), 'the empty list');
      await click(driver, t('prescriptions.newTemplate'), '.page-header');
      await fill(driver, t('prescriptions.nameField'), rxName, '[role="dialog"]');
      for (const m of [
        { link: items[trays], name: trays, dosage: '1', frequency: lang === 'en' ? 'nightly' : 'cada noche', qty: '2' },
        { link: '', name: 'Ibuprofen', dosage: '400 mg', frequency: lang === 'en' ? 'every 8 hours' : 'cada 8 horas', qty: '1' },
      ]) {
        await setField(t('prescriptions.linkToInventory'), m.link, '[role="dialog"]');
        await fill(driver, t('prescriptions.medicationName'), m.name, '[role="dialog"]');
        await fill(driver, t('prescriptions.dosage'), m.dosage, '[role="dialog"]');
        await fill(driver, t('prescriptions.frequency'), m.frequency, '[role="dialog"]');
        await setField(t('prescriptions.qtyPerDispense'), m.qty, '[role="dialog"]');
        await click(driver, `+ ${t('prescriptions.addMedication')}`, '[role="dialog"]');
        await until(async () => (await driver.execute('return [...document.querySelectorAll(\'[data-testid="pending-medication"]\')].map((e) => e.textContent).join("|")')).includes(m.name), {
          what: `${m.name} among the pending medications`,
        });
      }
      await screenshot(driver, `templates-rx-form-${lang}.png`);
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone();
      // 8 boxes at 2 per fill allow 4; the pharmacy line takes no stock.
      await badges([4], 'the prescription capacity of 4');
      await click(driver, t('prescriptions.details'));
      await shows('Ibuprofen', 'the medications in the details');
      await screenshot(driver, `templates-rx-details-${lang}.png`);
      const [stored] = await invoke('list_prescription_templates', {});
      assert.equal(stored.items.length, 2);
      assert.equal(stored.capacity_fills, 4);
    });

    it('shows both capacities change after a stock adjustment', async () => {
      await invoke('adjust_stock', { input: { item_id: items[trays], quantity: 20, transaction_type: 'adjustment' } });
      await driver.execute(GO, ['/treatment-plans']);
      await headingShown(driver, t('treatmentPlans.templatesTitle'));
      // Now the gel limits the plan: 20 ml at 2 allow 10.
      await badges([10], 'the plan capacity after the adjustment');
      await screenshot(driver, `templates-plans-after-stock-${lang}.png`);
      await driver.execute(GO, ['/prescriptions']);
      await headingShown(driver, t('prescriptions.templatesTitle'));
      await badges([10], 'the prescription capacity after the adjustment');
      await screenshot(driver, `templates-rx-after-stock-${lang}.png`);
    });
  });
}
