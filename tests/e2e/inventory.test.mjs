// The inventory in the real window: a category, a storage location and an item are created, the
// item gets two lots, a withdrawal draws on the lot that expires first, and the movement history,
// the stock by location, the expiring lots and the recall list of a lot show what happened. Every
// screen is saved and checked for accessibility.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, click, FILL, fill, headingShown, journeyPractice, screenshot, VISIBLE_TEXTS } from './app.mjs';

const ROWS = `return [...document.querySelectorAll(arguments[0] + ' tbody tr')].map((r) => r.textContent)`;

const pad = (n) => String(n).padStart(2, '0');
// A date `days` from today as YYYY-MM-DD and as typed in English (MM/DD/YYYY).
function dayFromToday(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return { iso: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, typed: `${pad(d.getMonth() + 1)}/${pad(d.getDate())}/${d.getFullYear()}` };
}

describe('inventory: items, lots, movements and the recall list (en)', () => {
  const lang = 'en';
  const t = (key) => catalogue(lang)[key];
  const app = journeyPractice({ name: 'inventory', lang });
  let driver;
  const texts = () => driver.execute(VISIBLE_TEXTS);
  const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
  const dialogGone = () => until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the dialog to close' });
  const invoke = app.invoke;

  before(async () => {
    driver = await app.start({ email: 'stock.en@clinic.test', practiceName: 'Clínica Norte' });
  });

  after(() => app.close());

  it('creates a category, a location and an item with its opening stock', async () => {
    await app.go('/inventory');
    await headingShown(driver, t('inventory.title'));
    await screenshot(driver, 'inventory-empty.png');

    await click(driver, t('inventory.manageCategories'), '.page-header');
    await fill(driver, t('inventory.name'), 'Anesthetics', '[role="dialog"]');
    await click(driver, t('inventory.addCategory'), '[role="dialog"]');
    await shows('Anesthetics', 'the new category in the list');
    await screenshot(driver, 'inventory-categories.png');
    await click(driver, t('common.close'), '[role="dialog"]');
    await dialogGone();

    await click(driver, t('inventory.manageLocations'), '.page-header');
    await fill(driver, t('inventory.locationName'), 'Cabinet A', '[role="dialog"]');
    await click(driver, t('inventory.addLocation'), '[role="dialog"]');
    await shows('Cabinet A', 'the new location in the list');
    await screenshot(driver, 'inventory-locations.png');
    await click(driver, t('common.close'), '[role="dialog"]');
    await dialogGone();

    const [category] = await invoke('get_inventory_categories', {});
    const anesthetics = (await invoke('get_inventory_categories', {})).find((c) => c.name === 'Anesthetics') ?? category;
    await click(driver, t('inventory.addItem'), '.page-header');
    await fill(driver, t('inventory.name'), 'Lidocaine 2%', '[role="dialog"]');
    await until(() => driver.execute(FILL, [t('inventory.category'), anesthetics.id, '[role="dialog"]']), { what: 'the category' });
    await fill(driver, t('inventory.quantityInStock'), '10', '[role="dialog"]');
    await screenshot(driver, 'inventory-item-form.png');
    await click(driver, t('inventory.create'), '[role="dialog"]');
    await dialogGone();
    await until(async () => (await driver.execute(ROWS, ['.inventory-table'])).some((r) => r.includes('Lidocaine 2%') && r.includes('Anesthetics')), {
      what: 'the item in the list',
    });
    await screenshot(driver, 'inventory-list.png');
  });

  it('adds two lots and draws on the one that expires first', async () => {
    const soon = dayFromToday(20);
    const later = dayFromToday(200);
    await click(driver, t('inventory.details'), '.inventory-table');
    await headingShown(driver, t('inventory.lotsAndExpiry'));
    for (const [number, expiry, quantity] of [
      ['LOT-LATE', later.typed, '6'],
      ['LOT-SOON', soon.typed, '4'],
    ]) {
      await fill(driver, t('inventory.lotNumber'), number, '[role="dialog"] .inventory-lot-form');
      await fill(driver, t('inventory.expiryDate'), expiry, '[role="dialog"] .inventory-lot-form');
      await fill(driver, t('common.quantity'), quantity, '[role="dialog"] .inventory-lot-form');
      await click(driver, t('inventory.addLot'), '[role="dialog"]');
      await shows(number, `the lot ${number}`);
    }
    await screenshot(driver, 'inventory-lots.png');
    await click(driver, t('common.close'), '[role="dialog"]');
    await dialogGone();

    await click(driver, t('inventory.adjustStock'), '.inventory-table');
    await until(() => driver.execute(FILL, [t('inventory.transactionType'), 'remove', '[role="dialog"]']), { what: 'the movement type' });
    await fill(driver, t('common.quantity'), '3', '[role="dialog"]');
    await screenshot(driver, 'inventory-adjust.png');
    await click(driver, t('inventory.apply'), '[role="dialog"]');
    await dialogGone();
    await until(async () => (await driver.execute(ROWS, ['.inventory-table'])).some((r) => r.includes('7 unit')), { what: 'the stock after the withdrawal' });
    const lots = await invoke('get_item_lots', { itemId: (await invoke('get_inventory_items', {}))[0].id });
    assert.deepEqual(lots.map((l) => [l.lot_number, l.expiry_date, l.quantity]), [
      ['LOT-SOON', soon.iso, 1],
      ['LOT-LATE', later.iso, 6],
    ]);
  });

  it('shows the movement history and places stock at the location', async () => {
    await click(driver, t('inventory.details'), '.inventory-table');
    await headingShown(driver, t('inventory.stockHistory'));
    await until(async () => (await driver.execute(ROWS, ['.inventory-history'])).length === 2, { what: 'the two movements' });
    const history = await driver.execute(ROWS, ['.inventory-history']);
    assert.ok(history[0].includes(t('inventory.removeStock')) && history[0].includes('LOT-SOON'), JSON.stringify(history));
    assert.ok(history[1].includes(t('inventory.initialStock')), JSON.stringify(history));
    const [cabinet] = await invoke('get_inventory_locations', {});
    await until(() => driver.execute(FILL, [t('inventory.location'), cabinet.id, '[role="dialog"] .inventory-place-form']), { what: 'the location' });
    await fill(driver, t('inventory.quantityHere'), '5', '[role="dialog"] .inventory-place-form');
    await click(driver, t('inventory.placeAt'), '[role="dialog"]');
    await shows('Cabinet A: 5', 'the placement');
    await screenshot(driver, 'inventory-history-and-locations.png');
    await click(driver, t('common.close'), '[role="dialog"]');
    await dialogGone();
  });

  it('lists the lot that expires soon and its recall list', async () => {
    await until(() => driver.execute(`const b = [...document.querySelectorAll('[role="tab"]')].find((x) => x.textContent.trim() === arguments[0]); if (!b) return false; b.click(); return true;`, [t('inventory.tabExpiry')]), { what: 'the expiry tab' });
    await shows('LOT-SOON', 'the expiring lot');
    const expiring = await texts();
    assert.ok(!expiring.some((x) => x.includes('LOT-LATE')), 'the later lot is outside the window');
    await fill(driver, t('inventory.lotNumber'), ' lot-soon ');
    await click(driver, t('inventory.recallSearch'));
    await until(async () => (await driver.execute(ROWS, ['.inventory-recall'])).length === 1, { what: 'the recall list' });
    const [row] = await driver.execute(ROWS, ['.inventory-recall']);
    assert.ok(row.includes('LOT-SOON') && row.includes(t('inventory.recallNoPatient')), row);
    await screenshot(driver, 'inventory-expiry-and-recall.png');
  });
});
