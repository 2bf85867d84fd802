// What a member types into amounts, quantities and times, in the real window in English and in
// Spanish: an item's cost, a service's price, an invoice line and a payment typed with a decimal
// comma are refused on their field in English (and a Spanish 1,250, which could be either) and saved
// exactly once typed as the language reads them; a booking typed "1030" starts at 10:30. Then a
// pasted name of 2,000 characters is refused, and names of the longest length taken are cut with an
// ellipsis on the dashboard, in the inventory table and on the service cards, their whole text the
// tooltip, and the rows' Delete stays on screen.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, CLICK_TOP, GO, headingShown, INVOKE, journeyPractice, screenshot } from './app.mjs';

const fillIn = (text, values) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k]));

// The field a label names (the n-th such label inside the scope, the topmost dialog by default).
const FIELD_OF = `
  const [label, n, scope] = arguments;
  const dialogs = [...document.querySelectorAll('[role="dialog"]')];
  const root = (scope && document.querySelector(scope)) || dialogs[dialogs.length - 1] || document;
  const named = [...root.querySelectorAll('label')].filter((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label))[n];
  return (named && (named.querySelector('input,textarea,select') || (named.htmlFor && document.getElementById(named.htmlFor)))) || null;
`;
// The message under that field, or null.
const FIELD_ERROR = `
  const el = (() => { ${FIELD_OF} })();
  const error = el && el.closest('.field') && el.closest('.field').querySelector('.form-error');
  return error ? error.textContent : null;
`;
const DIALOGS = `return document.querySelectorAll('[role="dialog"],[role="alertdialog"]').length`;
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
// Where a long name is shown: whether the page scrolls sideways, the cut text holding it (its width,
// and its tooltip once the pointer is over it), and whether the button of its row (or card) named
// `button` is inside the window as it opens, unscrolled sideways, and the one thing under its middle.
const LAYOUT = `
  const [name, button] = arguments;
  // The notices of the earlier steps are dismissed: they are not the list's to keep clear.
  for (const close of document.querySelectorAll('.toast-close')) close.click();
  const clip = [...document.querySelectorAll('.clip')].find((c) => c.textContent.includes(name));
  if (clip) clip.dispatchEvent(new MouseEvent('mouseenter'));
  const row = clip && clip.closest('tr, li');
  const b = row && button && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === button);
  let reachable = null;
  if (b) {
    const before = b.getBoundingClientRect();
    window.scrollBy(0, before.top - innerHeight / 2);
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    reachable = r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight && !!hit && (hit === b || b.contains(hit));
  }
  return {
    pageWidth: document.documentElement.scrollWidth,
    window: innerWidth,
    clipWidth: clip ? Math.round(clip.getBoundingClientRect().width) : null,
    tooltip: clip ? clip.title : null,
    reachable,
  };
`;

