// A day's use in the real window, in English and Spanish, over what a member met wrong: the invoice
// filled from pending services, the patients report's figures, toasts while a dialog is open, the
// reminder of a moved visit, texts left in English and times written three ways, the layout at
// 1280×800, a loss on the dashboard and its colours, messages in the member's words, the audit
// trail's names, the keyboard, the prescription's file name and letterhead, a restore confirmed after
// the restart, and the first-run sample data. Each item saves its screens as
// review-<lang>-<item>.png, checked by axe-core with colour contrast.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, englishLeft, fill, FILL, GO, headingShown, journeyPractice, screenshot, VISIBLE_TEXTS, windowId } from './app.mjs';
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

// A figure as the member reads it: its text, the most lines any of its texts takes, and whether the
// text stays inside its card.
const FIGURE = `
  const el = document.querySelector(arguments[0]);
  if (!el) return null;
  const card = el.closest('.kpi-card, .insight') || el;
  const box = card.getBoundingClientRect();
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let lines = 0, fits = true;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    lines = Math.max(lines, new Set(rects.map((r) => Math.round(r.top))).size);
    fits = fits && rects.every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5);
  }
  return { text: el.textContent.trim(), lines, fits };
`;

// axe-core's colour-contrast rule alone over what `selector` picks: how many elements it judged
// passing, and those it failed or could not judge (a colour it cannot judge proves nothing).
// Each is brought into view first: what lies outside the window has no colour behind it to judge.
const CONTRAST = `
  const [selector, done] = arguments;
  const nodes = [...document.querySelectorAll(selector)];
  if (nodes.length === 0) return done({ found: 0 });
  const where = (v) => v.nodes.map((n) => n.target.join(' ') + ': ' + ((n.any[0] && n.any[0].message) || n.failureSummary || ''));
  const out = { found: nodes.length, passes: 0, violations: [], incomplete: [] };
  // The notices of the earlier steps are dismissed: they lie over the page on purpose.
  for (const close of document.querySelectorAll('.toast-close')) close.click();
  const over = (node) => {
    const r = node.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit && hit !== node && !node.contains(hit) ? ' (under ' + hit.tagName.toLowerCase() + '.' + [...hit.classList].join('.') + ')' : '';
  };
  (async () => {
    await new Promise((r) => setTimeout(r, 400));
    for (const node of nodes) {
      node.scrollIntoView({ block: 'center' });
      const r = await window.axe.run(node, { runOnly: { type: 'rule', values: ['color-contrast'] }, resultTypes: ['violations', 'incomplete', 'passes'] });
      out.passes += r.passes.reduce((k, v) => k + v.nodes.length, 0);
      out.violations.push(...r.violations.flatMap(where));
      out.incomplete.push(...r.incomplete.flatMap(where).map((x) => x + over(node)));
    }
    window.scrollTo(0, 0);
  })().then(() => done(out), (e) => done({ error: String(e) }));
`;

// The message under the field a label names in the open dialog, or null.
const FIELD_ERROR = `
  const [label] = arguments;
  const root = document.querySelector('[role="dialog"]') || document;
  const named = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim().startsWith(label));
  const el = named && (named.querySelector('input,textarea,select') || (named.htmlFor && document.getElementById(named.htmlFor)));
  const error = el && el.closest('.field') && el.closest('.field').querySelector('.form-error');
  return error ? error.textContent.trim() : null;
`;

// Clicks the button with this accessible name (its aria-label).
const CLICK_NAMED = `
  const b = [...document.querySelectorAll('button[aria-label]')].find((x) => x.getAttribute('aria-label') === arguments[0] && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// Clicks a button of the listed backup whose name is given.
const CLICK_IN_BACKUP = `
  const [name, label] = arguments;
  const row = [...document.querySelectorAll('.backup-row')].find((r) => r.querySelector('.backup-name')?.textContent.trim() === name);
  const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === label && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// Notes, from the press of the set-up's load button, when its progress shows (with its text) and
