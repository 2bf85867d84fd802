// A front desk's day in the real window, in English and Spanish, over what a member met wrong: dates
// and times written one way everywhere (notices, lists, backups, the audit trail, invoice lines made
// from visits), refusals in the member's words under the field they concern, the billing page's
// filters at 1280 px and an impossible date in them, the focus after the print preview and the CFDI
// check, the pre-invoice refused before any file, the PDF's name, the practice's currency, the patient
// form's postal codes, a price of a tenth of a cent, the top patients by revenue, and the smaller
// frictions: a long practice name, "Never" backed up, visits and notes counted in words, a form with
// nothing filled, the trail's records by name, the schedule's header, an unfinished backup said at
// the next start and a restored practice opening at its top. Every screen is saved as
// desk-<lang>-<item>.png, checked by axe-core with colour contrast; in Spanish no English is left.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { artifactsDir, until } from './webdriver.mjs';
import { assertOnePagePdfSmall, catalogue, click, CLICK_TOP, englishLeft, FILL, GO, headingShown, journeyPractice, screenshot, VISIBLE_TEXTS, windowId } from './app.mjs';
import { day } from './visits.mjs';

const DIALOG_OPEN = `return !!document.querySelector('[role="dialog"],[role="alertdialog"]')`;
const TOP_DIALOG_TEXT = `const d = [...document.querySelectorAll('[role="dialog"],[role="alertdialog"]')].pop(); return d ? d.textContent : ''`;
const FOCUSED = `const a = document.activeElement; return a ? (a.textContent || '').trim() : null`;

// The message under the field a label names (in the topmost dialog when one is open), or null.
const FIELD_ERROR = `
  const [label] = arguments;
  const root = [...document.querySelectorAll('[role="dialog"]')].pop() || document;
  const named = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label));
  const el = named && (named.querySelector('input,textarea,select') || (named.htmlFor && document.getElementById(named.htmlFor)));
  const field = el && el.closest('.field');
  const error = field && field.querySelector('.form-error');
  return error ? error.textContent.trim() : null;
`;

// Sets a long text into the field a label names at once (typing 100,000 keys would take an hour),
// as a paste does: one input event.
const PASTE = `
  const [label, length, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const named = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label));
  const el = named && (named.querySelector('input,textarea') || (named.htmlFor && document.getElementById(named.htmlFor)));
  if (!el) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, 'G'.repeat(length));
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
`;
const PASTE_SEARCH = `
  const el = document.querySelector('.search-input input');
  if (!el) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
`;

// Whether every control of the billing filters shows its whole text: a field its value or
// placeholder, a button its label.
const FILTERS_WHOLE = `
  const row = document.querySelector('.billing-filters');
  if (!row) return null;
  const cut = [];
  for (const el of row.querySelectorAll('input, select, button')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0) continue;
    if (el.tagName === 'INPUT' && el.type !== 'search') {
      const probe = document.createElement('span');
      const c = getComputedStyle(el);
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;font:' + c.font;
      probe.textContent = el.value || el.placeholder;
      document.body.append(probe);
      const need = probe.getBoundingClientRect().width + parseFloat(c.paddingLeft) + parseFloat(c.paddingRight);
      probe.remove();
      if (need > r.width + 1) cut.push((el.value || el.placeholder) + ' needs ' + Math.round(need) + ' has ' + Math.round(r.width));
    } else if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) {
      cut.push(el.textContent.trim());
    }
  }
  return cut;
`;

