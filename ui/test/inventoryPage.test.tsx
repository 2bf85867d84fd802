import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import InventoryPage from '../src/pages/inventory/InventoryPage';
import { quantityText, stampText, statusKey } from '../src/pages/inventory/inventoryText';
import type { InventoryItemView } from '../src/api/inventory';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, failWith, type FakeHost } from './fakeHost';

function item(fields: Partial<InventoryItemView> & Pick<InventoryItemView, 'id' | 'name'>): InventoryItemView {
  return {
    category_id: null,
    category_name: null,
    category_color: null,
    description: null,
    sku: null,
    unit: 'box',
    quantity_in_stock: 10,
    reserved_quantity: 0,
    min_stock_alert: null,
    cost_per_unit: 0,
    supplier: null,
    image_url: null,
    is_active: 1,
    stock_status: 'OK',
    created_at: '2025-01-01T00:00:00+00:00',
    updated_at: '2025-01-01T00:00:00+00:00',
    ...fields,
  };
}

const gauze = item({ id: 'i-gauze', name: 'Gauze', quantity_in_stock: 2.5, stock_status: 'CRITICAL', category_name: 'Disposables', category_color: '#6366f1' });
const gloves = item({ id: 'i-gloves', name: 'Gloves', quantity_in_stock: 40, stock_status: 'GOOD' });

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

