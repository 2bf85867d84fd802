// Service lines in the real window: two services are added to a visit of a weekly series from the
// services dialog, its planned materials show and the stock is reserved; another occurrence is
// cancelled from the form and gives its stock back; the first visit is completed and gives back the
// rest. In English and in Spanish; in Spanish no English text is left on the page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, englishLeft, FILL, GO, headingShown, journeyPractice, screenshot } from './app.mjs';
import { CLICK_IN_ROW, day, reservedWatch, weeklySeries } from './visits.mjs';

const TABLE_ROWS = `return [...document.querySelectorAll('.appointments-table tbody tr')].map((r) => r.textContent)`;
const DIALOG_TEXT = `const d = document.querySelector('[role="dialog"]'); return d ? d.textContent : ''`;
const LIST = `const l = document.querySelector(arguments[0]); return l ? [...l.querySelectorAll('li')].map((x) => x.textContent) : []`;
const DIALOG_OPEN = `return !!document.querySelector('[role="dialog"]')`;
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

function journey(lang) {
  describe(`service lines and planned materials of a visit (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'appointment-services', lang });
    const patient = lang === 'es' ? 'Marta Ibáñez' : 'Mary Irwin';
    const cleaning = lang === 'es' ? 'Limpieza' : 'Cleaning';
    const filling = lang === 'es' ? 'Resina' : 'Filling';
    const gauzeName = lang === 'es' ? 'Gasas' : 'Gauze';
    const glovesName = lang === 'es' ? 'Guantes' : 'Gloves';
    let driver;
    let ids = {};
    let series = [];

    const invoke = (cmd, args) => practice.invoke(cmd, args);
    const set = (label, value, scope = '[role="dialog"]') => until(() => driver.execute(FILL, [label, value, scope]), { what: `the field "${label}"` });
    const dialogGone = () => until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialog to close' });
    const englishCheck = async (where) => {
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on ${where}`);
    };
    // Reserved gauze/gloves as the inventory holds them.
    const reservedBecomes = reservedWatch(invoke, () => [ids.gauze, ids.gloves]);
    const openAppointments = async () => {
      await driver.execute(GO, ['/appointments']);
      await headingShown(driver, t('appointments.title'));
    };

    before(async () => {
      driver = await practice.start();
      const [first, ...last] = patient.split(' ');
      ids.patient = (await invoke('create_patient', { input: { first_name: first, last_name: last.join(' ') } })).id;
      ids.gauze = (await invoke('create_inventory_item', { input: { name: gauzeName, unit: 'pack', quantity_in_stock: 40, cost_per_unit: 1.5 } })).id;
      ids.gloves = (await invoke('create_inventory_item', { input: { name: glovesName, unit: 'pair', quantity_in_stock: 100, cost_per_unit: 0.25 } })).id;
      ids.cleaning = (await invoke('create_service', { input: { name: cleaning, base_price: 50, default_duration: 30 } })).id;
      ids.plan = (await invoke('create_treatment_plan_template', { input: { name: lang === 'es' ? 'Ortodoncia' : 'Braces', expected_sessions: 6 } })).id;
      await invoke('add_template_material', { input: { template_id: ids.plan, inventory_item_id: ids.gauze, planned_quantity: 1 } });
      ids.filling = (await invoke('create_service', { input: { name: filling, base_price: 80, default_duration: 45 } })).id;
      await invoke('add_service_material', { input: { service_id: ids.cleaning, item_id: ids.gauze, quantity_needed: 2 } });
      await invoke('add_service_material', { input: { service_id: ids.cleaning, item_id: ids.gloves, quantity_needed: 1 } });
      await invoke('add_service_material', { input: { service_id: ids.filling, item_id: ids.gauze, quantity_needed: 3 } });
      series = await weeklySeries(invoke, { patient_id: ids.patient });
    });

    after(() => practice.close());

    it('adds two services to a visit and shows its planned materials with the stock reserved', async () => {
      await openAppointments();
      await until(() => driver.execute(CLICK_IN_ROW, [patient, t('appointments.services')]), { what: 'the Services action of the visit' });
      await until(async () => (await driver.execute(DIALOG_TEXT)).includes(`${t('appointments.manageServices')} - ${patient}`), { what: 'the services dialog' });
      assert.ok((await driver.execute(DIALOG_TEXT)).includes(t('appointments.noServicesAdded')));

      for (const [service, name] of [
        [ids.cleaning, cleaning],
        [ids.filling, filling],
      ]) {
        await set(t('appointments.selectService'), service);
        await click(driver, t('appointments.addServiceButton'), '[role="dialog"]');
        await until(async () => (await driver.execute(LIST, ['[data-testid="service-lines"]'])).some((l) => l.includes(name)), { what: `${name} listed` });
      }
      await until(async () => {
        const planned = await driver.execute(LIST, ['[data-testid="planned-materials"]']);
        return planned.some((l) => l.includes(gauzeName) && l.includes(`5 ${t('inventory.unitCount.pack.other')}`)) && planned.some((l) => l.includes(glovesName) && l.includes(`1 ${t('inventory.unitCount.pair.one')}`));
      }, { what: 'the planned materials of both services' });
      const total = await driver.execute(`return document.querySelector('[data-testid="service-total"]').textContent`);
      assert.ok(total.includes('130'), total);
      await reservedBecomes('5/1', 'two services planned');
      await screenshot(driver, `appointment-services-${lang}-dialog.png`);
      await englishCheck('the services dialog');
      await click(driver, t('appointments.done'), '[role="dialog"]');
      await dialogGone();
    });

    it('cancels another occurrence of the series, which gives its stock back', async () => {
      const second = series[1];
      await invoke('add_service_to_appointment', { input: { appointment_id: second.id, service_id: ids.cleaning, service_fee: 50 } });
      await reservedBecomes('7/2', 'the second occurrence planned');
      // A week later in the day list.
      for (let i = 0; i < 7; i++) await click(driver, '›', '.appointments-nav');
      await until(() => driver.execute(CLICK_IN_ROW, [patient, t('common.edit')]), { what: 'the second occurrence listed' });
      await headingShown(driver, t('appointments.editAppointment'));
      await click(driver, t('appointments.cancelAppointment'), '[role="dialog"]');
      await until(() => driver.execute(`return !!document.querySelector('[role="alertdialog"]')`), { what: 'the cancel confirmation' });
      await set(t('appointments.cancelReason'), lang === 'es' ? 'Viaje' : 'Travelling', '[role="alertdialog"]');
      await click(driver, t('appointments.cancelAppointment'), '[role="alertdialog"]');
      await dialogGone();
      await until(async () => (await invoke('get_appointment', { id: second.id })).status === 'cancelled', { what: 'the occurrence cancelled' });
      await reservedBecomes('5/1', 'the cancelled occurrence released');
      await until(async () => (await driver.execute(TABLE_ROWS)).some((r) => r.includes(t('appointments.cancelled'))), { what: 'the cancelled row' });
      await screenshot(driver, `appointment-services-${lang}-cancelled.png`);
      await englishCheck('the cancelled occurrence');
      // The other occurrences stay as they were.
      assert.equal((await invoke('get_appointment', { id: series[2].id })).status, 'scheduled');
    });

    it('completes the first visit, which gives back what it still held', async () => {
      await invoke('complete_appointment', { id: series[0].id });
      await reservedBecomes('0/0', 'the completed visit released');
      await click(driver, t('calendar.today'), '.appointments-nav');
      await until(async () => (await driver.execute(TABLE_ROWS)).some((r) => r.includes(patient) && r.includes(t('appointments.completed'))), {
        what: 'the completed row',
      });
      // A closed visit no longer offers its services for editing.
      assert.equal(await driver.execute(CLICK_IN_ROW, [patient, t('appointments.services')]), false);
      await screenshot(driver, `appointment-services-${lang}-completed.png`);
      await englishCheck('the completed visit');
      const lines = await invoke('get_appointment_services', { appointmentId: series[0].id });
      assert.deepEqual(
        lines.map((l) => [l.service_name, l.service_fee, l.id.startsWith('sk-')]),
        [
          [cleaning, 50, true],
          [filling, 80, true],
        ],
      );
    });

    it('books a visit with a treatment plan, a service and a material from the form', async () => {
      await click(driver, t('appointments.newAppointment'), '.page-header');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the booking form' });
      await until(() => driver.execute(PICK_PATIENT, [patient]), { what: `the patient ${patient}` });
      await set(t('appointments.startTime'), '14:00');
      await set(t('appointments.endTime'), '14:30');
      await set(t('appointments.treatmentPlanTemplate'), ids.plan);
      await until(async () => (await driver.execute(DIALOG_TEXT)).includes(t('appointments.treatmentPlanMaterials')), { what: 'the plan materials' });
      await set(t('appointments.addService'), ids.cleaning);
      await click(driver, t('appointments.booking.addLine'), '[role="dialog"]');
      await until(async () => (await driver.execute(LIST, ['[data-testid="booking-lines"]'])).some((l) => l.includes(cleaning)), { what: 'the service line' });
      await click(driver, t('appointments.addMaterial'), '[role="dialog"]');
      await set(t('appointments.selectItem'), ids.gloves);
      await screenshot(driver, `appointment-services-${lang}-booking.png`);
      await englishCheck('the booking form');
      await click(driver, t('common.add'), '[role="dialog"]');
      await dialogGone();
      // The plan's gauze, the cleaning's gauze and gloves, and the pair of gloves added by hand.
      await reservedBecomes('3/2', 'the new booking planned');
      const booked = (await invoke('get_appointments_by_date', { date: day(0) })).find((a) => a.start_time === '14:00');
      assert.deepEqual((await invoke('get_appointment_services', { appointmentId: booked.id })).map((l) => [l.service_name, l.service_fee]), [[cleaning, 50]]);
      const planned = await invoke('get_planned_materials', { appointmentId: booked.id });
      assert.deepEqual(planned.map((p) => [p.item_name, p.quantity_planned]).sort(), [[gauzeName, 3], [glovesName, 1], [glovesName, 1]].sort());
    });
  });
}

journey('en');
journey('es');