// Gives the focus to the button with this text in the topmost dialog (the member tabbed to it).
const FOCUS_TOP = `
  const d = [...document.querySelectorAll('[role="dialog"],[role="alertdialog"]')].pop();
  const b = d && [...d.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
  if (!b) return false;
  b.focus();
  return document.activeElement === b;
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const fillIn = (key, values) => Object.entries(values).reduce((s, [k, v]) => s.replaceAll(`{${k}}`, v), t(key));
  const dmy = (iso) => {
    const [y, m, d] = iso.split('-');
    return lang === 'es' ? `${d}/${m}/${y}` : `${m}/${d}/${y}`;
  };
  const clock = (hhmm) => {
    const [h, m] = hhmm.split(':').map(Number);
    return `${h % 12 === 0 ? 12 : h % 12}:${String(m).padStart(2, '0')} ${t(h >= 12 ? 'time.pm' : 'time.am')}`;
  };
  const practiceName =
    lang === 'es' ? 'Clínica Dental y de Ortodoncia Familiar del Valle de San Miguel' : 'Riverside Family Dental and Orthodontics Practice of the Valley';

  describe(`the front desk's day (${lang})`, () => {
    const practice = journeyPractice({ name: 'desk', lang, env: (dir) => ({ KALVORO_TEST_PRINT_DIR: path.join(dir, 'prints') }) });
    const prints = path.join(practice.tmp, 'prints');
    let driver;
    let ana;
    let ben;
    const invoke = (cmd, args) => practice.invoke(cmd, args);
    const shot = async (item) => {
      await screenshot(driver, `desk-${lang}-${item}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${item} screen`);
    };
    const go = async (address, heading) => {
      await driver.execute(GO, [address]);
      if (heading) await headingShown(driver, heading);
    };
    const texts = () => driver.execute(VISIBLE_TEXTS);
    const shows = (text, what) =>
      until(async () => (await texts()).some((x) => x.includes(text)), { what }).catch(async (e) => {
        throw new Error(`${e.message}; shown: ${JSON.stringify((await texts()).slice(0, 80))}`);
      });
    const dialogGone = () => until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialogs to close' });
    const clickTop = (text) => until(() => driver.execute(CLICK_TOP, [text]), { what: `the button "${text}" of the topmost dialog` });
    const key = (...keys) => execFileSync('xdotool', ['key', '--delay', '80', ...keys]);
    const fieldError = (label) => driver.execute(FIELD_ERROR, [label]);

    before(async () => {
      mkdirSync(prints, { recursive: true });
      driver = await practice.start({ practiceName });
      ana = (await invoke('create_patient', { input: { first_name: 'Ana', last_name: 'Ruiz' } })).id;
      ben = (await invoke('create_patient', { input: { first_name: 'Benito', last_name: 'Soto' } })).id;
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });
    after(() => practice.close());

    it('currency-and-sidebar: a practice set up in Spanish bills in pesos; its long name wraps in the sidebar', async () => {
      const branding = await invoke('get_branding', {});
      assert.equal(branding.default_currency, lang === 'es' ? 'MXN' : 'USD');
      const name = await driver.execute(`
        const n = document.querySelector('.sidebar-name');
        if (!n) return null;
        const lines = new Set([...(() => { const r = document.createRange(); r.selectNodeContents(n); return r.getClientRects(); })()].map((x) => Math.round(x.top))).size;
        return { title: n.getAttribute('title'), whole: n.scrollHeight <= n.clientHeight + 1, lines };`);
      assert.equal(name.title, practiceName);
      assert.ok(name.whole && name.lines >= 2, JSON.stringify(name));
      await shot('sidebar-name');
    });

    it('dates-and-times: a notice, the schedule, a backup, the trail and an invoice line from a visit write them alike', async () => {
      const tomorrow = day(1);
      const visit = await invoke('create_appointment', {
        input: { patient_id: ana, date: tomorrow, start_time: '11:00', end_time: '11:30', appointment_type: 'consultation', reminder_minutes_before: 2880 },
      });
      // The reminder is due (two days ahead): the scan writes it as the system stores it, the time as "11:00".
      const me = JSON.parse((await invoke('load_remembered_session')).user_json).id;
      await invoke('run_notification_scans', { userId: me, language: lang });
      const notice = (await invoke('get_notifications', { userId: me })).find((n) => n.notification_type === 'appointment_reminder');
      assert.equal(notice?.message, `${dmy(tomorrow)} ${lang === 'es' ? 'a las' : 'at'} 11:00`, 'the stored text keeps its form');
      await go('/appointments', t('appointments.title'));
      await click(driver, '›');
      await shows(clock('11:00'), 'the visit at 11:00 in the list');
      await driver.execute(GO, ['/notifications']);
      await headingShown(driver, t('notifications.historyTitle'));
      await shows(`${dmy(tomorrow)} ${lang === 'es' ? 'a las' : 'at'} ${clock('11:00')}`, 'the reminder with the time as lists write it');
      await shot('notice-time');

      // A visit without a service, completed and billed: the line reads the type in words and the date in the language.
      const done = await invoke('create_appointment', {
        input: { patient_id: ben, date: day(0), start_time: '09:00', end_time: '09:30', appointment_type: 'consultation', service_fee: 40 },
      });
      await invoke('complete_appointment', { id: done.id });
      const invoice = await invoke('create_invoice_from_appointment', { appointmentId: done.id });
      const stored = await invoke('get_invoice', { id: invoice.id });
      assert.equal(stored.items[0].description, `consultation - ${day(0)}`, 'the stored line keeps its own form');
      await go('/patients', t('patients.title'));
      await go(`/billing?invoice=${invoice.id}`);
      await until(async () => (await driver.execute(TOP_DIALOG_TEXT)).includes(invoice.invoice_number), { what: 'the invoice' });
      await shows(`${t('appointments.consultation')} - ${dmy(day(0))}`, 'the line in words and in the language');
      await shot('invoice-line');
      await click(driver, t('common.close'), '[role="dialog"]');
      await dialogGone();

      const made = (await invoke('create_backup', {})).filename;
      await go('/settings?tab=backup', t('backup.auto.title'));
      const listed = await until(
        () => driver.execute(`const r = [...document.querySelectorAll('.backup-row')].find((x) => x.textContent.includes(arguments[0])); return r ? r.textContent : null`, [made]),
        { what: 'the backup in the list' },
      );
      assert.ok(!/\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/.test(listed), `no ISO time in the list: ${listed}`);
      assert.match(listed, lang === 'es' ? /\d{2}\/\d{2}\/\d{4} \d{1,2}:\d{2} [ap]\. m\./ : /\d{2}\/\d{2}\/\d{4} \d{1,2}:\d{2} [AP]M/, listed);
      // Before the first automatic run: only "Never", no "No runs yet" beside it.
      const last = await driver.execute(`return document.querySelector('.backup-last')?.textContent ?? ''`);
      assert.ok(last.includes(t('backup.auto.never')) && !last.includes(t('backup.auto.result.noRuns')), last);
      await shot('backups');

      await go('/settings?tab=logs', t('settings.title'));
      await until(() => driver.execute(`return !!document.querySelector('[data-testid="audit-trail"] tbody tr')`), { what: 'the audit rows' });
      const rows = await until(async () => {
        const r = await driver.execute(`return [...document.querySelectorAll('[data-testid="audit-trail"] tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim()))`);
        return r.some((x) => x[3].includes('Ana Ruiz')) ? r : false;
      }, { what: 'a record named by its patient' }).catch(async (e) => {
        const logs = await driver.executeAsync(`const done = arguments[0]; window.__kalvoroInvoke('get_audit_logs', { filter: { limit: 51, offset: 0 } }).then((v) => done(v), (e) => done(String(e.raw ?? e)));`);
        const refs = Array.isArray(logs) ? logs.filter((l) => l.entity_id).map((l) => ({ entity_type: l.entity_type, entity_id: l.entity_id })) : [];
        const named = await driver.executeAsync(`const [records, done] = arguments; window.__kalvoroInvoke('get_audit_record_labels', { records }).then((v) => done(v), (e) => done(String(e.raw ?? e)));`, [refs]);
        throw new Error(`${e.message}; kinds ${JSON.stringify([...new Set(refs.map((r) => r.entity_type))])}; labels: ${JSON.stringify(named).slice(0, 800)}`);
      });
      assert.ok(rows.every((r) => / UTC$/.test(r[0]) && !/T\d{2}:/.test(r[0])), `times in the language, in UTC: ${rows.map((r) => r[0]).join(' | ')}`);
      assert.ok(!rows.some((r) => /^[0-9a-f]{8}-[0-9a-f]{4}-/.test(r[3])), `no raw id in the record column: ${rows.map((r) => r[3]).join(' | ')}`);
      assert.ok(rows.some((r) => r[3].includes(`Ana Ruiz · ${dmy(tomorrow)} ${clock('11:00')}`)), 'the visit by its patient, date and time');
      await shot('audit-trail');
      void visit;
    });

    it('messages: refusals in the member\'s words, under the field they concern', async () => {
      await go('/inventory', t('inventory.title'));
      await click(driver, t('inventory.addItem'));
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the item form' });
      assert.ok(await driver.execute(PASTE, [t('inventory.name'), 2000, '[role="dialog"]']));
      await clickTop(t('inventory.create'));
      const refused =
        lang === 'es'
          ? 'Hay demasiado texto en el nombre: 2000 caracteres, y caben como máximo 200. Acórtelo e inténtelo de nuevo.'
          : 'Too much text in the name: 2000 characters, where at most 200 fit. Shorten it and try again.';
      await until(async () => (await fieldError(t('inventory.name'))) === refused, { what: 'the refusal under the name' });
      await shot('message-long-name');
      await click(driver, t('common.cancel'), '[role="dialog"]');
      await dialogGone();

      await go('/appointments', t('appointments.title'));
      await click(driver, t('appointments.newAppointment'), '.page-header');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the booking form' });
      const impossible = lang === 'es' ? '30/02/2027' : '02/30/2027';
      assert.ok(await driver.execute(FILL, [t('appointments.date'), impossible, '[role="dialog"]']));
      await clickTop(t('common.add'));
      await until(async () => (await fieldError(t('appointments.date'))) === fillIn('validation.dateNoSuchDay', { date: impossible }), { what: 'the impossible day refused on its field' });
      await shot('message-no-such-day');
      await click(driver, t('common.cancel'), '[role="dialog"]');
      await dialogGone();

      await go('/patients', t('patients.title'));
      await shows('Ana Ruiz', 'the patients');
      assert.ok(await driver.execute(PASTE_SEARCH, ['a'.repeat(100_000)]));
      await shows(lang === 'es' ? 'El texto de búsqueda es demasiado largo: 100000 caracteres' : 'The search text is too long: 100000 characters', 'the search refused in words');
      await sleep(800);
      assert.ok(!(await texts()).some((x) => x.includes('Ana Ruiz')), 'no earlier rows under the new text');
      await shot('message-long-search');
      assert.ok(await driver.execute(PASTE_SEARCH, ['']));
    });

    it('billing-filters: at 1280 px every filter shows its whole text; an impossible From date is said and filters nothing', async () => {
      await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1280, height: 800 });
      try {
        await until(() => driver.execute('return window.innerWidth <= 1280'), { what: 'the window at 1280 wide' });
        await go('/billing', t('billing.title'));
        const cut = await until(() => driver.execute(FILTERS_WHOLE), { what: 'the filters' });
        assert.deepEqual(cut, [], 'no filter text cut');
        await shot('billing-filters');
        const impossible = lang === 'es' ? '30/02/2026' : '02/30/2026';
        assert.ok(await driver.execute(FILL, [t('billing.filterDateFrom'), impossible]));
        // The member leaves the field: its message shows under it.
        await driver.execute(`document.activeElement && document.activeElement.blur && document.activeElement.blur(); const named = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(arguments[0])); const el = document.getElementById(named.htmlFor); el.focus(); el.blur(); return true;`, [t('billing.filterDateFrom')]);
        await until(async () => (await fieldError(t('billing.filterDateFrom'))) === fillIn('validation.dateNoSuchDay', { date: impossible }), { what: 'the impossible From date said' });
        await shows(fillIn('billing.summaryShowing', { shown: '1', total: '1' }).split(' ')[0], 'the ledger still listed');
        await shot('billing-impossible-date');
      } finally {
        await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1400, height: 900 }).catch(() => undefined);
      }
    });

    it('billing-focus-and-cfdi: the focus goes back to Print and to Export; the pre-invoice is checked before any file', async () => {
      const line = await invoke('create_invoice', { input: { patient_id: ana, items: [{ description: 'Kit', quantity: 1, unit_price: 0.001 }] } });
      await go('/patients', t('patients.title'));
      await go(`/billing?invoice=${line.id}`);
      await until(async () => (await driver.execute(TOP_DIALOG_TEXT)).includes(line.invoice_number), { what: 'the invoice' });
      // A price of a tenth of a cent reads as one; its line total is the cent the system rounds it up to.
      const money = (v, d) => driver.execute(`return new Intl.NumberFormat(arguments[0], { style: 'currency', currency: arguments[1], maximumFractionDigits: arguments[3] }).format(arguments[2])`, [lang === 'es' ? 'es-MX' : 'en-US', lang === 'es' ? 'MXN' : 'USD', v, d]);
      await shows(await money(0.001, 4), 'the price with its decimals');
      await shows(await money(0.01, 2), 'the line total');
      await shot('price-decimals');

      // Print, by the keyboard: the invoice is marked sent, the preview opens; Escape closes it.
      assert.ok(await until(() => driver.execute(FOCUS_TOP, [t('billing.print')]), { what: 'Print focused' }));
      key('Return');
      await headingShown(driver, t('invoice.title'));
      // The PDF is named in the interface language.
      await click(driver, t('invoice.exportPdf'));
      const issue = (await invoke('get_invoice', { id: line.id })).invoice.issue_date.slice(0, 10);
      const file = path.join(prints, `${t('invoice.fileNameWord')}_${line.invoice_number}_Ana_Ruiz_${issue}.pdf`);
      await until(() => existsSync(file), { what: `the PDF ${path.basename(file)} (${readdirSync(prints).join(', ')})`, attempts: 300 });
      assertOnePagePdfSmall(file, execFileSync('pdfinfo', [file], { encoding: 'utf8' }));
      mkdirSync(artifactsDir, { recursive: true });
      copyFileSync(file, path.join(artifactsDir, `desk-${lang}-printed-invoice.pdf`));
      await sleep(500);
      key('Escape');
      await until(async () => !(await texts()).includes(t('invoice.exportPdf')), { what: 'the preview closed' });
      await until(async () => (await driver.execute(FOCUSED)) === t('billing.print'), { what: 'the focus back on Print' }).catch(async (e) => {
        throw new Error(`${e.message}: the focus is on "${await driver.execute(FOCUSED)}"`);
      });

      // The pre-invoice of a practice without a place of issue or a regime: said before the save dialog.
      assert.ok(await driver.execute(FOCUS_TOP, [t('billing.exportPrefactura')]));
      key('Return');
      await until(async () => (await driver.execute(TOP_DIALOG_TEXT)).includes(t('billing.prefacturaCheckTitle')), { what: 'the CFDI check' });
      const check = await driver.execute(TOP_DIALOG_TEXT);
      assert.ok(check.includes(fillIn('billing.prefacturaMissing', { field: t('billing.prefacturaField.emisor.lugar_expedicion') })), check);
      assert.ok(check.includes(fillIn('billing.prefacturaMissing', { field: t('billing.prefacturaField.emisor.regimen_fiscal') })), check);
      let saveWindows = '';
      try {
        saveWindows = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Save$'], { encoding: 'utf8' });
      } catch {
        saveWindows = '';
      }
      assert.equal(saveWindows.trim(), '', 'no save dialog before the member answers');
      await shot('cfdi-check');
      key('Escape');
      await until(async () => !(await driver.execute(TOP_DIALOG_TEXT)).includes(t('billing.prefacturaCheckTitle')), { what: 'the check closed' });
      await until(async () => (await driver.execute(FOCUSED)) === t('billing.exportPrefactura'), { what: 'the focus back on Export' }).catch(async (e) => {
        throw new Error(`${e.message}: the focus is on "${await driver.execute(FOCUSED)}"`);
      });
      assert.deepEqual(readdirSync(prints).filter((f) => f.endsWith('.json')), [], 'no pre-invoice written');
      await click(driver, t('common.close'), '[role="dialog"]');
      await dialogGone();
    });

    it('patient-form: its two postal codes are told apart', async () => {
      await go('/patients', t('patients.title'));
      await click(driver, t('patients.addPatient'));
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the patient form' });
      await driver.execute(`const d = document.querySelector('[role="dialog"] details'); if (d) d.open = true; return true;`);
      const labels = await driver.execute(`return [...document.querySelectorAll('[role="dialog"] label')].map((l) => l.textContent.replace(/\\s*\\*$/, '').trim())`);
      const repeated = labels.filter((l, i) => labels.indexOf(l) !== i);
      assert.deepEqual(repeated, [], `no label twice: ${labels.join(' | ')}`);
      assert.ok(labels.includes(t('patients.fiscalPostalCode')) && labels.includes(t('patients.postalCode')));
      await shot('patient-postal-codes');
      await click(driver, t('common.cancel'), '[role="dialog"]');
      await dialogGone();
    });

    it('top-patients: ranked by what they paid, not by their visits', async () => {
      // Ana: three visits, 10 paid; Benito: one visit (above), 500 paid.
      for (const d of [-3, -2, -1]) {
        const a = await invoke('create_appointment', { input: { patient_id: ana, date: day(d), start_time: '10:00', end_time: '10:30', appointment_type: 'consultation' } });
        await invoke('complete_appointment', { id: a.id });
      }
      const small = await invoke('create_invoice', { input: { patient_id: ana, items: [{ description: 'Revisión', quantity: 1, unit_price: 10 }] } });
      await invoke('finalize_invoice', { id: small.id });
      await invoke('add_payment', { input: { invoice_id: small.id, amount: 10, payment_method: 'cash', idempotency_key: `desk-${lang}-1` } });
      const big = await invoke('create_invoice', { input: { patient_id: ben, items: [{ description: 'Ortodoncia', quantity: 1, unit_price: 500 }] } });
      await invoke('finalize_invoice', { id: big.id });
      await invoke('add_payment', { input: { invoice_id: big.id, amount: 500, payment_method: 'cash', idempotency_key: `desk-${lang}-2` } });
      await go('/reports', t('reports.title'));
      await click(driver, t('reports.patients'));
      await shows(t('reports.topPatientsByRevenue'), 'the top patients');
      const rows = await until(async () => {
        const r = await driver.execute(`const h = [...document.querySelectorAll('h2')].find((x) => x.textContent.startsWith(arguments[0])); const table = h && h.closest('section').querySelector('table'); return table ? [...table.querySelectorAll('tbody tr')].map((tr) => tr.cells[1].textContent) : null`, [t('reports.topPatientsByRevenue')]);
        return r && r.length >= 2 ? r : false;
      }, { what: 'the ranked rows' });
      assert.deepEqual(rows.slice(0, 2), ['Benito Soto', 'Ana Ruiz']);
      await shot('top-patients');
    });

    it('records: a visit without a note is a visit, counted in words', async () => {
      await go(`/records?patient=${ana}`, t('records.title'));
      // Three completed visits and tomorrow's.
      await shows(`${fillIn('records.visitCount', { n: '4' })} · ${fillIn('records.chipNotes', { n: '0' })}`, 'four visits and no notes, in words');
      assert.ok(!(await texts()).includes(t('records.empty')), 'no "no visits" beside the visits');
      await shows(t('records.nothingRecorded'), 'a completed visit with nothing recorded');
      await shot('records-visits');
    });

    it('schedule-header: List and Calendar leave the row of buttons where it was', async () => {
      await go('/appointments', t('appointments.title'));
      const at = () => driver.execute(`const b = [...document.querySelectorAll('.appointments-nav button')].find((x) => x.textContent.trim() === arguments[0]); const h = document.querySelector('.page-header'); return b ? [Math.round(b.getBoundingClientRect().left), Math.round(b.getBoundingClientRect().top), Math.round(h.getBoundingClientRect().height)] : null`, [t('calendar.today')]);
      const list = await until(at, { what: 'the Today button' });
      await click(driver, t('appointments.calendar'));
      await until(async () => (await driver.execute(`return document.querySelector('.segmented:not(.placeholder) [aria-pressed="true"]')?.textContent ?? ''`)) !== '', { what: 'the calendar' });
      const calendar = await at();
      assert.deepEqual(calendar, list, 'the same place in both');
      await shot('schedule-calendar');
      await click(driver, t('appointments.list'));
    });

    it('unfinished-backup: closing the window while a backup runs is said at the next start', async () => {
      const before = new Set((await invoke('list_backups', {})).map((b) => b.filename));
      await go('/settings?tab=backup', t('backup.auto.title'));
      await click(driver, t('backup.createBackup'));
      await until(() => driver.execute(`return !!document.querySelector('.backup-progress')`), { what: 'the backup at work' }).catch(() => undefined);
      const running = await driver.execute(`return localStorage.getItem('kalvoro_backup_running')`);
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      // What decides is whether the backup was made: the window may take the backup's answer while
      // it closes (then nothing is left to say), but a backup not made is always said.
      const made = (await invoke('list_backups', {})).some((b) => !before.has(b.filename));
      const said = await shows(t('startupWarning.interruptedBackupTitle'), 'the unfinished backup said').then(() => true, (e) => (made ? false : Promise.reject(e)));
      if (said) {
        await shot('unfinished-backup');
        await click(driver, t('common.dismiss'));
      } else {
        console.log(`unfinished-backup (${lang}): the backup was made before the window closed (marker read before closing: ${running !== null})`);
      }
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    it('log-times: the application log writes its times in the language, to the second, and its levels in words', async () => {
      // An entry as the page's logger stores it; the window reads the store when it starts. Dated
      // tomorrow evening, it is the newest, so on the list's first page.
      const when = day(1);
      const [yy, mm, dd] = when.split('-').map(Number);
      const at = new Date(yy, mm - 1, dd, 18, 4, 9, 250);
      const stored = (await invoke('load_app_logs', {})) ?? [];
      await invoke('save_app_logs', { entries: [...stored, { timestamp: at.toISOString(), level: 'warn', message: 'desk log probe' }] });
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await go('/settings?tab=logs', t('settings.title'));
      const row = await until(
        () => driver.execute(`const e = [...document.querySelectorAll('.log-entry')].find((x) => x.textContent.includes('desk log probe')); return e ? [e.querySelector('time').textContent, e.querySelector('.log-level').textContent] : null`),
        { what: 'the probe entry in the log list' },
      ).catch(async (e) => {
        const kept = ((await invoke('load_app_logs', {})) ?? []).filter((x) => x.message === 'desk log probe');
        throw new Error(`${e.message}; in the store: ${JSON.stringify(kept)}`);
      });
      assert.deepEqual(row, [`${dmy(when)} 6:04:09 ${t('time.pm')}`, t('settings.logsLevelWarn')]);
      await shot('log-times');
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    it('restored-at-top: a practice restored opens at the top, its banner whole in sight', async () => {
      const made = (await invoke('create_backup', {})).filename;
      await go('/settings?tab=backup', t('backup.auto.title'));
      await until(
        () => driver.execute(`const r = [...document.querySelectorAll('.backup-row')].find((x) => x.textContent.includes(arguments[0])); const b = r && [...r.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[1]); if (!b) return false; b.click(); return true;`, [made, t('backup.restore')]),
        { what: 'the restore button' },
      );
      await click(driver, t('backup.confirmRestore'), '[role="alertdialog"]');
      await shows(fillIn('backup.restorePrepared', { file: made }), 'the restore prepared');
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await shows(t('startupWarning.restoredTitle'), 'the restore confirmed');
      await go('/patients', t('patients.title'));
      await go('/', t('nav.dashboard'));
      const view = await driver.execute(`
        const banner = document.querySelector('.startup-notice');
        const title = banner && banner.querySelector('strong');
        const dismiss = banner && [...banner.querySelectorAll('button')].pop();
        const inside = (el) => { const r = el.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; };
        return { scrolled: scrollY, title: title && inside(title), dismiss: dismiss && inside(dismiss), taller: document.documentElement.scrollHeight > innerHeight + 1 };`);
      assert.equal(view.scrolled, 0);
      assert.ok(view.title && view.dismiss, JSON.stringify(view));
      await shot('restored-top');
    });
  });
}

journey('en');
journey('es');
