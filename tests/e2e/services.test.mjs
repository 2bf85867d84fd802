// The service catalogue in the real window, in English and in Spanish: a category and a service are
// created, the service gets two materials and shows the capacity the stock allows (and which item
// limits it), a completed visit is billed, and its invoice is exported as a CFDI pre-invoice through
// the desktop's save dialog (answered from the X server with xdotool). Every screen is saved and
// checked for accessibility.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  CLICK_TOP,
  fill,
  FILL,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

const fillIn = (text, values) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k]));

// The values a select offers, and its chosen value; the select is found by its label as FILL finds it.
const NAMED_SELECT = `
  const [label, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const named = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label));
  const el = named && (named.querySelector('select') || (named.htmlFor && document.getElementById(named.htmlFor)));`;
const OFFERED = `${NAMED_SELECT}
  return el ? [...el.options].map((o) => o.value) : [];
`;
const OFFERED_VALUE = `${NAMED_SELECT}
  return el ? el.value : null;
`;

for (const lang of ['en', 'es']) {
  describe(`services: materials, capacity, a billed visit and its pre-invoice (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'services', lang, env: (dir) => ({ HOME: dir }) });
    const { tmp } = practice;
    let driver;
    const texts = () => driver.execute(VISIBLE_TEXTS);
    const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
    const dialogGone = () => until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the dialog to close' });
    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(r.ok !== undefined, `${cmd}: ${JSON.stringify(r)}`);
      return r.ok;
    };
    const setField = (label, value, scope) => until(() => driver.execute(FILL, [label, value, scope]), { what: `the field "${label}"` });
    // A list is chosen from once the choice is offered (the dialog reads its choices after it opens),
    // and the choice is checked to have taken.
    const choose = (label, value, scope) =>
      until(async () => (await driver.execute(OFFERED, [label, scope])).includes(value) && (await driver.execute(FILL, [label, value, scope])) && (await driver.execute(OFFERED_VALUE, [label, scope])) === value, {
        what: `the choice ${value} in "${label}"`,
      });
    const gloves = lang === 'en' ? 'Nitrile gloves' : 'Guantes de nitrilo';
    const gauze = lang === 'en' ? 'Gauze pad' : 'Gasa estéril';
    const serviceName = lang === 'en' ? 'Dental cleaning' : 'Limpieza dental';
    let items = {};

    before(async () => {
      driver = await practice.start({ practiceName: 'Clínica Sol' });
    });

    after(() => practice.close());

    it('creates a category and a service with two materials and shows its capacity', async () => {
      for (const [name, unit, stock, cost] of [
        [gloves, 'pair', 20, 0.5],
        [gauze, 'pcs', 25, 0.2],
      ]) {
        const item = await invoke('create_inventory_item', { input: { name, unit, quantity_in_stock: stock, cost_per_unit: cost } });
        items[name] = item.id;
      }

      await driver.execute(GO, ['/services']);
      await headingShown(driver, t('services.title'));
      await shows(t('services.noServices'), 'the empty catalogue');
      await screenshot(driver, `services-empty-${lang}.png`);

      await click(driver, t('services.manageCategories'), '.page-header');
      await fill(driver, t('services.name'), lang === 'en' ? 'Preventive' : 'Preventiva', '[role="dialog"]');
      await click(driver, t('services.addCategory'), '[role="dialog"]');
      await shows(lang === 'en' ? 'Preventive' : 'Preventiva', 'the new category in the list');
      await screenshot(driver, `services-categories-${lang}.png`);
      await click(driver, t('common.close'), '[role="dialog"]');
      await dialogGone();

      await click(driver, t('services.newService'), '.page-header');
      await fill(driver, t('services.name'), serviceName, '[role="dialog"]');
      await choose(t('services.category'), lang === 'en' ? 'Preventive' : 'Preventiva', '[role="dialog"]');
      await setField(t('services.basePriceDollar'), '80', '[role="dialog"]');
      await screenshot(driver, `services-form-${lang}.png`);
      await click(driver, t('common.add'), '[role="dialog"]');
      await headingShown(driver, fillIn(t('services.materialsFor'), { name: serviceName }));

      // 20 pairs at 2 per visit allow 10; 25 pads at 3 per visit allow 8: the pads limit it.
      for (const [name, quantity] of [
        [gloves, '2'],
        [gauze, '3'],
      ]) {
        await choose(t('services.selectItem'), items[name], '[role="dialog"]');
        await setField(t('services.qty'), quantity, '[role="dialog"]');
        await click(driver, t('services.addMaterial'), '[role="dialog"]');
        await until(async () => (await driver.execute('return document.querySelector(\'[data-testid="service-materials"]\')?.textContent ?? ""')).includes(name), {
          what: `${name} among the materials`,
        });
      }
      const capacity = `${fillIn(t('services.patients'), { count: 8 })} ${fillIn(t('services.limitedBy'), { item: gauze })}`;
      await until(async () => (await driver.execute('return document.querySelector(\'[data-testid="materials-summary"]\')?.textContent ?? ""')).includes(capacity), {
        what: 'the capacity limited by the pads',
      });
      await screenshot(driver, `services-materials-${lang}.png`);
      await click(driver, t('common.close'), '[role="dialog"]');
      await dialogGone();

      await until(async () => (await driver.execute('return [...document.querySelectorAll(\'[data-testid="service-capacity"]\')].map((e) => e.textContent)')).some((x) => x.includes(capacity)), {
        what: 'the capacity on the card',
      });
      await screenshot(driver, `services-list-${lang}.png`);
      const stored = await invoke('calculate_service_capacity', { serviceId: (await invoke('get_services', {}))[0].id });
      assert.deepEqual(stored, [8, gauze]);
    });

    it('bills a completed visit and exports its pre-invoice through the save dialog', async () => {
      await invoke('create_sample_data', {});
      // A completed visit that no invoice bills yet.
      let visit = null;
      let patientId = null;
      for (const p of await invoke('get_all_patients', {})) {
        const pending = await invoke('get_pending_billing_for_patient', { patientId: p.id });
        if (pending.length > 0) {
          visit = pending[0];
          patientId = p.id;
          break;
        }
      }
      assert.ok(visit, 'a completed visit to bill');
      const invoice = await invoke('create_invoice_from_appointment', { appointmentId: visit.appointment_id });
      assert.equal(invoice.appointment_id, visit.appointment_id);
      const again = await driver.executeAsync(INVOKE, ['create_invoice_from_appointment', { appointmentId: visit.appointment_id }]);
      // The bridge answers the system's own text; the page translates it where it shows it.
      assert.match(String(again.err), /already has an invoice/);

      await driver.execute(GO, [`/billing?invoice=${invoice.id}`]);
      await shows(invoice.invoice_number, 'the invoice dialog');
      const target = path.join(tmp, `prefactura_${invoice.invoice_number}.json`);

      // The sample practice and patient lack fiscal data a stamping provider requires: the export
      // names each of them before any file is chosen or written, and stopping there writes nothing.
      const problems = await invoke('check_invoice_prefactura', { invoiceId: invoice.id });
      assert.ok(problems.length > 0, 'the sample data lacks fiscal data');
      await click(driver, t('billing.exportPrefactura'), '[role="dialog"]');
      await shows(t('billing.prefacturaCheckTitle'), 'the warning of the missing fiscal data');
      const warned = (await texts()).join('\n');
      for (const p of problems) assert.ok(warned.includes(t(`billing.prefacturaField.${p.party}.${p.field}`)), `${p.party}.${p.field} in:\n${warned}`);
      await screenshot(driver, `services-prefactura-check-${lang}.png`);
      await until(() => driver.execute(CLICK_TOP, [t('common.cancel')]), { what: 'the warning\'s Cancel' });
      await until(async () => !(await texts()).some((x) => x.includes(t('billing.prefacturaCheckTitle'))), { what: 'the warning to close' });
      assert.ok(!existsSync(target), 'nothing written after Cancel');

      // With the practice's and the patient's fiscal data complete, the export goes straight to the save dialog.
      await invoke('save_branding', { branding: { tax_id: 'EKU9003173C9', fiscal_name: 'Clínica Norte SC', regimen_fiscal: '601', postal_code: '06600' } });
      await invoke('update_patient', {
        id: patientId,
        input: { fiscal_rfc: 'XAXX010101000', fiscal_name: 'PUBLICO EN GENERAL', fiscal_postal_code: '06600', fiscal_regimen: '616', fiscal_uso_cfdi: 'S01' },
      });
      assert.deepEqual(await invoke('check_invoice_prefactura', { invoiceId: invoice.id }), []);
      await click(driver, t('billing.exportPrefactura'), '[role="dialog"]');
      await practice.saveAs(target);
      await until(() => existsSync(target), { what: 'the pre-invoice file' });
      await shows(t('billing.exportPrefacturaSuccess'), 'the export toast');
      await screenshot(driver, `services-prefactura-${lang}.png`);

      const doc = JSON.parse(readFileSync(target, 'utf8'));
      assert.equal(doc.tipo, 'prefactura-cfdi-4.0');
      assert.equal(doc.version, '4.0');
      assert.equal(doc.folio, invoice.invoice_number);
      assert.equal(doc.aviso, 'Datos para timbrado; NO es un CFDI timbrado');
      assert.deepEqual(Object.keys(doc), [...Object.keys(doc)].sort());
      assert.equal(doc.total, invoice.total);
      assert.deepEqual(doc.emisor, { lugar_expedicion: '06600', nombre: 'Clínica Norte SC', regimen_fiscal: '601', rfc: 'EKU9003173C9' });
      assert.equal(doc.receptor.uso_cfdi, 'S01');
      assert.ok(readFileSync(target, 'utf8').startsWith('{\n  "aviso"'), 'indented by two spaces');
    });
  });
}
