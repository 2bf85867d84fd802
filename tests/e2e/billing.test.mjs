// Invoices and payments in the real window, in English and in Spanish: an invoice with two lines, a
// discount and tax is created for a patient from the billing page, a line is added, it is sent, a
// partial and then the final payment are recorded, and the ledger shows it paid. Another invoice is
// cancelled. The paid invoice is printed, through the window's own print path, to a PDF whose text is
// read back. After a restart everything is still there, and after exit every payment left one
// change-log row and one audit row. Every screen is saved and checked for accessibility; in Spanish
// no English text is left on them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { artifactsDir, until } from './webdriver.mjs';
import {
  assertOnePagePdfSmall,
  catalogue,
  click,
  CLICK_TOP,
  englishLeft,
  fill,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  queryDatabase,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

// Sets the n-th field (0-based) that a label names inside the scope, the way typing would.
const FILL_NTH = `
  const [label, n, value, scope] = arguments;
  const root = document.querySelector(scope) || document;
  const named = [...root.querySelectorAll('label')].filter((l) => l.textContent.replace(/\\s*\\*$/, '').trim() === label);
  const l = named[n];
  const el = l && (l.querySelector('input,textarea,select') || (l.htmlFor && document.getElementById(l.htmlFor)));
  if (!el) return false;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  return el.value === value;
`;

// Opens the patient picker named by its label and picks the patient shown with that name.
const PICK_PATIENT = `
  const [label, name] = arguments;
  const dialog = document.querySelector('[role="dialog"]') || document;
  const option = [...dialog.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes(name));
  if (option) { option.click(); return true; }
  const button = [...dialog.querySelectorAll('button[aria-haspopup="listbox"]')].find((b) => (b.getAttribute('aria-label') || '').startsWith(label));
  if (button && button.getAttribute('aria-expanded') !== 'true') button.click();
  return false;
`;

const ROWS = `return [...document.querySelectorAll(arguments[0] + ' tbody tr')].map((r) => r.textContent)`;
const DIALOG_TEXT = `const d = document.querySelectorAll('[role="dialog"]'); return d.length ? d[d.length - 1].textContent : ''`;

const locales = { en: 'en-US', es: 'es-MX' };
// Amounts as the page writes them: formatted by the window's own engine, white space made plain.
const MONEY = `
  const [locale, currency, amounts] = arguments;
  return amounts.map((v) => new Intl.NumberFormat(locale, { style: 'currency', currency }).format(v).replace(/\\s+/g, ' '));
`;
const AMOUNTS = [300, 500, 906.36, 1101, 1221, 195.36, 1267.16, 1406.36];
const plain = (text) => text.replace(/\s+/g, ' ');
// The added line carries the letters and signs of both languages, which the printed sheet must keep.
const XRAY = { en: 'X-ray, Dr. Ibáñez (¿again?) €12 film', es: 'Radiografía, Dra. Ibáñez (¿otra vez?) película 12 €' };

function journey(lang) {
  const t = (key) => catalogue(lang)[key];

  describe(`invoices and payments (${lang})`, () => {
    const practice = journeyPractice({ name: 'billing', lang, env: (dir) => ({ KALVORO_TEST_PRINT_DIR: path.join(dir, 'prints') }) });
    const { tmp } = practice;
    const prints = path.join(tmp, 'prints');
    let driver;
    let patientId;
    let paidId;
    let paidNumber;
    let cancelledNumber;
    let currency;
    const formatted = new Map();
    const money = (v) => {
      assert.ok(formatted.has(v), `no formatted form of ${v}`);
      return formatted.get(v);
    };

    const texts = async () => (await driver.execute(VISIBLE_TEXTS)).map(plain);
    const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
    const save = async (name) => {
      await screenshot(driver, `billing-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const go = (address) => driver.execute(GO, [address]);
    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(r.ok !== undefined, JSON.stringify(r));
      return r.ok;
    };
    const dialogs = () => driver.execute('return document.querySelectorAll(\'[role="dialog"],[role="alertdialog"]\').length');
    const dialogText = async () => plain(await driver.execute(DIALOG_TEXT));
    const ledgerRow = async (number) => (await driver.execute(ROWS, ['main'])).map(plain).find((r) => r.includes(number));
    // The billing page opens "?invoice=<id>" when it is entered, so it is entered afresh.
    const openInvoice = async (id, number) => {
      await go('/patients');
      await headingShown(driver, t('patients.title'));
      await go(`/billing?invoice=${id}`);
      await until(async () => (await dialogText()).includes(number), { what: `the invoice ${number}` });
    };
    const clickTop = (text) => until(() => driver.execute(CLICK_TOP, [text]), { what: `the button "${text}" in the topmost dialog` });
    const fillNth = (label, n, value) => until(() => driver.execute(FILL_NTH, [label, n, value, '[role="dialog"]']), { what: `"${value}" in "${label}" #${n + 1}` });

    before(async () => {
      mkdirSync(prints);
      driver = await practice.start();
      const branding = await invoke('get_branding', {});
      currency = branding?.default_currency?.trim().toUpperCase() || 'USD';
      const shown = await driver.execute(MONEY, [locales[lang], currency, AMOUNTS]);
      AMOUNTS.forEach((v, i) => formatted.set(v, shown[i]));
      patientId = (await invoke('create_patient', { input: { first_name: 'Lucía', last_name: 'Paredes', gender: 'female', date_of_birth: '1990-04-02', id_type: 'CURP', id_number: 'PAPL900402MDFRRC09' } })).id;
    });

    after(() => practice.close());

    it('creates an invoice with two lines, a discount and tax from the billing page', async () => {
      await go('/billing');
      await headingShown(driver, t('billing.title'));
      await shows(t('billing.noInvoicesTitle'), 'the empty ledger');
      await save('ledger-empty');

      await click(driver, t('billing.newInvoice'), '.page-header');
      await headingShown(driver, t('billing.createInvoice'));
      await until(() => driver.execute(PICK_PATIENT, [t('billing.patientRequiredLabel').replace(/\s*\*$/, ''), 'Lucía Paredes']), { what: 'the patient in the picker' });
      await fillNth(t('billing.description'), 0, 'Dental cleaning');
      await fillNth(t('billing.qty'), 0, '1');
      await fillNth(t('billing.price'), 0, '800');
      await click(driver, `+ ${t('billing.addItem')}`, '[role="dialog"]');
      await fillNth(t('billing.description'), 1, 'Fluoride varnish');
      await fillNth(t('billing.qty'), 1, '2');
      await fillNth(t('billing.price'), 1, '150.50');
      await fill(driver, t('billing.taxRate'), '16', '[role="dialog"]');
      await fill(driver, t('billing.discount'), '10', '[role="dialog"]');
      // The preview: 800 + 2 × 150.50 = 1,101.00; 16 % tax on the subtotal before the discount.
      await shows(money(1101), 'the subtotal in the preview');
      await shows(money(1267.16), 'the total in the preview');
      await save('invoice-form');
      await clickTop(t('billing.createInvoice'));

      // The new invoice opens in its dialog.
      await until(async () => (await dialogText()).includes('Lucía Paredes') && (await dialogText()).includes(t('billing.draft')), { what: 'the new invoice' });
      const [created] = (await invoke('get_invoices', { page: { offset: 0, limit: 10 } })).invoices ?? [];
      paidId = created?.invoice?.id ?? created?.id;
      assert.ok(paidId, JSON.stringify(created));
      const detail = await invoke('get_invoice', { id: paidId });
      paidNumber = detail.invoice.invoice_number;
      assert.deepEqual(
        [detail.invoice.subtotal, detail.invoice.discount_amount, detail.invoice.tax_rate, detail.invoice.tax_amount, detail.invoice.total, detail.items.length],
        [1101, 10, 16, 176.16, 1267.16, 2],
      );
      // No currency of its own is the practice's.
      assert.ok(detail.invoice.currency === null || detail.invoice.currency === currency, detail.invoice.currency);
      await save('invoice-draft');
    });

    it('adds a line to the draft, sends it and takes a partial and then the final payment', async () => {
      await fill(driver, t('billing.description'), XRAY[lang], '[role="dialog"] .invoice-correction');
      await fill(driver, t('billing.qty'), '1', '[role="dialog"] .invoice-correction');
      await fill(driver, t('billing.price'), '120', '[role="dialog"] .invoice-correction');
      await click(driver, t('billing.addItem'), '[role="dialog"] .invoice-correction');
      // 1,221.00 subtotal; 195.36 tax; total 1,221 − 10 + 195.36.
      await shows(money(1406.36), 'the new total with the added line');
      await click(driver, t('billing.sendInvoice'), '[role="dialog"]');
      await until(async () => (await dialogText()).includes(t('billing.sent')), { what: 'the invoice sent' });

      await click(driver, t('billing.recordPayment'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 2, { what: 'the payment dialog' });
      await fill(driver, t('billing.amount'), '500');
      await save('payment-partial');
      await clickTop(t('billing.pay'));
      await until(async () => (await dialogs()) === 1 && (await dialogText()).includes(t('billing.partial')), { what: 'the invoice partly paid' });
      assert.ok((await dialogText()).includes(money(906.36)), 'the balance after the partial payment');

      // The payment form proposes the whole balance.
      await click(driver, t('billing.recordPayment'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 2, { what: 'the payment dialog' });
      await clickTop(t('billing.pay'));
      await until(async () => (await dialogs()) === 1 && (await dialogText()).includes(t('billing.statusPaid')), { what: 'the invoice paid' });
      const detail = await invoke('get_invoice', { id: paidId });
      assert.deepEqual(detail.payments.map((p) => p.amount).sort((a, b) => a - b), [500, 906.36]);
      assert.equal(detail.balance_due, 0);
      await save('invoice-paid');
    });

    it('prints the paid invoice to a PDF that holds its number, patient, amounts and currency', async () => {
      await click(driver, t('billing.print'), '[role="dialog"]');
      await headingShown(driver, t('invoice.title'));
      await save('print-preview');
      await click(driver, t('invoice.exportPdf'));
      const issue = (await invoke('get_invoice', { id: paidId })).invoice.issue_date.slice(0, 10);
      const file = path.join(prints, `${t('invoice.fileNameWord')}_${paidNumber}_Lucía_Paredes_${issue}.pdf`);
      await until(() => existsSync(file), { what: `the printed PDF (${readdirSync(prints).join(', ')})`, attempts: 300 });
      // The printed page kept beside the screenshots, to look at.
      mkdirSync(artifactsDir, { recursive: true });
      copyFileSync(file, path.join(artifactsDir, `billing-${lang}-printed-invoice.pdf`));
      execFileSync('pdftoppm', ['-png', '-r', '72', '-singlefile', file, path.join(artifactsDir, `billing-${lang}-printed-invoice`)]);
      const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
      assert.match(info, /Pages:\s+1\n/, info);
      assert.match(info, /Page size:\s+595(\.\d+)? x 84[12](\.\d+)? pts \(A4\)/, info);
      assertOnePagePdfSmall(file, info);
      const text = plain(execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' }));
      for (const expected of [
        `#${paidNumber}`,
        'Lucía Paredes',
        'CURP: PAPL900402MDFRRC09',
        'Clínica Norte',
        'Dental cleaning',
        'Fluoride varnish',
        XRAY[lang],
        money(1221),
        money(195.36),
        money(1406.36),
        money(500),
        money(906.36),
        t('billing.statusPaid').toUpperCase(),
      ]) {
        assert.ok(text.includes(expected), `"${expected}" in the printed invoice:\n${text}`);
      }
      // Only the sheet is printed: nothing of the preview's bar or the page behind it.
      assert.ok(!text.includes(t('invoice.exportPdf')) && !text.includes(t('billing.newInvoice')), text);
      // Paid in full: no balance band.
      assert.ok(!text.includes(t('invoice.balanceDue')), text);
      await click(driver, `← ${t('invoice.back')}`);
    });

    it('cancels another invoice', async () => {
      await click(driver, t('common.close'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 0, { what: 'the invoice dialog to close' });
      const other = await invoke('create_invoice', { input: { patient_id: patientId, items: [{ description: lang === 'es' ? 'Consulta de revisión' : 'Check-up visit', quantity: 1, unit_price: 300 }] } });
      cancelledNumber = other.invoice_number;
      await openInvoice(other.id, cancelledNumber);
      await click(driver, t('billing.cancelInvoice'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 2, { what: 'the confirmation' });
      await save('cancel-confirm');
      await clickTop(t('billing.cancelInvoice'));
      await until(async () => (await dialogs()) === 1 && (await dialogText()).includes(t('billing.cancelled')), { what: 'the invoice cancelled' });
      await click(driver, t('common.close'), '[role="dialog"]');
      await until(async () => (await dialogs()) === 0, { what: 'the invoice dialog to close' });
    });

    it('shows the ledger with both invoices and finds them again after a restart', async () => {
      const ledgerShows = async () => {
        await until(async () => !!(await ledgerRow(paidNumber)) && !!(await ledgerRow(cancelledNumber)), { what: 'both invoices in the ledger' });
        const paid = await ledgerRow(paidNumber);
        assert.ok(paid.includes('Lucía Paredes') && paid.includes(money(1406.36)) && paid.includes(t('billing.statusPaid')), paid);
        const cancelled = await ledgerRow(cancelledNumber);
        assert.ok(cancelled.includes(t('billing.cancelled')) && cancelled.includes(money(300)), cancelled);
      };
      await ledgerShows();
      await save('ledger');

      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await go('/billing');
      await headingShown(driver, t('billing.title'));
      await ledgerShows();
      await openInvoice(paidId, paidNumber);
      const shown = await dialogText();
      for (const expected of [XRAY[lang], money(500), money(906.36), t('billing.paymentHistory')]) assert.ok(shown.includes(expected), `"${expected}" in ${shown}`);
      await save('invoice-after-restart');
    });

    it('left one change-log row and one audit row for every payment', async () => {
      await driver.stop();
      driver = null;
      const dataDir = path.join(tmp, 'data', 'com.talmerin.kalvoro');
      const file = readdirSync(dataDir)
        .filter((f) => f.endsWith('.db'))
        .map((f) => path.join(dataDir, f))
        .find((f) => {
          try {
            return queryDatabase(practice.env, f, 'SELECT COUNT(*) FROM invoices WHERE id = ?', paidId)[0][0] === 1;
          } catch {
            return false;
          }
        });
      assert.ok(file, 'the database holding the invoices');
      const payments = queryDatabase(
        practice.env,
        file,
        `SELECT printf('%.2f', p.amount),
                (SELECT COUNT(*) FROM sync_changelog c WHERE c.entity_id = p.id),
                (SELECT COUNT(*) FROM audit_log a WHERE a.entity_id = p.id)
           FROM payments p WHERE p.invoice_id = ? ORDER BY p.amount`,
        paidId,
      );
      assert.deepEqual(payments, [['500.00', 1, 1], ['906.36', 1, 1]]);
      assert.deepEqual(queryDatabase(practice.env, file, 'SELECT status, printf(\'%.2f\', total) FROM invoices WHERE id = ?', paidId), [['paid', '1406.36']]);
    });
  });
}

journey('en');
journey('es');
