// A day's use in the real window, in English and Spanish, over what a member met wrong: the invoice
// filled from pending services, the patients report's figures, toasts while a dialog is open, the
// reminder of a moved visit, texts left in English and times written three ways, the layout at
// 1280×800, messages in the member's words, the audit trail's names, the keyboard, and the first-run
// sample data. Each item saves its screens as review-<lang>-<item>.png, checked by axe-core with
// colour contrast.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, englishLeft, fill, GO, headingShown, journeyPractice, screenshot, VISIBLE_TEXTS } from './app.mjs';
import { day } from './visits.mjs';

const DIALOG = '[role="dialog"]';
const DIALOG_OPEN = `return !!document.querySelector('[role="dialog"]')`;
const TEXT_OF = `const el = document.querySelector(arguments[0]); return el ? el.textContent : null`;

// Opens the patient picker of the open dialog and picks the patient shown with that name.
const PICK_PATIENT = `
  const [name] = arguments;
  const dialog = document.querySelector('[role="dialog"]');
  const option = [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes(name));
  if (option) { option.click(); return true; }
  const opener = dialog && dialog.querySelector('button[aria-haspopup="listbox"]');
  if (opener && opener.getAttribute('aria-expanded') !== 'true') opener.click();
  return false;
`;

// The invoice form's lines: description and price as typed in the form.
const INVOICE_LINES = `
  return [...document.querySelectorAll('[role="dialog"] .invoice-line')].map((l) => ({
    description: l.querySelector('.line-description input').value,
    price: l.querySelector('.line-price input').value,
  }));
`;

// What the member sees at the middle of each toast and of each button of the open dialog: a toast
// must be the top element at its own middle, and a button at its own (never a toast over it).
const LAYERS = `
  const top = (el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  };
  const toasts = [...document.querySelectorAll('.toast-region .toast')];
  const buttons = [...document.querySelectorAll('[role="dialog"] button')].filter((b) => b.getBoundingClientRect().width > 0);
  return {
    toasts: toasts.length,
    toastsOnTop: toasts.every(top),
    covered: buttons.filter((b) => !top(b)).map((b) => b.textContent.trim()),
    buttons: buttons.length,
  };
`;

// Clicks the button `text` in the appointments table row that mentions `row`.
const CLICK_IN_ROW = `
  const [row, text] = arguments;
  const tr = [...document.querySelectorAll('.appointments-table tbody tr, .data-table-grid tbody tr')].find((r) => r.textContent.includes(row));
  const b = tr && [...tr.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// Whether the row's buttons lie whole inside the visible part of their scrolling table.
const ROW_ACTIONS_IN_SIGHT = `
  const [row] = arguments;
  const tr = [...document.querySelectorAll('.data-table-grid tbody tr')].find((r) => r.textContent.includes(row));
  if (!tr) return null;
  const box = tr.closest('.table-scroll').getBoundingClientRect();
  return [...tr.querySelectorAll('button')].map((b) => {
    const r = b.getBoundingClientRect();
    return { text: b.textContent.trim(), inSight: r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.width > 0 };
  });
`;

const OPEN_BELL = `
  const b = document.querySelector('.bell-button');
  if (!b) return false;
  if (b.getAttribute('aria-expanded') !== 'true') b.click();
  return !!document.querySelector('.notification-panel');
