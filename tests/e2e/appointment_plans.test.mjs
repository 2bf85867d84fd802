// Treatment plans and prescriptions of a visit in the real window, in English and in Spanish: a plan
// template is attached to two visits of a weekly series from the appointment form, which numbers their
// sessions and reserves the plan's stock; a prescription is issued on the first visit, adjusted for the
// patient and printed, through the window's own print path, to a PDF named after the document title
// the preview proposes, whose text is read back; then both are detached and the stock is given back.
// Every screen is saved and checked for accessibility; in Spanish no English text is left on them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { artifactsDir, until } from './webdriver.mjs';
import { assertOnePagePdfSmall, catalogue, click, englishLeft, fill, GO, headingShown, journeyPractice, screenshot } from './app.mjs';
import { CLICK_IN_ROW, reservedWatch, weeklySeries } from './visits.mjs';

const FORM = '[role="dialog"]';
const ADJUST = '.rx-adjust-layer [role="dialog"]';
const PREVIEW = '.rx-print-screen';
const DIALOG_OPEN = `return !!document.querySelector('${FORM}')`;
const SECTION_TEXT = `const s = document.querySelector('[aria-labelledby="' + arguments[0] + '"]'); return s ? s.textContent.replace(/\\s+/g, ' ') : ''`;
// Chooses `value` in the select named `name` (its accessible name), as a member's choice does.
const CHOOSE = `
  const [name, value] = arguments;
  const el = document.querySelector('select[aria-label="' + name + '"]');
  if (!el || ![...el.options].some((o) => o.value === value)) return false;
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
`;
// Clicks the enabled button whose accessible name is `name`.
const CLICK_NAMED = `
  const b = [...document.querySelectorAll('button[aria-label]')].find((x) => x.getAttribute('aria-label') === arguments[0] && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;
// The session field named `name` (its accessible name).
const SESSION_INPUT = `return document.querySelector('input[aria-label="' + arguments[0] + '"]')`;
const SHOW_SECTION = `const s = document.querySelector('[aria-labelledby="' + arguments[0] + '"]'); if (s) s.scrollIntoView({ block: 'center' }); return !!s`;
const FIELD_VALUE = `const el = document.querySelector('input[aria-label="' + arguments[0] + '"]'); return el ? el.value : null`;
const TICK = `
  const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === arguments[0]);
  const box = label && label.querySelector('input[type="checkbox"]');
  if (!box) return false;
  box.click();
  return true;
