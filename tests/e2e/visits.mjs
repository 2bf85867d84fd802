// Steps the journeys over booked visits share: days counted from today, the actions of a visit's row in
// the appointments table, a weekly series booked through the system and the stock its visits reserve.
import assert from 'node:assert/strict';

import { until } from './webdriver.mjs';

const pad = (n) => String(n).padStart(2, '0');

/** The local day `offset` days from today, as YYYY-MM-DD. */
export function day(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Clicks the button `text` in the appointments table row that mentions `row`.
export const CLICK_IN_ROW = `
  const [row, text] = arguments;
  const tr = [...document.querySelectorAll('.appointments-table tbody tr')].find((r) => r.textContent.includes(row));
  const b = tr && [...tr.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

/** Books three weekly visits from today at 10:00-10:45 with `input` (the patient, and the staff if any) and returns them. */
export async function weeklySeries(invoke, input) {
  const booked = await invoke('create_recurring_appointments', {
    input: { ...input, date: day(0), start_time: '10:00', end_time: '10:45', recurrence_pattern: 'weekly', recurrence_count: 3 },
  });
  assert.equal(booked.appointments.length, 3);
  return booked.appointments;
}

/**
 * Waits until the inventory holds `expected` reserved of the items `itemIds()` names, written as their
 * quantities joined by "/" ("2/15"); a wait that runs out says what is reserved instead.
 */
export function reservedWatch(invoke, itemIds) {
  const reserved = async () => {
    const items = await invoke('get_inventory_items', {});
    return itemIds()
      .map((id) => items.find((i) => i.id === id).reserved_quantity ?? 0)
      .join('/');
  };
  return (expected, what) =>
    until(async () => (await reserved()) === expected, { what: `${what}: reserved ${expected}` }).catch(async (e) => {
      throw new Error(`${e.message} (now ${await reserved()})`);
    });
}