`;
const BELL_TEXT = `const p = document.querySelector('.notification-panel'); return p ? p.textContent : null`;

function windowId() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Kalvoro'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  assert.ok(ids.length > 0, 'the program window on the X display');
  return ids[ids.length - 1];
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const fillIn = (key, values) => Object.entries(values).reduce((s, [k, v]) => s.replace(`{${k}}`, v), t(key));
  const dmy = (iso) => {
    const [y, m, d] = iso.split('-');
    return lang === 'es' ? `${d}/${m}/${y}` : `${m}/${d}/${y}`;
  };
  const clock = (hhmm) => {
    const [h, m] = hhmm.split(':').map(Number);
    return `${h % 12 === 0 ? 12 : h % 12}:${String(m).padStart(2, '0')} ${t(h >= 12 ? 'time.pm' : 'time.am')}`;
  };
  const patient = lang === 'es' ? { first: 'Lucía', last: 'Paredes' } : { first: 'Lucy', last: 'Parker' };
  const fullName = `${patient.first} ${patient.last}`;

  describe(`the interface review (${lang})`, () => {
    const practice = journeyPractice({ name: 'review', lang });
    let driver;
    let patientId;
    let moved;
    const invoke = (cmd, args) => practice.invoke(cmd, args);
    const shot = async (item) => {
      await screenshot(driver, `review-${lang}-${item}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${item} screen`);
    };
    const go = async (address, heading) => {
      await driver.execute(GO, [address]);
      if (heading) await headingShown(driver, heading);
    };
    const texts = () => driver.execute(VISIBLE_TEXTS);
    const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
    const dialogGone = () => until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialog to close' });
    const closeDialog = async () => {
      await click(driver, t('common.cancel'), DIALOG);
      await dialogGone();
    };

    before(async () => {
      driver = await practice.start({ practiceName: lang === 'es' ? 'Clínica Norte' : 'North Clinic' });
      patientId = (await invoke('create_patient', { input: { first_name: patient.first, last_name: patient.last } })).id;
    });
    after(() => practice.close());

    it('records-all-patients: the empty records page speaks of every patient', async () => {
      await go('/records', t('records.title'));
      await shows(t('records.noRecordsDescAll'), 'the empty state for all patients');
      assert.ok(!(await texts()).includes(t('records.noRecordsDesc')));
      await shot('records-all-patients');
    });

    it('invoice-from-pending-services: a visit without a fee bills its materials alone, named in words', async () => {
      const item = await invoke('create_inventory_item', {
        input: { name: lang === 'es' ? 'Gasas' : 'Gauze', unit: 'pack', quantity_in_stock: 40, cost_per_unit: 2.5, category_id: 'cat-consumables', min_stock_alert: 45 },
      });
      const visit = await invoke('create_appointment', {
        input: { patient_id: patientId, date: day(0), start_time: '08:00', end_time: '08:30', appointment_type: 'consultation' },
      });
      await invoke('complete_visit', { input: { appointment_id: visit.id, materials: [{ item_id: item.id, quantity_used: 2 }] } });

      await go('/billing', t('billing.title'));
      await click(driver, t('billing.newInvoice'), '.page-header');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the invoice form' });
      await until(() => driver.execute(PICK_PATIENT, [fullName]), { what: `the patient ${fullName}` });
      await click(driver, t('billing.fillPending'), DIALOG);
      const lines = await until(async () => {
        const l = await driver.execute(INVOICE_LINES);
        return l.length > 0 && l[0].description !== '' ? l : null;
      }, { what: 'the pending lines' });
      const label = `${t('appointments.consultation')} (${dmy(day(0))})`;
      assert.deepEqual(lines.map((l) => l.description), [fillIn('billing.materialsForLabel', { label })]);
      assert.ok(!lines.some((l) => /^0([.,]0+)?$/.test(l.price)), `no line at 0: ${JSON.stringify(lines)}`);
      await shot('invoice-from-pending-services');

      // What prints follows the form.
      await click(driver, t('billing.createInvoice'), `${DIALOG} .dialog-actions`);
      // The new invoice opens; its lines are what prints.
      await shows(fillIn('billing.materialsForLabel', { label }), 'the line on the new invoice');
      await click(driver, t('common.close'), DIALOG);
      await dialogGone();
      const [invoice] = (await invoke('get_invoices_by_patient', { patientId })).map((d) => d.invoice ?? d);
      const detail = await invoke('get_invoice', { id: invoice.id });
      assert.deepEqual(detail.items.map((i) => [i.description, i.item_type, i.reference_id]), [[fillIn('billing.materialsForLabel', { label }), 'material', visit.id]]);
      assert.deepEqual(await invoke('get_pending_billing_for_patient', { patientId }), [], 'the visit is billed now');
    });

    it('report-patients-basis: each figure of the top patients says what it counts', async () => {
      await go('/reports', t('reports.title'));
      await click(driver, t('reports.patients'), '.reports-page .settings-tabs');
      await shows(t('reports.topPatientsBasis'), 'the note on the basis of the figures');
      const head = await driver.execute(`return [...document.querySelectorAll('.reports-page table thead th')].map((h) => h.textContent.trim())`);
      assert.ok(head.includes(t('reports.tableTotalRevenue')) && head.includes(t('reports.tableAvgVisit')), JSON.stringify(head));
      // Spaced columns: the cells have room on both sides.
      const padding = await driver.execute(`const c = document.querySelector('.reports-page table td.num'); return c ? parseFloat(getComputedStyle(c).paddingLeft) : 0`);
      assert.ok(padding >= 4, `column spacing ${padding}px`);
      // The range is written as dates of the language.
      await click(driver, t('reports.overview'), '.reports-page .settings-tabs');
      const first = day(0).slice(0, 8) + '01';
      await shows(dmy(first), `the range from ${dmy(first)}`);
      await shot('report-patients-basis');
    });

    it('toasts-over-dialog: at most three, above the dialog, never over its buttons', async () => {
      await go('/billing', t('billing.title'));
      await click(driver, t('billing.newInvoice'), '.page-header');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the invoice form' });
      // Without a patient each press warns; four presses leave three toasts.
      for (let i = 0; i < 4; i++) await click(driver, t('billing.fillPending'), DIALOG);
      const layers = await until(async () => {
        const l = await driver.execute(LAYERS);
        return l.toasts > 0 ? l : null;
      }, { what: 'the toasts over the dialog' });
      assert.equal(layers.toasts, 3, JSON.stringify(layers));
      assert.ok(layers.toastsOnTop, `a toast is drawn under another layer: ${JSON.stringify(layers)}`);
      assert.deepEqual(layers.covered, [], 'dialog buttons under a toast');
      assert.ok(layers.buttons > 2);
      await shot('toasts-over-dialog');
      await closeDialog();
    });

    it('moved-visit-reminder: moving a visit replaces its reminder with one at the new time', async () => {
      // Due at once: the reminder comes a day ahead.
      const visit = await invoke('create_appointment', {
        input: { patient_id: patientId, date: day(0), start_time: '23:00', end_time: '23:30', appointment_type: 'checkup' },
      });
      moved = visit.id;
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      const bell = async () => {
        await until(() => driver.execute(OPEN_BELL), { what: 'the bell' });
        return until(() => driver.execute(BELL_TEXT), { what: 'the notification panel' });
      };
      const at = (hhmm) => (lang === 'es' ? `${dmy(day(0))} a las ${hhmm}` : `${dmy(day(0))} at ${hhmm}`);
      // The reminder scan runs in the background after the start: wait for its notice.
      await until(async () => {
        await driver.execute('document.body.click(); return true');
        return (await bell()).includes(at('23:00'));
      }, { what: 'the first reminder' });
      await driver.execute('document.body.click(); return true');

      await go('/appointments', t('appointments.title'));
      await until(() => driver.execute(CLICK_IN_ROW, [clock('23:00'), t('common.edit')]), { what: 'the visit at 23:00' });
      await headingShown(driver, t('appointments.editAppointment'));
      await fill(driver, t('appointments.startTime'), '22:00', DIALOG);
      await fill(driver, t('appointments.endTime'), '22:30', DIALOG);
      await click(driver, t('common.save'), `${DIALOG} .dialog-actions`);
      await dialogGone();
      await until(async () => (await invoke('get_appointment', { id: moved })).start_time === '22:00', { what: 'the visit moved' });
      const text = await until(async () => {
        await driver.execute('document.body.click(); return true');
        const shown = await bell();
        return shown.includes(at('22:00')) ? shown : null;
      }, { what: 'the reminder at the new time' });
      assert.ok(!text.includes(at('23:00')), `the old time is gone: ${text}`);
      await shot('moved-visit-reminder');
      await driver.execute('document.body.click(); return true');
    });

    it('notices-follow-language: the reminder reads in the language switched to, with its dates', async () => {
      const other = lang === 'es' ? 'en' : 'es';
      const message = (l) => {
        const [y, m, d] = day(0).split('-');
        return l === 'es' ? `${d}/${m}/${y} a las 22:00` : `${m}/${d}/${y} at 22:00`;
      };
      const chooseLanguage = (l) =>
        until(() => driver.execute(`const b = document.querySelector('[role="group"] button span[lang="' + arguments[0] + '"]'); if (!b) return false; b.closest('button').click(); return true;`, [l]), {
          what: `the ${l} language button`,
        });
      const bellSays = (text) =>
        until(async () => {
          await driver.execute('document.body.click(); return true');
          if (!(await driver.execute(OPEN_BELL))) return false;
          return ((await driver.execute(BELL_TEXT)) ?? '').includes(text);
        }, { what: `the reminder reading "${text}"` });
      await go('/settings?tab=preferences', t('settings.title'));
      await chooseLanguage(other);
      try {
        await bellSays(message(other));
        await screenshot(driver, `review-${lang}-notices-follow-language.png`);
      } finally {
        // The journey's later screens are read in its own language, whatever happened here.
        await driver.execute('document.body.click(); return true');
        await chooseLanguage(lang);
      }
      await bellSays(message(lang));
      await driver.execute('document.body.click(); return true');
    });

    it('spanish-leftovers: categories, units, roles and times in the language, one time format on every page', async () => {
      await go('/inventory', t('inventory.title'));
      await shows(t('inventory.seeded.consumables'), 'the starting category in words');
      await shows(`38 ${t('inventory.unitCount.pack.other')}`, 'the stock with its unit in words');
      await shot('spanish-leftovers-inventory');

      await go('/', t('nav.dashboard'));
      await shows(fillIn('dashboard.left', { n: `38 ${t('inventory.unitCount.pack.other')}` }), 'the low-stock line');
      await shows(clock('22:00'), "today's schedule at the moved time");
      await shot('spanish-leftovers-dashboard');
      await go('/appointments', t('appointments.title'));
      await shows(clock('22:00'), 'the appointments list at the same time');

      await go('/organizations', t('organization.title'));
      await shows(t('staff.roleManager'), 'the built-in roles in words');
      await shows(t('organization.role.readonly'), 'the read-only role in words');
      const shown = await texts();
      assert.ok(!shown.includes('manager') && !shown.includes('readonly'), 'no raw role name');
      await shot('spanish-leftovers-roles');
    });

    it('layout: at 1280×800 the row actions stay in sight and the fields look alike', async () => {
      await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1280, height: 800 });
      try {
        await until(() => driver.execute('return window.innerWidth <= 1280'), { what: 'the window at 1280 wide' });
        await invoke('update_appointment', { id: moved, input: { notes: 'Bring the last X-ray and the referral letter from the other clinic, please' } });
        await go('/appointments', t('appointments.title'));
        const actions = await until(() => driver.execute(ROW_ACTIONS_IN_SIGHT, [clock('22:00')]), { what: 'the visit row' });
        assert.ok(actions.length >= 2 && actions.every((a) => a.inSight), JSON.stringify(actions));
        await shot('layout-appointments');

        await click(driver, t('appointments.newAppointment'), '.page-header');
        await until(() => driver.execute(DIALOG_OPEN), { what: 'the booking form' });
        const looks = await driver.execute(`
          const picker = document.querySelector('[role="dialog"] .patient-select > button');
          const field = document.querySelector('[role="dialog"] input[type="text"]');
          const s = (el) => { const c = getComputedStyle(el); return [c.borderTopStyle, c.borderTopWidth, c.backgroundColor, c.minHeight]; };
          return picker && field ? [s(picker), s(field)] : null;`);
        assert.deepEqual(looks[0], looks[1], 'the patient picker looks like the other fields');
        await closeDialog();

        await go('/settings?tab=backup', t('backup.auto.title'));
        const keep = await until(() => driver.execute(`
          const row = document.querySelector('.field.backup-keep');
          const card = row && row.closest('.card, section, fieldset, .settings-card');
          if (!row || !card) return null;
          const a = [...row.children].map((c) => c.getBoundingClientRect().right), b = card.getBoundingClientRect().right;
          return { fits: a.every((r) => r <= b + 0.5) };`), { what: 'the backup count row' });
        assert.ok(keep.fits, 'the count sentence stays in its card');
        await shot('layout-backup');
      } finally {
        await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1400, height: 900 }).catch(() => undefined);
      }
    });

    it('messages: an impossible birth date and a year before 1900 are refused in the member\'s words', async () => {
      await go('/patients', t('patients.title'));
      const tryBirth = async (typed, message, item) => {
        await click(driver, t('patients.addPatient'));
        await headingShown(driver, t('patients.newPatient'));
        await fill(driver, t('patients.firstName'), 'Eva', DIALOG);
        await fill(driver, t('patients.lastName'), 'Luna', DIALOG);
        await fill(driver, t('patients.dateOfBirth'), typed, DIALOG);
        await click(driver, t('common.create'), DIALOG);
        await shows(message, `the refusal of ${typed}`);
        assert.ok(await driver.execute(DIALOG_OPEN), 'nothing saved');
        await shot(item);
        await closeDialog();
      };
      const impossible = lang === 'es' ? '31/02/1990' : '02/31/1990';
      await tryBirth(impossible, fillIn('validation.dateNoSuchDay', { date: impossible }), 'messages-impossible-date');
      await tryBirth(lang === 'es' ? '12/03/1850' : '03/12/1850', fillIn('patients.birthDateTooEarly', { date: '01/01/1900' }), 'messages-birth-year');
    });

    it('audit-trail: members by name and records by kind', async () => {
      await go('/settings?tab=logs', t('settings.title'));
      await until(() => driver.execute(`return !!document.querySelector('[data-testid="audit-trail"] tbody tr')`), { what: 'the audit rows' });
      // Columns: when, action, kind, record id, who, history.
      const rows = await driver.execute(`return [...document.querySelectorAll('[data-testid="audit-trail"] tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim()))`);
      const kinds = rows.map((r) => r[2]);
      const who = rows.map((r) => r[4]);
      assert.ok(who.includes('Ana Ruiz'), `the member named: ${who.join(' | ')}`);
      assert.ok(!who.some((w) => /^usr_|^[0-9a-f-]{36}$/.test(w)), `no raw account id: ${who.join(' | ')}`);
      assert.ok(kinds.includes(t('audit.entity.patient')), `the record kind in words: ${kinds.join(' | ')}`);
      assert.ok(!kinds.some((k) => /^[a-z]+(_[a-z]+)+$|^[a-z]+s$/.test(k)), `no table name: ${kinds.join(' | ')}`);
      await shot('audit-trail');
    });

    it('keyboard: the time fields show their focus ring and the user menu follows the arrow keys', async () => {
      await go('/appointments', t('appointments.title'));
      await click(driver, t('appointments.newAppointment'), '.page-header');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the booking form' });
      const ring = await driver.execute(`
        const label = [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(arguments[0]));
        const el = label && (label.querySelector('input') || document.getElementById(label.htmlFor));
        el.focus();
        const c = getComputedStyle(el);
        return { style: c.outlineStyle, width: parseFloat(c.outlineWidth) };`, [t('appointments.startTime')]);
      assert.ok(ring.style !== 'none' && ring.width >= 2, JSON.stringify(ring));
      await shot('keyboard-time-focus');
      await closeDialog();

      // Real key presses: the menu opens on the down arrow and walks its items.
      const win = windowId();
      execFileSync('xdotool', ['windowfocus', '--sync', win]);
      await driver.execute(`document.querySelector('.user-button').focus(); return true`);
      const focused = () => driver.execute(`return document.activeElement ? document.activeElement.textContent.trim() : ''`);
      execFileSync('xdotool', ['key', '--delay', '80', 'Down']);
      await until(async () => (await focused()) === t('nav.profile'), { what: 'the first menu item focused' });
      execFileSync('xdotool', ['key', '--delay', '80', 'Down']);
      await until(async () => (await focused()) === t('nav.settings'), { what: 'the second menu item focused' });
      execFileSync('xdotool', ['key', '--delay', '80', 'Up', 'Up']);
      await until(async () => (await focused()) === t('nav.logout'), { what: 'the last item, wrapping' });
      await shot('keyboard-user-menu');
      execFileSync('xdotool', ['key', '--delay', '80', 'Escape']);
      await until(async () => !(await driver.execute(`return !!document.querySelector('[role="menu"]')`)), { what: 'the menu closed' });
      await sleep(100);
    });
  });

  describe(`the first-run sample data (${lang})`, () => {
    const practice = journeyPractice({ name: 'review-sample', lang });
    after(() => practice.close());

    it('sample-data: loads the five patients the set-up promises', async () => {
      const started = Date.now();
      const driver = await practice.start({
        sampleData: true,
        atScreen: async (name) => {
          if (name === 'setup-sample-data') {
            const listed = await practice.driver.execute(TEXT_OF, ['.wizard']);
            assert.ok(listed.includes(t('setup.sampleData.patients')), listed);
          }
        },
      });
      console.log(`sample data (${lang}): set-up to the dashboard in ${Date.now() - started} ms, sign-up included`);
      assert.equal((await practice.invoke('get_all_patients', {})).length, 5);
      await screenshot(driver, `review-${lang}-sample-data.png`);
    });
  });
}

journey('en');
journey('es');