`;
const plain = (text) => text.replace(/\s+/g, ' ');

function journey(lang) {
  describe(`treatment plans and prescriptions of a visit (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const fillIn = (key, vars) => t(key).replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));
    const practice = journeyPractice({ name: 'appointment-plans', lang, env: (dir) => ({ KALVORO_TEST_PRINT_DIR: path.join(dir, 'prints') }) });
    const prints = path.join(practice.tmp, 'prints');
    const [first, last] = lang === 'es' ? ['Zoé Valeria', 'Zúñiga'] : ['Zor Vevav', 'Zivud'];
    const patient = `${first} ${last}`;
    const planName = lang === 'es' ? 'Ortodoncia' : 'Braces';
    const rxName = lang === 'es' ? 'Post op: dolor/alivio' : 'Post op: pain/relief';
    const medication = lang === 'es' ? 'Ibuprofeno 400 mg' : 'Ibuprofen 400 mg';
    const dosage = lang === 'es' ? '2 tabletas' : '2 tablets';
    let driver;
    const ids = {};
    let series = [];

    const invoke = (cmd, args) => practice.invoke(cmd, args);
    const run = (script, args, what) => until(() => driver.execute(script, args), { what });
    // Erases the session number with Backspace, types the new one and leaves the field with Tab: the key
    // events a member's keyboard sends.
    const typeAndLeave = async (name, value) => {
      const el = await driver.execute(SESSION_INPUT, [name]);
      const id = el && el['element-6066-11e4-a52e-4f735466cecf'];
      assert.ok(id, 'the session field');
      const erase = '\uE003'.repeat((await driver.execute(FIELD_VALUE, [name])).length);
      await driver.request('POST', `/session/${driver.session}/element/${id}/value`, { text: `${erase}${value}\uE004` });
    };
    const section = async (id) => plain(await driver.execute(SECTION_TEXT, [id]));
    const sectionShows = (id, text) => until(async () => (await section(id)).includes(text), { what: `"${text}" in the section` }).catch(async (e) => {
      throw new Error(`${e.message} (it shows "${await section(id)}")`);
    });
    const save = async (name) => {
      await screenshot(driver, `appointment-plans-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    // Reserved stock of the plan's gauze and of the prescribed tablets.
    const reservedBecomes = reservedWatch(invoke, () => [ids.gauze, ids.tablets]);
    const openVisit = async () => {
      await run(CLICK_IN_ROW, [patient, t('common.edit')], 'the visit listed');
      await headingShown(driver, t('appointments.editAppointment'));
    };
    const closeVisit = async () => {
      await click(driver, t('common.close'), FORM);
      await until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the form to close' });
    };
    const attachPlan = async () => {
      await sectionShows('visit-plans-title', t('visitPlans.plansTitle'));
      await run(CHOOSE, [t('visitPlans.attachPlanPlaceholder'), ids.plan], 'the plan template offered');
      await click(driver, t('visitPlans.attach'), '[aria-labelledby="visit-plans-title"]');
      await sectionShows('visit-plans-title', fillIn('visitPlans.attachedCount', { n: 1 }));
    };
    const sessionField = fillIn('visitPlans.sessionOf', { name: planName });

    before(async () => {
      mkdirSync(prints);
      driver = await practice.start();
      ids.patient = (await invoke('create_patient', { input: { first_name: first, last_name: last, date_of_birth: '1988-06-15', gender: 'Female', allergies: lang === 'es' ? 'Penicilina' : 'Penicillin' } })).id;
      ids.staff = (await invoke('create_staff_member', { input: { first_name: 'Ana', last_name: 'Ruiz', role: 'dentist', specialty: 'dental', license_number: 'LIC-4471' } })).id;
      ids.gauze = (await invoke('create_inventory_item', { input: { name: lang === 'es' ? 'Gasas' : 'Gauze', unit: 'pack', quantity_in_stock: 40, cost_per_unit: 1.5 } })).id;
      ids.tablets = (await invoke('create_inventory_item', { input: { name: medication, unit: lang === 'es' ? 'tabletas' : 'tablets', quantity_in_stock: 200, cost_per_unit: 0.2 } })).id;
      ids.plan = (await invoke('create_treatment_plan_template', { input: { name: planName, expected_sessions: 6 } })).id;
      await invoke('add_template_material', { input: { template_id: ids.plan, inventory_item_id: ids.gauze, planned_quantity: 2 } });
      ids.rx = (await invoke('create_prescription_template', { input: { name: rxName, diagnosis: lang === 'es' ? 'Extracción de tercer molar' : 'Third molar extraction' } })).id;
      await invoke('add_prescription_template_item', {
        input: {
          template_id: ids.rx,
          inventory_item_id: ids.tablets,
          medication_name: medication,
          dosage: lang === 'es' ? '1 tableta' : '1 tablet',
          frequency: lang === 'es' ? 'cada 8 horas' : 'every 8 hours',
          duration: lang === 'es' ? '5 días' : '5 days',
          quantity_per_dispense: 15,
        },
      });
      series = await weeklySeries(invoke, { patient_id: ids.patient, staff_id: ids.staff });
      await driver.execute(GO, ['/appointments']);
      await headingShown(driver, t('appointments.title'));
    });

    after(() => practice.close());

    it('attaches a plan template to the first visit, numbers it session 1 and reserves its stock', async () => {
      await openVisit();
      await sectionShows('visit-plans-title', t('visitPlans.noneAttached'));
      await sectionShows('visit-rx-title', t('visitPlans.noneAttached'));
      await attachPlan();
      assert.equal(await driver.execute(FIELD_VALUE, [sessionField]), '1');
      assert.ok((await section('visit-plans-title')).includes('/ 6'), await section('visit-plans-title'));
      await reservedBecomes('2/0', 'the plan attached');
    });

    it('issues a prescription on the visit and adjusts it for the patient', async () => {
      await run(CHOOSE, [t('visitPlans.attachRxPlaceholder'), ids.rx], 'the prescription template offered');
      await click(driver, t('visitPlans.attach'), '[aria-labelledby="visit-rx-title"]');
      await sectionShows('visit-rx-title', fillIn('visitPlans.attachedCount', { n: 1 }));
      await reservedBecomes('2/15', 'the prescription issued');
      await run(CLICK_NAMED, [fillIn('visitPlans.editNamed', { name: rxName })], 'the Edit button of the prescription');
      await until(() => driver.execute(`return !!document.querySelector('${ADJUST}')`), { what: 'the adjust dialog' });
      await fill(driver, t('visitPlans.dosage'), dosage, ADJUST);
      await fill(driver, t('visitPlans.quantityDispensed'), '20', ADJUST);
      await save('adjust');
      await click(driver, t('common.save'), ADJUST);
      await until(async () => !(await driver.execute(`return !!document.querySelector('${ADJUST}')`)), { what: 'the adjust dialog to close' });
      await sectionShows('visit-rx-title', dosage);
      await reservedBecomes('2/20', 'the dispensed quantity raised');
      const [issued] = await invoke('list_appointment_prescriptions', { appointmentId: series[0].id });
      assert.deepEqual([issued.dosage_override, issued.dispensed_quantity, issued.frequency_override], [dosage, 20, null]);
      // The form itself was not saved by the adjustment: it is still open.
      assert.ok(await driver.execute(DIALOG_OPEN));
      await driver.execute(SHOW_SECTION, ['visit-plans-title']);
      await save('sections');
    });

    it('prints the prescription to a PDF named after the template, the patient and the issue date', async () => {
      await run(CLICK_NAMED, [fillIn('visitPlans.printNamed', { name: rxName })], 'the Print button of the prescription');
      await until(async () => plain(await driver.execute(`const p = document.querySelector('${PREVIEW}'); return p ? p.textContent : ''`)).includes(medication), {
        what: 'the prescription sheet',
      });
      // Without a logo the letterhead shows the practice's initial, as its invoices do.
      assert.equal(await driver.execute(`const m = document.querySelector('${PREVIEW} .rx-mark'); return m ? m.textContent.trim() : null`), 'C');
      await save('preview');
      const [issued] = await invoke('list_appointment_prescriptions', { appointmentId: series[0].id });
      const title = [t('prescription.fileWord'), ...rxName.split(/\s+/), ...first.split(/\s+/), last, issued.issued_at.slice(0, 10)].join('_').replace(/[<>:"/\\|?*]/g, '');
      await click(driver, t('prescription.exportPdf'), PREVIEW);
      const file = path.join(prints, `${title}.pdf`);
      await until(() => existsSync(file), { what: `the printed PDF ${title}.pdf (${readdirSync(prints).join(', ')})`, attempts: 300 });
      const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
      assert.match(info, /Pages:\s+1\n/, info);
      assertOnePagePdfSmall(file, info);
      const text = plain(execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' }));
      for (const expected of [patient, medication, `${t('prescription.dosageLabel')}: ${dosage}`, `${t('prescription.dispenseLabel')}: 20`, 'Ana Ruiz', 'LIC-4471', 'Clínica Norte']) {
        assert.ok(text.includes(expected), `"${expected}" in the printed prescription:\n${text}`);
      }
      // Only the sheet is printed: nothing of the preview's bar or of the form behind it.
      for (const absent of [t('prescription.exportPdf'), t('visitPlans.plansTitle'), t('appointments.editAppointment')]) {
        assert.ok(!text.includes(absent), `"${absent}" must not be printed:\n${text}`);
      }
      mkdirSync(artifactsDir, { recursive: true });
      execFileSync('pdftoppm', ['-png', '-r', '72', '-singlefile', file, path.join(artifactsDir, `appointment-plans-${lang}-printed-prescription`)]);
      await click(driver, `← ${t('prescription.back')}`, PREVIEW);
      await until(async () => !(await driver.execute(`return !!document.querySelector('${PREVIEW}')`)), { what: 'the preview to close' });
    });

    it('detaches the prescription and the plan, which gives back the stock their templates planned', async () => {
      await run(CLICK_NAMED, [fillIn('visitPlans.detachNamed', { name: rxName })], 'the Detach button of the prescription');
      await sectionShows('visit-rx-title', t('visitPlans.noneAttached'));
      // Detaching gives back what the template planned; the 5 tablets the adjustment added stay
      // planned on the visit until it is completed.
      await reservedBecomes('2/5', 'the prescription detached');
      await run(CLICK_NAMED, [fillIn('visitPlans.detachNamed', { name: planName })], 'the Detach button of the plan');
      await sectionShows('visit-plans-title', t('visitPlans.noneAttached'));
      await reservedBecomes('0/5', 'the plan detached');
      assert.deepEqual(await invoke('list_appointment_treatment_plans', { appointmentId: series[0].id }), []);
      await closeVisit();
    });

    it('numbers the plan session 2 on the next visit of the series and keeps a session typed by hand', async () => {
      // Attached again on the first visit, the course starts there.
      await invoke('attach_treatment_plan_to_appointment', { input: { appointment_id: series[0].id, template_id: ids.plan } });
      for (let i = 0; i < 7; i++) await click(driver, '›', '.appointments-nav');
      await openVisit();
      await attachPlan();
      assert.equal(await driver.execute(FIELD_VALUE, [sessionField]), '2');
      await typeAndLeave(sessionField, '0');
      assert.equal(await driver.execute(FIELD_VALUE, [sessionField]), '1');
      await typeAndLeave(sessionField, '3');
      await run(TICK, [t('visitPlans.finalSession')], 'the final session box');
      await until(async () => {
        const [link] = await invoke('list_appointment_treatment_plans', { appointmentId: series[1].id });
        return link.session_number === 3 && link.is_final_session === 1;
      }, { what: 'session 3, the final one, saved' });
      await driver.execute(SHOW_SECTION, ['visit-plans-title']);
      await save('next-visit');
      await closeVisit();
    });
  });
}

journey('en');
journey('es');