function renderPage(handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({ get_my_permissions: () => null, get_inventory_categories: () => [], get_inventory_locations: () => [], ...handlers });
  render(
    <MemoryRouter initialEntries={['/inventory']}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <InventoryPage />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('inventory texts', () => {
  it('writes quantities exactly, labels statuses and reads stored stamps', () => {
    expect(quantityText(0.3, 'en')).toBe('0.3');
    expect(quantityText(0.000001, 'en')).toBe('0.000001');
    expect(statusKey('OUT')).toBe('inventory.statusOut');
    expect(statusKey('weird')).toBe('inventory.statusOk');
    expect(stampText('not a time', 'en')).toBe('not a time');
    expect(stampText('2026-01-05T11:00:00.123456789Z', 'en')).toMatch(/2026/);
  });
});

describe('InventoryPage', () => {
  it('lists a page of items with their stock status and asks for the next page', async () => {
    const h = renderPage({
      get_inventory_items: (args) => {
        const offset = (args.page as { offset: number }).offset;
        return { items: offset === 0 ? [gauze] : [gloves], total: 30 };
      },
    });
    const row = (await screen.findByText('Gauze')).closest('tr') as HTMLElement;
    expect(within(row).getByText('Critical')).toBeTruthy();
    expect(within(row).getByText('2.5 boxes')).toBeTruthy();
    expect(within(row).getByText('Disposables')).toBeTruthy();
    expect(screen.getByText('30 items')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(await screen.findByText('Gloves')).toBeTruthy();
    expect(h.calls.filter((c) => c.cmd === 'get_inventory_items').map((c) => c.args.page)).toEqual([
      { offset: 0, limit: 25 },
      { offset: 25, limit: 25 },
    ]);
  });

  it('records a stock movement and shows the refusal the system gives', async () => {
    let refuse = true;
    const h = renderPage({
      get_inventory_items: () => ({ items: [gauze], total: 1 }),
      adjust_stock: (args) => {
        if (refuse) return failWith('Cannot remove 3 box of Gauze. Total: 2.5, Reserved for upcoming appointments: 0, Available to remove: 2.5')(args, {});
        return { ...gauze, quantity_in_stock: 5.5 };
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Adjust Stock: Gauze' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('Movement type'), { target: { value: 'remove' } });
    fireEvent.change(within(dialog).getByLabelText(/Quantity/), { target: { value: '3' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText(/Available to remove: 2.5/)).toBeTruthy();
    expect(h.calls.find((c) => c.cmd === 'adjust_stock')?.args).toEqual({ input: { item_id: 'i-gauze', transaction_type: 'remove', quantity: 3, notes: null } });

    refuse = false;
    fireEvent.change(within(dialog).getByLabelText('Movement type'), { target: { value: 'add' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(await screen.findByText('The new stock of Gauze is 5.5.')).toBeTruthy();
  });

  it('shows an item history, its spread over locations and its lots, and voids a manual movement', async () => {
    const h = renderPage({
      get_inventory_items: () => ({ items: [gauze], total: 1 }),
      get_item_transactions: () => ({
        transactions: [
          { id: 'm1', item_id: 'i-gauze', transaction_type: 'remove', quantity: 2, notes: 'spill', created_at: '2026-01-05T11:00:00.000000001Z', lot_number: 'L-7', reference_type: null },
          { id: 'm2', item_id: 'i-gauze', transaction_type: 'use', quantity: 1, notes: null, created_at: '2026-01-04T11:00:00Z', lot_number: null, reference_type: 'appointment' },
        ],
        total: 2,
      }),
      get_item_stock_by_location: () => ({
        item_id: 'i-gauze',
        total: 2.5,
        assigned: 2,
        unassigned: 0.5,
        over_assigned: false,
        by_location: [{ id: 's1', location_id: 'loc', location_name: 'Room 1', location_color: null, quantity: 2, reorder_point: null }],
      }),
      get_item_lots: () => [
        { id: 'lot1', item_id: 'i-gauze', location_id: null, lot_number: 'L-7', expiry_date: '2026-03-01', quantity: 2, note: null, created_at: 'x', updated_at: 'x' },
      ],
      void_inventory_movement: () => ({ item: { ...gauze }, requires_recount: false }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Details: Gauze' }));
    const dialog = await screen.findByRole('dialog');
    expect(await within(dialog).findByText('spill')).toBeTruthy();
    expect(within(dialog).getByText('Room 1: 2')).toBeTruthy();
    expect(within(dialog).getAllByText('L-7').length).toBe(2);
    // Only the manual movement can be voided here.
    const voids = within(dialog).getAllByRole('button', { name: 'Void movement' });
    expect(voids).toHaveLength(1);
    fireEvent.click(voids[0]!);
    const confirmDialog = await screen.findByRole('alertdialog');
    fireEvent.click(within(confirmDialog).getByRole('button', { name: 'Void movement' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'void_inventory_movement')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'void_inventory_movement')?.args).toEqual({ movementId: 'm1' });
  });

  it('lists expiring lots and finds the patients who received a lot', async () => {
    const h = renderPage({
      get_inventory_items: () => ({ items: [gauze], total: 1 }),
      get_expiring_lots: () => ({
        lots: [{ id: 'lot1', item_id: 'i-gauze', item_name: 'Gauze', lot_number: 'OLD-1', expiry_date: '2000-01-01', quantity: 2, location_name: null }],
        total: 1,
      }),
      get_lot_exposures: () => ({
        exposures: [
          {
            transaction_id: 't1',
            lot_id: 'lot1',
            lot_number: 'ABC-1',
            expiry_date: null,
            item_id: 'i-gauze',
            item_name: 'Gauze',
            quantity: 2,
            used_at: '2026-01-05T11:00:00Z',
            appointment_id: 'a1',
            appointment_date: '2026-01-05',
            patient_id: 'p1',
            patient_first_name: 'Ana',
            patient_last_name: 'Ruiz',
          },
        ],
        has_more: false,
      }),
    });
    fireEvent.click(await screen.findByRole('tab', { name: 'Expiry and recall' }));
    expect(await screen.findByText('OLD-1')).toBeTruthy();
    expect(screen.getByText('Expired')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Lot #'), { target: { value: '  abc-1 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    expect(await screen.findByText('Ana Ruiz')).toBeTruthy();
    expect(h.calls.find((c) => c.cmd === 'get_lot_exposures')?.args).toEqual({ lotNumber: 'abc-1', page: { offset: 0, limit: 25 } });
  });
});