// when the set-up is gone.
const WATCH_SAMPLE_LOAD = `
  const [load] = arguments;
  const w = (window.__sampleLoad = { clicked: null, progress: null, done: null });
  document.addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('button');
    if (b && b.textContent.trim() === load && w.clicked === null) w.clicked = performance.now();
  }, true);
  new MutationObserver(() => {
    if (w.clicked === null) return;
    const p = document.querySelector('.sample-progress[role="status"]');
    if (p && w.progress === null) w.progress = { at: performance.now() - w.clicked, text: p.textContent.trim() };
    if (w.done === null && !document.querySelector('.wizard')) w.done = performance.now() - w.clicked;
  }).observe(document.body, { childList: true, subtree: true });
  return true;
`;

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
    const practice = journeyPractice({ name: 'review', lang, env: (dir) => ({ KALVORO_TEST_PRINT_DIR: path.join(dir, 'prints') }) });
    const prints = path.join(practice.tmp, 'prints');
    const practiceName = lang === 'es' ? 'Clínica Norte' : 'North Clinic';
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
      mkdirSync(prints, { recursive: true });
      driver = await practice.start({ practiceName });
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

    it('dashboard-negative-profit: a month at a loss shows its net profit with the minus, on one line', async () => {
      // A costly material used on a visit of this month, nothing collected yet: the month is at a loss.
      const implant = await invoke('create_inventory_item', {
        input: { name: lang === 'es' ? 'Implante' : 'Implant', unit: 'piece', quantity_in_stock: 3, cost_per_unit: 1234.5 },
      });
      const visit = await invoke('create_appointment', {
        input: { patient_id: patientId, date: day(0), start_time: '09:00', end_time: '09:30', appointment_type: 'consultation' },
      });
      await invoke('complete_visit', { input: { appointment_id: visit.id, materials: [{ item_id: implant.id, quantity_used: 1 }] } });
      // For the capacity board: a service using stock, and one using none.
      const gloves = await invoke('create_inventory_item', { input: { name: lang === 'es' ? 'Guantes' : 'Gloves', unit: 'piece', quantity_in_stock: 50, cost_per_unit: 0.5 } });
      const cleaning = await invoke('create_service', { input: { name: lang === 'es' ? 'Limpieza' : 'Cleaning', base_price: 40, default_duration: 30 } });
      await invoke('add_service_material', { input: { service_id: cleaning.id, item_id: gloves.id, quantity_needed: 2, notes: null } });
      await invoke('create_service', { input: { name: lang === 'es' ? 'Valoración' : 'Assessment', base_price: 25, default_duration: 20 } });

      await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1280, height: 800 });
      try {
        await until(() => driver.execute('return window.innerWidth <= 1280'), { what: 'the window at 1280 wide' });
        await go('/', t('nav.dashboard'));
        for (const [where, selector] of [
          ['the key figure', '[data-kpi="netProfit"] .kpi-value'],
          ['the financial insight', '[data-board="financialInsights"] .insight-value .tone-red'],
        ]) {
          // Materials of 5.00 and 1,234.50 used, nothing paid.
          const figure = await until(async () => {
            const f = await driver.execute(FIGURE, [selector]);
            return f && f.text.replace(/\D/g, '') === '123950' ? f : null;
          }, { what: `the loss in ${where}` }).catch(async (e) => {
            throw new Error(`${e.message}: ${JSON.stringify(await driver.execute(FIGURE, [selector]))}`);
          });
          assert.match(figure.text, /^[-\u2212]/, `${where} keeps its minus: ${figure.text}`);
          assert.equal(figure.lines, 1, `${where} on one line: ${JSON.stringify(figure)}`);
          assert.ok(figure.fits, `${where} inside its card: ${JSON.stringify(figure)}`);
        }
        await shot('dashboard-negative-profit');
      } finally {
        await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1400, height: 900 }).catch(() => undefined);
      }
    });

    it('dashboard-not-applicable: no "N/A" on the dashboard; a service needing no stock says so in words', async () => {
      await go('/', t('nav.dashboard'));
      const capacity = '[data-board="serviceCapacity"]';
      const board = () => driver.execute(TEXT_OF, [capacity]);
      await until(async () => ((await board()) ?? '').includes(lang === 'es' ? 'Valoración' : 'Assessment'), { what: 'the services on the capacity board' });
      const text = await board();
      assert.ok(text.includes(t('dashboard.capacityNotLimited')), `the service without stock in words: ${text}`);
      assert.ok(text.includes(`25 ${t('dashboard.procedures')}`), `the service using gloves, 50 for 2 each: ${text}`);
      // Visits booked without a service are counted under their type alone.
      const shown = await texts();
      assert.deepEqual(shown.filter((x) => /\bN\/A\b/i.test(x)), [], 'no "N/A" anywhere on the dashboard');
      await shot('dashboard-not-applicable');
    });

    it('contrast-tones: the green tone and the "Completed" card pass the colour-contrast rule on the dashboard', async () => {
      await go('/', t('nav.dashboard'));
      await until(() => driver.execute(`return !!document.querySelector('[data-board="serviceCapacity"] .tone-green')`), { what: 'a green capacity' });
      await shot('contrast-tones');
      for (const [what, selector, least] of [
        // axe-core cannot judge the trends table's cells here (it finds them overlapped, though
        // nothing lies over their middle); the same tone on the same card is judged on these boards.
        ['the green tone', '[data-board="serviceCapacity"] .tone-green, [data-board="financialInsights"] .tone-green', 1],
        ['the Completed card', '[data-kpi="completed"]', 3],
        ['the card of a loss', '[data-kpi="netProfit"]', 3],
      ]) {
        const r = await driver.executeAsync(CONTRAST, [selector]);
        assert.equal(r.error, undefined, r.error);
        assert.ok(r.found > 0, `${what} on the screen`);
        assert.deepEqual(r.violations, [], `${what} fails the colour-contrast rule`);
        assert.deepEqual(r.incomplete, [], `${what} could not be judged`);
        assert.ok(r.passes >= least, `${what}: ${r.passes} texts judged, at least ${least} expected`);
      }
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
      // The time of the stored notice ("23:00") as every list writes it.
      const at = (hhmm) => (lang === 'es' ? `${dmy(day(0))} a las ${clock(hhmm)}` : `${dmy(day(0))} at ${clock(hhmm)}`);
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
        // The time as every list writes it (the stored notice keeps "22:00").
        const [h, min] = [10, '00'];
        const mark = catalogue(l)['time.pm'];
        return l === 'es' ? `${d}/${m}/${y} a las ${h}:${min} ${mark}` : `${m}/${d}/${y} at ${h}:${min} ${mark}`;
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

    it('messages-negative-quantity: an order quantity of −2 is refused on its field as below zero', async () => {
      const minimum = t('validation.minValue').replace('{{n}}', '0');
      const listed = async () => (await invoke('get_purchase_orders', { page: { offset: 0, limit: 50 } })).total;
      const before = await listed();
      await go('/inventory', t('inventory.title'));
      await click(driver, t('inventory.purchaseOrders'), '.page-header');
      await headingShown(driver, t('inventory.newPurchaseOrder'));
      await click(driver, `+ ${t('inventory.addLine')}`, DIALOG);
      const gauze = (await invoke('get_inventory_items', {})).find((i) => i.name === (lang === 'es' ? 'Gasas' : 'Gauze'));
      await until(() => driver.execute(FILL, [t('inventory.item'), gauze.id, DIALOG]), { what: 'the item of the line' });
      // The hyphen a keyboard types and the true minus sign a pasted text brings.
      for (const typed of ['-2', '\u22122']) {
        await fill(driver, t('inventory.poQuantity'), typed, DIALOG);
        await click(driver, t('inventory.poCreate'), DIALOG);
        await until(async () => (await driver.execute(FIELD_ERROR, [t('inventory.poQuantity')])) === minimum, { what: `"${minimum}" under the quantity ${typed}` }).catch(async (e) => {
          throw new Error(`${e.message}; it shows ${JSON.stringify(await driver.execute(FIELD_ERROR, [t('inventory.poQuantity')]))}`);
        });
        const noQuantity = t('inventory.poLineNeedsQuantity').split('{items}')[0];
        assert.ok(!(await texts()).some((x) => x.startsWith(noQuantity)), `${typed} is not called a missing quantity`);
        assert.equal(await listed(), before, 'no order made');
      }
      await shot('messages-negative-quantity');
      await click(driver, t('common.close'), DIALOG);
      await dialogGone();
    });

    it('messages-system-texts: a cost below zero or past what the program takes reads in the member\'s words', async () => {
      const words = lang === 'es'
        ? { tooLarge: 'El costo por unidad es mayor de lo que el programa acepta. Revise lo escrito.' }
        : { tooLarge: 'The cost per unit is larger than the program accepts. Check what was typed.' };
      const name = lang === 'es' ? 'Anestesia' : 'Anaesthetic';
      await go('/inventory', t('inventory.title'));
      await click(driver, t('inventory.addItem'), '.page-header');
      await headingShown(driver, t('inventory.newItem'));
      await fill(driver, t('inventory.name'), name, DIALOG);
      // Below zero the page refuses on the field; past the bound only the system can tell, and its
      // text is put in the member's words.
      for (const [typed, shownAs, item] of [
        ['-50', 'field', 'messages-cost-below-zero'],
        ['20000000000', 'toast', 'messages-system-texts'],
      ]) {
        await fill(driver, t('inventory.costPerUnit'), typed, DIALOG);
        await click(driver, t('inventory.create'), DIALOG);
        if (shownAs === 'field') {
          const minimum = t('validation.minValue').replace('{{n}}', '0');
          await until(async () => (await driver.execute(FIELD_ERROR, [t('inventory.costPerUnit')])) === minimum, { what: `"${minimum}" under the cost ${typed}` });
        } else {
          await shows(words.tooLarge, `the refusal of ${typed}`);
        }
        const shown = await texts();
        assert.deepEqual(shown.filter((x) => /\(got |\(recibid|finite|finito|must be at most|must be zero/.test(x)), [], 'no system text for developers');
        assert.ok(await driver.execute(DIALOG_OPEN), 'the form stays open');
        await shot(item);
      }
      assert.deepEqual((await invoke('get_inventory_items', {})).filter((i) => i.name === name), [], 'nothing saved');
      await closeDialog();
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

    it('prescription-letterhead and prescription-file-name: the practice initial heads the sheet, the file is named in the language', async () => {
      const medication = lang === 'es' ? 'Ibuprofeno 400 mg' : 'Ibuprofen 400 mg';
      const rxName = lang === 'es' ? 'Analgésico' : 'Pain relief';
      const tablets = await invoke('create_inventory_item', { input: { name: medication, unit: 'piece', quantity_in_stock: 100, cost_per_unit: 0.2 } });
      const rx = await invoke('create_prescription_template', { input: { name: rxName, diagnosis: lang === 'es' ? 'Dolor dental' : 'Toothache' } });
      await invoke('add_prescription_template_item', {
        input: { template_id: rx.id, inventory_item_id: tablets.id, medication_name: medication, dosage: '1', frequency: '8 h', duration: '3', quantity_per_dispense: 9 },
      });
      const visit = await invoke('create_appointment', {
        input: { patient_id: patientId, date: day(0), start_time: '10:00', end_time: '10:30', appointment_type: 'consultation' },
      });
      await invoke('attach_prescription_to_appointment', { input: { appointment_id: visit.id, template_id: rx.id } });
      const [issued] = await invoke('list_appointment_prescriptions', { appointmentId: visit.id });

      // From another page: the list is read again on the way in.
      await go('/', t('nav.dashboard'));
      await go('/appointments', t('appointments.title'));
      await until(() => driver.execute(CLICK_IN_ROW, [clock('10:00'), t('common.edit')]), { what: 'the visit at 10:00' }).catch(async (e) => {
        const rows = await driver.execute(`return [...document.querySelectorAll('.data-table-grid tbody tr, .appointments-table tbody tr')].map((r) => r.textContent)`);
        throw new Error(`${e.message}; the rows: ${JSON.stringify(rows)}`);
      });
      await headingShown(driver, t('appointments.editAppointment'));
      await until(() => driver.execute(CLICK_NAMED, [fillIn('visitPlans.printNamed', { name: rxName })]), { what: 'the Print button of the prescription' });
      const PREVIEW = '.rx-print-screen';
      await until(async () => ((await driver.execute(TEXT_OF, [PREVIEW])) ?? '').includes(medication), { what: 'the prescription sheet' });
      // Without a logo the sheet shows the practice's initial, as its invoices do.
      assert.equal(await driver.execute(TEXT_OF, [`${PREVIEW} .rx-mark`]).then((m) => m && m.trim()), practiceName[0]);
      await shot('prescription-letterhead');

      await click(driver, t('prescription.exportPdf'), PREVIEW);
      const title = [t('prescription.fileWord'), ...rxName.split(/\s+/), patient.first, patient.last, issued.issued_at.slice(0, 10)].join('_');
      const file = path.join(prints, `${title}.pdf`);
      await until(() => existsSync(file), { what: `the printed ${title}.pdf (${readdirSync(prints).join(', ')})`, attempts: 300 });
      await shot('prescription-file-name');
      await click(driver, `← ${t('prescription.back')}`, PREVIEW);
      await until(async () => (await driver.execute(TEXT_OF, [PREVIEW])) === null, { what: 'the preview to close' });
      await click(driver, t('common.close'), DIALOG);
      await dialogGone();
    });

    // Last: the restore brings back the data as the backup holds it.
    it('restore-confirmation: a restore applied at the restart is confirmed once that start is done', async () => {
      const made = (await invoke('create_backup', {})).filename;
      await go('/settings?tab=backup', t('backup.auto.title'));
      await until(() => driver.execute(CLICK_IN_BACKUP, [made, t('backup.restore')]), { what: `the restore button of ${made}` });
      await click(driver, t('backup.confirmRestore'), '[role="alertdialog"]');
      await shows(fillIn('backup.restorePrepared', { file: made }), 'the restore prepared');
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await shows(t('startupWarning.restoredTitle'), 'the restore confirmed');
      await shows(fillIn('startupWarning.restoredBody', { file: made }), 'what was restored');
      await shot('restore-confirmation');
    });
  });

  describe(`the first-run sample data (${lang})`, () => {
    const practice = journeyPractice({ name: 'review-sample', lang });
    after(() => practice.close());

    it('sample-data: loads the five patients the set-up promises, saying so while it takes longer than a moment', async () => {
      const started = Date.now();
      const driver = await practice.start({
        sampleData: true,
        atScreen: async (name) => {
          if (name === 'setup-sample-data') {
            const listed = await practice.driver.execute(TEXT_OF, ['.wizard']);
            assert.ok(listed.includes(t('setup.sampleData.patients')), listed);
            await practice.driver.execute(WATCH_SAMPLE_LOAD, [t('setup.sampleData.load')]);
          }
        },
      });
      const load = await driver.execute('return window.__sampleLoad');
      console.log(
        `sample data (${lang}): loaded ${Math.round(load.done)} ms after the press` +
          ` (progress ${load.progress ? `shown at ${Math.round(load.progress.at)} ms` : 'not needed'}); set-up to the dashboard in ${Date.now() - started} ms, sign-up included`,
      );
      assert.ok(load.clicked !== null && load.done !== null, JSON.stringify(load));
      // Progress comes after a moment: a load that took longer must have shown it, in the language.
      if (load.done > 1_200) assert.equal(load.progress?.text, t('setup.sampleData.progress'), JSON.stringify(load));
      if (load.progress) assert.equal(load.progress.text, t('setup.sampleData.progress'));
      assert.equal(await driver.execute(`return document.querySelector('.sample-progress')`), null, 'no progress left once loaded');
      assert.equal((await practice.invoke('get_all_patients', {})).length, 5);
      await screenshot(driver, `review-${lang}-sample-data.png`);
    });
  });
}

journey('en');
journey('es');