function pad(n) {
  return String(n).padStart(2, '0');
}
function today() {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function journey(lang) {
  describe(`typed amounts, times and long names (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'typed', lang });
    let driver;
    const invoke = (cmd, args) => practice.invoke(cmd, args);
    const go = (address) => driver.execute(GO, [address]);
    const dialogs = () => driver.execute(DIALOGS);
    // Waits for the dialogs to go down to `count`; else fails with what the window shows.
    const dialogsDown = (count, what) =>
      until(async () => (await dialogs()) === count, { what }).catch(async (e) => {
        const shown = await driver.execute('return [...document.querySelectorAll(\'[role="dialog"],[role="status"],[role="alert"]\')].map((d) => d.textContent.slice(0, 300))');
        throw new Error(`${e.message}; the window shows: ${JSON.stringify(shown)}`);
      });
    const clickTop = (text) => until(() => driver.execute(CLICK_TOP, [text]), { what: `the button "${text}" in the topmost dialog` });
    // Erases the field with Backspace and types the text, with the key events a keyboard sends.
    const type = async (label, value, n = 0) => {
      const el = await until(() => driver.execute(FIELD_OF, [label, n]), { what: `the field "${label}"` });
      const id = el['element-6066-11e4-a52e-4f735466cecf'];
      const length = await driver.execute(`return (() => { ${FIELD_OF} })().value.length`, [label, n]);
      await driver.request('POST', `/session/${driver.session}/element/${id}/value`, { text: `\uE010${'\uE003'.repeat(length)}${value}` });
      await until(async () => (await driver.execute(`return (() => { ${FIELD_OF} })().value`, [label, n])) === value, { attempts: 50, what: `"${value}" in "${label}"` });
    };
    const fieldError = (label, n = 0) => driver.execute(FIELD_ERROR, [label, n]);
    const refusedWith = (label, message, n = 0) =>
      until(async () => (await fieldError(label, n)) === message, { what: `"${message}" under "${label}"` }).catch(async (e) => {
        throw new Error(`${e.message}; under the field: ${JSON.stringify(await fieldError(label, n))}`);
      });
    // Every screen saved is checked for accessibility (English left in Spanish is the interface
    // review's journey's to find).
    const save = (name) => screenshot(driver, `typed-${lang}-${name}.png`);
    const comma = (suggestion) => fillIn(t('entry.numberDecimalComma'), { suggestion });
    let patientId;

    before(async () => {
      driver = await practice.start({ email: `typed.${lang}@clinic.test` });
      patientId = (await invoke('create_patient', { input: { first_name: 'Lucía', last_name: 'Paredes' } })).id;
    });

    after(() => practice.close());

    it('refuses an item cost the language cannot read on its field, sends nothing, then saves the cost exactly', async () => {
      await go('/inventory');
      await headingShown(driver, t('inventory.title'));
      await click(driver, t('inventory.addItem'), '.page-header');
      await until(async () => (await dialogs()) === 1, { what: 'the item form' });
      await type(t('inventory.name'), 'Gasas');
      // English writes decimals with a point; to a Spanish writer "1,250" could be 1250 or 1.25.
      const attempts =
        lang === 'en'
          ? [['12,50', comma('12.50')], ['0,40', comma('0.40')]]
          : [['1,250', fillIn(t('entry.numberAmbiguous'), { text: '1,250', thousands: '1250', decimal: '1.25' })]];
      for (const [typed, message] of attempts) {
        await type(t('inventory.costPerUnit'), typed);
        await clickTop(t('inventory.create'));
        await refusedWith(t('inventory.costPerUnit'), message);
        assert.equal(await dialogs(), 1, 'the form stays open');
      }
      await save('item-cost-refused');
      assert.deepEqual((await invoke('get_inventory_items', {})).filter((i) => i.name === 'Gasas'), [], 'nothing was saved');

      await type(t('inventory.costPerUnit'), lang === 'en' ? '12.50' : '12,50');
      await clickTop(t('inventory.create'));
      await dialogsDown(0, 'the item form to close');
      const saved = (await invoke('get_inventory_items', {})).filter((i) => i.name === 'Gasas');
      assert.deepEqual(saved.map((i) => i.cost_per_unit), [12.5]);
    });

    it('refuses or takes a service price with a decimal comma as the language reads it, and saves it exactly', async () => {
      await go('/services');
      await headingShown(driver, t('services.title'));
      await click(driver, t('services.newService'), '.page-header');
      await until(async () => (await dialogs()) === 1, { what: 'the service form' });
      await type(t('services.name'), 'Limpieza');
      await type(t('services.basePriceDollar'), '0,40');
      await clickTop(t('common.add'));
      if (lang === 'en') {
        await refusedWith(t('services.basePriceDollar'), comma('0.40'));
        await save('service-price-refused');
        assert.deepEqual((await invoke('get_services_with_materials', {})).filter((s) => s.name === 'Limpieza'), [], 'nothing was saved');
        await type(t('services.basePriceDollar'), '0.40');
        await clickTop(t('common.add'));
      }
      // A new service opens its materials next.
      await headingShown(driver, fillIn(t('services.materialsFor'), { name: 'Limpieza' }));
      const saved = (await invoke('get_services_with_materials', {})).filter((s) => s.name === 'Limpieza');
      assert.deepEqual(saved.map((s) => s.base_price), [0.4]);
      await clickTop(t('common.close'));
      await dialogsDown(0, 'the materials dialog to close');
    });

    it('bills a line of 850,50 and a payment of 12,50 as the language reads them', async () => {
      await go('/billing');
      await headingShown(driver, t('billing.title'));
      await click(driver, t('billing.newInvoice'), '.page-header');
      await headingShown(driver, t('billing.createInvoice'));
      await until(() => driver.execute(PICK_PATIENT, ['Lucía Paredes']), { what: 'the patient in the picker' });
      await type(t('billing.description'), 'Corona');
      await type(t('billing.price'), '850,50');
      await clickTop(t('billing.createInvoice'));
      if (lang === 'en') {
        await refusedWith(t('billing.price'), comma('850.50'));
        await save('invoice-line-refused');
        assert.equal((await invoke('get_invoices', { page: { offset: 0, limit: 10 } })).invoices.length, 0, 'no invoice was made');
        await type(t('billing.price'), '850.50');
        await clickTop(t('billing.createInvoice'));
      }
      await until(async () => (await invoke('get_invoices', { page: { offset: 0, limit: 10 } })).invoices.length === 1, { what: 'the invoice' });
      const [row] = (await invoke('get_invoices', { page: { offset: 0, limit: 10 } })).invoices;
      const invoiceId = row.invoice?.id ?? row.id;
      const detail = await invoke('get_invoice', { id: invoiceId });
      assert.deepEqual([detail.items.map((i) => i.unit_price), detail.invoice.subtotal], [[850.5], 850.5]);

      await until(async () => (await dialogs()) === 1, { what: 'the new invoice' });
      await click(driver, t('billing.sendInvoice'), '[role="dialog"]');
      await until(async () => (await driver.execute('return document.querySelector(\'[role="dialog"]\').textContent')).includes(t('billing.sent')), { what: 'the invoice sent' });
      await click(driver, t('billing.recordPayment'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 2, { what: 'the payment dialog' });
      await type(t('billing.amount'), '12,50');
      await clickTop(t('billing.pay'));
      if (lang === 'en') {
        await refusedWith(t('billing.amount'), comma('12.50'));
        await save('payment-refused');
        assert.deepEqual((await invoke('get_invoice', { id: invoiceId })).payments, [], 'no payment was recorded');
        await type(t('billing.amount'), '12.50');
        await clickTop(t('billing.pay'));
      }
      await dialogsDown(1, 'the payment dialog to close');
      assert.deepEqual((await invoke('get_invoice', { id: invoiceId })).payments.map((p) => p.amount), [12.5]);
      await click(driver, t('common.close'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 0, { what: 'the invoice to close' });
    });

    it('books a visit typed "1030" at 10:30 and refuses a time that is none', async () => {
      await go('/appointments');
      await headingShown(driver, t('appointments.title'));
      await click(driver, t('appointments.newAppointment'), '.page-header');
      await until(async () => (await dialogs()) === 1, { what: 'the booking form' });
      await until(() => driver.execute(PICK_PATIENT, ['Lucía Paredes']), { what: 'the patient in the picker' });
      await type(t('appointments.startTime'), '2530');
      await clickTop(t('common.add'));
      await refusedWith(t('appointments.startTime'), t('entry.timeFormat'));
      await save('time-refused');
      await type(t('appointments.startTime'), '1030');
      await type(t('appointments.endTime'), lang === 'en' ? '11:15 am' : '11:15');
      await clickTop(t('common.add'));
      await dialogsDown(0, 'the booking form to close');
      const booked = (await invoke('get_appointments_by_date', { date: today() })).filter((a) => a.patient_id === patientId);
      assert.deepEqual(booked.map((a) => [a.start_time, a.end_time]), [['10:30', '11:15']]);
    });

    it('refuses a name of 2,000 characters and cuts the longest one taken with an ellipsis and its whole text as the tooltip, keeping Delete on screen', async () => {
      const long = (start, n = 200) => `${start} ${'W'.repeat(n - [...start].length - 1)}`;
      // A pasted name of 2,000 characters is refused whole, its text not echoed.
      const pasted = await driver.executeAsync(INVOKE, ['create_inventory_item', { input: { name: long('Guantes', 2000) } }]);
      assert.equal(pasted.err, 'TEXT_TOO_LONG: `name` is too long: 2000 characters, at most 200.');
      // Names at the bound, one with blanks around it, are saved and shown cut.
      const itemName = long('Guantes', 198);  // 200 with the blanks around it
      const serviceName = long('Extracción');
      const patientName = long('Zoë 😀');
      const item = await invoke('create_inventory_item', { input: { name: ` ${itemName} `, quantity_in_stock: 1, min_stock_alert: 5, cost_per_unit: 1 } });
      assert.equal(item.name, itemName, 'the blanks around the name are gone');
      await invoke('create_service', { input: { name: serviceName, base_price: 10, default_duration: 30 } });
      const patient = await invoke('create_patient', { input: { first_name: patientName, last_name: 'Ruiz' } });
      await invoke('create_appointment', { input: { patient_id: patient.id, date: today(), start_time: '12:00', end_time: '12:30', appointment_type: 'consultation' } });
      assert.equal(item.name.length, 198);

      const check = async (where, name, button, shot) => {
        let seen;
        await until(async () => {
          seen = await driver.execute(LAYOUT, [name.slice(0, 40), button]);
          return seen.clipWidth !== null && (button === null || seen.reachable === true);
        }, { what: `the long name on ${where}` }).catch(async (e) => {
          await driver.screenshot(`typed-${lang}-${shot}-failed.png`);
          throw new Error(`${e.message}: ${JSON.stringify({ ...seen, tooltip: seen?.tooltip?.length })}`);
        });
        await save(shot);
        const facts = JSON.stringify({ ...seen, tooltip: seen.tooltip?.length });
        assert.ok(seen.pageWidth <= seen.window, `${where} scrolls sideways: ${facts}`);
        assert.ok(seen.clipWidth < 800, `${where} shows the name ${seen.clipWidth} px wide`);
        assert.ok(seen.tooltip === name, `the tooltip on ${where}: ${facts}`);
        if (button !== null) assert.ok(seen.reachable === true, `Delete out of reach on ${where}: ${facts}`);
      };

      await go('/inventory');
      await headingShown(driver, t('inventory.title'));
      await check('the inventory table', itemName, t('common.delete'), 'long-names-inventory');
      await go('/services');
      await headingShown(driver, t('services.title'));
      await check('the service cards', serviceName, t('common.delete'), 'long-names-services');
      await go('/patients');
      await headingShown(driver, t('patients.title'));
      await check('the patient list', `${patientName} Ruiz`, t('common.delete'), 'long-names-patients');
      await go('/');
      await headingShown(driver, t('nav.dashboard'));
      await check('the dashboard (low stock)', itemName, null, 'long-names-dashboard');
      await check('the dashboard (today)', `${patientName} Ruiz`, null, 'long-names-dashboard-schedule');
    });
  });
}

journey('en');
journey('es');
