// Purchase orders in the real window, in English and in Spanish: an order for two items is created
// on the inventory page and received, the stock and the item's lot rise and the order reads
// received; a second order for the rest is received later and a third is cancelled. A delivery of
// the first order recorded on another computer, with a different quantity, then shows as the notice
// of a delivery recorded twice. Every screen is saved and checked for accessibility; in Spanish no
// English text is left on them.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  changeDatabase,
  click,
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

// Sets the n-th field (0-based) that a label names inside the dialog, the way typing would.
const FILL_NTH = `
  const [label, n, value] = arguments;
  const root = document.querySelector('[role="dialog"]') || document;
  const named = [...root.querySelectorAll('label')].filter((l) => l.textContent.replace(/\\s*\\*$/, '').trim() === label);
  const l = named[n];
  const el = l && (l.querySelector('input,textarea,select') || (l.htmlFor && document.getElementById(l.htmlFor)));
  if (!el) return false;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  return el.value === value;
`;
// Clicks the button with this accessible name (its aria-label) in the topmost dialog.
const CLICK_NAMED = `
  const d = [...document.querySelectorAll('[role="dialog"],[role="alertdialog"]')].pop();
  const b = d && [...d.querySelectorAll('button')].find((x) => (x.getAttribute('aria-label') || x.textContent.trim()) === arguments[0] && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;
const ORDERS = `return [...document.querySelectorAll('.po-row')].map((r) => ({ status: r.dataset.status, text: r.textContent.replace(/\\s+/g, ' ') }))`;
const ROWS = `return [...document.querySelectorAll(arguments[0] + ' tbody tr')].map((r) => r.textContent)`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const vendor = 'Dental Supply Co';

  describe(`purchase orders and receiving (${lang})`, () => {
    const practice = journeyPractice({ name: 'purchasing', lang });
    const { tmp } = practice;
    let driver;
    let lidocaine;
    let gloves;
    let lot;
    let first;

    const save = async (name) => {
      await screenshot(driver, `purchasing-${lang}-${name}.png`);
      if (lang === 'es') {
        // Category names are the practice's data, stored as they were written.
        const categories = new Set((await invoke('get_inventory_categories', {})).map((c) => c.name));
        assert.deepEqual((await englishLeft(driver)).filter((x) => !categories.has(x)), [], `English text on the ${name} screen`);
      }
    };
    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(r.ok !== undefined, JSON.stringify(r));
      return r.ok;
    };
    const texts = async () => (await driver.execute(VISIBLE_TEXTS)).map((x) => x.replace(/\s+/g, ' '));
    const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
    const orders = () => driver.execute(ORDERS);
    const fillNth = (label, n, value) => until(() => driver.execute(FILL_NTH, [label, n, value]), { what: `"${value}" in "${label}" #${n + 1}` });
    const clickNamed = (name) => until(() => driver.execute(CLICK_NAMED, [name]), { what: `the button "${name}"` });
    const stock = async (id) => (await invoke('get_inventory_item', { id })).quantity_in_stock;
    const openOrders = async () => {
      await driver.execute(GO, ['/inventory']);
      await headingShown(driver, t('inventory.title'));
      await click(driver, t('inventory.purchaseOrders'), '.page-header');
      await headingShown(driver, t('inventory.newPurchaseOrder'));
    };
    // A new order from the form: the vendor and, per line, the item and the quantity.
    const createOrder = async (lines) => {
      await fill(driver, t('inventory.vendor'), vendor, '[role="dialog"]');
      for (const [k, [item, quantity]] of lines.entries()) {
        await click(driver, `+ ${t('inventory.addLine')}`, '[role="dialog"]');
        await fillNth(t('inventory.item'), k, item.id);
        await fillNth(t('inventory.poQuantity'), k, String(quantity));
      }
      const before = (await orders()).length;
      await click(driver, t('inventory.poCreate'), '[role="dialog"]');
      await until(async () => (await orders()).length === before + 1, { what: 'the new order in the list' });
    };
    const receiveNewest = async () => {
      await clickNamed(`${t('inventory.receive')}: ${vendor}`);
      await until(() => driver.execute('return !!document.querySelector(\'[role="alertdialog"]\')'), { what: 'the receipt confirmation' });
    };

    before(async () => {
      driver = await practice.start({ email: `orders.${lang}@clinic.test` });
      lidocaine = await invoke('create_inventory_item', { input: { name: 'Lidocaine 2%', unit: 'box', quantity_in_stock: 0, cost_per_unit: 12.5 } });
      gloves = await invoke('create_inventory_item', { input: { name: 'Nitrile gloves', unit: 'box', quantity_in_stock: 3, cost_per_unit: 8 } });
      const next = new Date();
      next.setFullYear(next.getFullYear() + 1);
      lot = await invoke('create_inventory_lot', { input: { item_id: lidocaine.id, lot_number: 'LD-2611', expiry_date: next.toISOString().slice(0, 10), quantity: 2 } });
    });

    after(() => practice.close());

    it('creates an order for two items from the inventory page', async () => {
      await openOrders();
      await shows(t('inventory.noPurchaseOrders'), 'the empty order list');
      await save('orders-empty');
      await createOrder([
        [lidocaine, 10],
        [gloves, 5],
      ]);
      const [row] = await orders();
      assert.equal(row.status, 'ordered');
      assert.ok(row.text.includes(vendor) && row.text.includes(t('inventory.poLineCount').replace('{count}', '2')) && row.text.includes(t('inventory.poStatus.ordered')), row.text);
      await save('order-created');
    });

    it('receives the order: stock and the lot rise and the order reads received', async () => {
      const before = { lidocaine: await stock(lidocaine.id), gloves: await stock(gloves.id) };
      await receiveNewest();
      await shows(t('inventory.receivePoConfirm'), 'the receipt confirmation text');
      await save('receive-confirm');
      await click(driver, t('inventory.receive'), '[role="alertdialog"]');
      await until(async () => (await orders())[0]?.status === 'received', { what: 'the order received' });
      await shows(t('inventory.poReceived'), 'the receipt toast');
      const [row] = await orders();
      assert.ok(row.text.includes(t('inventory.poStatus.received')), row.text);
      assert.ok(!(await driver.execute(CLICK_NAMED.replace('b.click();', ''), [`${t('inventory.receive')}: ${vendor}`])), 'no receiving twice');
      assert.equal(await stock(lidocaine.id), before.lidocaine + 10);
      assert.equal(await stock(gloves.id), before.gloves + 5);
      const lots = await invoke('get_item_lots', { itemId: lidocaine.id });
      assert.deepEqual(lots.map((l) => [l.id, l.quantity]), [[lot.id, 12]]);
      first = (await invoke('get_purchase_orders', { page: { offset: 0, limit: 15 } })).purchase_orders[0];
      assert.equal(first.has_delivery, true);
      await save('order-received');

      // A received order opens locked: vendor, dates and notes only.
      await clickNamed(`${t('common.edit')}: ${vendor}`);
      await shows(t('inventory.poReceivedLinesLocked'), 'the locked order');
      await save('order-locked');
      await click(driver, t('common.cancel'), '[role="dialog"]');
      await headingShown(driver, t('inventory.newPurchaseOrder'));
    });

    it('receives a second order for the rest later and cancels a third', async () => {
      await createOrder([[gloves, 20]]);
      const before = await stock(gloves.id);
      await receiveNewest();
      await click(driver, t('inventory.receive'), '[role="alertdialog"]');
      await until(async () => (await orders()).filter((o) => o.status === 'received').length === 2, { what: 'both orders received' });
      assert.equal(await stock(gloves.id), before + 20);

      await createOrder([[gloves, 7]]);
      await until(async () => (await orders())[0]?.status === 'ordered', { what: 'the third order' });
      const third = (await invoke('get_purchase_orders', { page: { offset: 0, limit: 15 } })).purchase_orders[0];
      const buttons = await driver.execute(`return [...document.querySelectorAll('.po-row')][0].querySelectorAll('button').length`);
      assert.ok(buttons >= 3, 'edit, receive and delete on an open order');
      await driver.execute(`[...document.querySelectorAll('.po-row')][0].querySelector('button').click(); return true`);
      await headingShown(driver, t('inventory.editPurchaseOrder'));
      await until(() => driver.execute(FILL_NTH, [t('inventory.status'), 0, 'cancelled']), { what: 'the cancelled status' });
      await save('order-cancel');
      await click(driver, t('common.save'), '[role="dialog"]');
      await until(async () => (await orders())[0]?.status === 'cancelled', { what: 'the third order cancelled' });
      assert.equal((await invoke('get_purchase_orders', { page: { offset: 0, limit: 15 } })).purchase_orders[0].id, third.id);
      assert.equal(await stock(gloves.id), before + 20, 'a cancelled order adds nothing');
      // A cancelled order cannot be received and opens with its copy into a new order.
      await driver.execute(`[...document.querySelectorAll('.po-row')][0].querySelector('button').click(); return true`);
      await shows(t('inventory.poCancelledCannotReopen'), 'the cancelled note');
      await save('order-cancelled');
      await click(driver, t('common.cancel'), '[role="dialog"]');
    });

    it('shows the delivery that another computer recorded with a different quantity', async () => {
      await driver.stop();
      driver = null;
      const dataDir = path.join(tmp, 'data', 'com.talmerin.kalvoro');
      const file = readdirSync(dataDir)
        .filter((f) => f.endsWith('.db'))
        .map((f) => path.join(dataDir, f))
        .find((f) => {
          try {
            return queryDatabase(practice.env, f, 'SELECT COUNT(*) FROM purchase_orders WHERE id = ?', first.id)[0][0] === 1;
          } catch {
            return false;
          }
        });
      assert.ok(file, 'the database holding the orders');
      const [[receipt, recorded]] = queryDatabase(
        practice.env,
        file,
        "SELECT receipt_id, created_at FROM inventory_transactions WHERE reference_id = ? AND item_id = ?",
        first.id,
        gloves.id,
      );
      assert.match(receipt, /^rc-/);
      // The other computer's receipt was recorded a little later: its id sorts after this one's.
      const later = new Date(Date.parse(recorded.replace(/(\.\d{3})\d+/, '$1')) + 60_000).toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');
      changeDatabase(
        practice.env,
        file,
        `INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, notes, created_at, receipt_id)
         VALUES (?, ?, 'add', 4, 'purchase_order', ?, 'Received PO (${vendor})', ?, ?)`,
        randomUUID(),
        gloves.id,
        first.id,
        later,
        `rc-${later}-${randomUUID()}`,
      );

      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openOrders();
      await shows(t('inventory.poSetAside.receivedTwiceTitle'), 'the notice of the delivery recorded twice');
      const row = (await orders()).find((o) => o.text.includes(t('inventory.poSetAside.receivedTwiceTitle')));
      assert.ok(row.text.includes(t('inventory.poSetAside.receivedTwiceBody')), row.text);
      assert.ok(row.text.includes('Nitrile gloves: 5 '), row.text);
      assert.ok(row.text.includes(' 4 '), row.text);
      assert.ok(row.text.includes(t('inventory.poSetAside.receivedTwiceAction')), row.text);
      assert.ok(!row.text.includes('Lidocaine 2%:'), 'the item whose receipts agree has no line');
      await save('receipt-conflict');
    });
  });
}

journey('en');
journey('es');
