import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { orderLines, orderTotal, type PurchaseOrder } from '../src/api/purchasing';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import InventoryPage from '../src/pages/inventory/InventoryPage';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost } from './fakeHost';

function order(fields: Partial<PurchaseOrder> & Pick<PurchaseOrder, 'id'>): PurchaseOrder {
  return {
    vendor: 'Acme',
    status: 'ordered',
    order_date: '2026-12-01',
    expected_date: null,
    received_date: null,
    notes: null,
    lines: '[{"item_id":"i-gauze","name":"Gauze","quantity":10.0,"unit_cost":1.5}]',
    created_at: '2026-12-01T10:00:00+00:00',
    updated_at: '2026-12-01T10:00:00+00:00',
    has_delivery: false,
    ...fields,
  };
}

const gauze = {
  id: 'i-gauze',
  name: 'Gauze',
  category_id: null,
  category_name: null,
  category_color: null,
  description: null,
  sku: null,
  unit: 'box',
  quantity_in_stock: 5,
  reserved_quantity: 0,
  min_stock_alert: null,
  cost_per_unit: 2,
  supplier: null,
  image_url: null,
  is_active: 1,
  stock_status: 'OK',
  created_at: 'x',
  updated_at: 'x',
};

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

function renderWith(handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({
    get_my_permissions: () => null,
    get_inventory_categories: () => [],
    get_inventory_locations: () => [],
    get_inventory_items: () => ({ items: [gauze], total: 1 }),
    ...handlers,
  });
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

describe('order lines', () => {
  it('reads the stored lines and totals them; unreadable text is no lines', () => {
    const o = order({ id: 'p1', lines: '[{"item_id":"a","name":null,"quantity":2.0,"unit_cost":1.25},{"item_id":"b","name":null,"quantity":3.0,"unit_cost":null}]' });
    expect(orderTotal(orderLines(o))).toBe(2.5);
    expect(orderLines(order({ id: 'p2', lines: 'not json' }))).toEqual([]);
  });
});

describe('Purchase orders dialog', () => {
  it('creates an order as "ordered" with today\'s date and the item name on each line', async () => {
    const h = renderWith({
      get_purchase_orders: () => ({ purchase_orders: [], total: 0 }),
      get_po_receipt_conflicts: () => [],
      create_purchase_order: (args) => order({ id: 'new', ...(args.input as object) , lines: '[]' }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Purchase orders' }));
    await screen.findByText('No purchase orders yet');
    fireEvent.change(screen.getByLabelText('Vendor'), { target: { value: ' Acme ' } });
    fireEvent.click(screen.getByRole('button', { name: '+ Add item' }));
    fireEvent.change(screen.getByLabelText('Quantity'), { target: { value: '4' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'create_purchase_order')).toBe(true));
    const input = h.calls.find((c) => c.cmd === 'create_purchase_order')?.args.input as Record<string, unknown>;
    expect(input.vendor).toBe('Acme');
    expect(input.status).toBe('ordered');
    expect(input.order_date).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    expect(input.lines).toEqual([{ item_id: 'i-gauze', name: 'Gauze', quantity: 4, unit_cost: 2 }]);
  });

  it('receives an order after confirming and shows the notices of disagreeing receipts', async () => {
    const h = renderWith({
      get_purchase_orders: () => ({ purchase_orders: [order({ id: 'p1' }), order({ id: 'p2', vendor: 'Beta', status: 'cancelled', has_delivery: true })], total: 2 }),
      get_po_receipt_conflicts: () => [
        {
          purchase_order_id: 'p2',
          differences: [
            { item_id: 'i-gauze', item_name: 'Gauze', counted_quantity: 10, set_aside_quantity: 12, counted_at: '2026-12-01T10:00:00.000000001Z', set_aside_at: '' },
          ],
          cancelled_holding_stock: true,
        },
      ],
      receive_purchase_order: () => ({ purchase_order: order({ id: 'p1', status: 'received', has_delivery: true }), skipped_lines: [] }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Purchase orders' }));
    const dialog = await screen.findByRole('dialog');
    // Times in the language's date-time form; a receipt id without a time shows what was stored.
    const at = new Date('2026-12-01T10:00:00.000Z');
    const two = (n: number) => String(n).padStart(2, '0');
    const countedAt = `${two(at.getMonth() + 1)}/${two(at.getDate())}/2026 ${at.getHours() % 12 || 12}:00 ${at.getHours() < 12 ? 'AM' : 'PM'}`;
    await within(dialog).findByText(`Gauze: 10 counts toward stock (recorded ${countedAt}); 12 was set aside (recorded )`);
    expect(within(dialog).getByText("This order's delivery was recorded on two computers")).toBeTruthy();
    expect(within(dialog).getByText('Check what is on the shelf and adjust the stock if it does not match what arrived.')).toBeTruthy();
    expect(within(dialog).getByText('Cancelled with a delivery already recorded')).toBeTruthy();
    // The list row: vendor, "n items", the total in the practice currency.
    expect(within(dialog).getAllByText('1 item · $15.00')).toHaveLength(2);
    // A cancelled order with a delivery offers neither receiving nor deleting.
    expect(within(dialog).queryByRole('button', { name: 'Receive: Beta' })).toBeNull();
    expect(within(dialog).queryByRole('button', { name: 'Delete: Beta' })).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Receive: Acme' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Receive' }));
    await waitFor(() => expect(h.calls.find((c) => c.cmd === 'receive_purchase_order')?.args).toEqual({ id: 'p1' }));
  });

  it('refuses lines without a quantity naming their items, and sends nothing', async () => {
    const h = renderWith({
      get_purchase_orders: () => ({ purchase_orders: [], total: 0 }),
      get_po_receipt_conflicts: () => [],
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Purchase orders' }));
    await screen.findByText('No purchase orders yet');
    fireEvent.click(screen.getByRole('button', { name: '+ Add item' }));
    fireEvent.change(screen.getByLabelText('Quantity'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await screen.findByText('These items have no quantity: Gauze. Enter a quantity or remove them.');
    // A quantity below zero is named as such, not as a missing one.
    for (const typed of ['-2', '\u22122']) {
      fireEvent.change(screen.getByLabelText('Quantity'), { target: { value: typed } });
      fireEvent.click(screen.getByRole('button', { name: 'Create' }));
      expect(await screen.findByText('Minimum value is 0')).toBeTruthy();
    }
    // A quantity or cost that cannot be read is refused on its field, never sent as 0.
    fireEvent.change(screen.getByLabelText('Quantity'), { target: { value: '4' } });
    fireEvent.change(screen.getByLabelText('Unit cost'), { target: { value: '2,5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect((await screen.findByText('Use a point for decimals: 2.5')).closest('.field')?.querySelector('input')).toBe(screen.getByLabelText('Unit cost'));
    expect(h.calls.some((c) => c.cmd === 'create_purchase_order')).toBe(false);
  });

  it('edits an order sending only the fields that changed, and always its lines', async () => {
    const h = renderWith({
      get_purchase_orders: () => ({ purchase_orders: [order({ id: 'p1', notes: 'call first' })], total: 1 }),
      get_po_receipt_conflicts: () => [],
      update_purchase_order: () => order({ id: 'p1' }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Purchase orders' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Edit: Acme' }));
    await screen.findByText('Edit purchase order');
    fireEvent.change(screen.getByLabelText('Notes'), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText('Expected date'), { target: { value: '2026-12-20' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'update_purchase_order')).toBe(true));
    const call = h.calls.find((c) => c.cmd === 'update_purchase_order')!;
    expect(call.args).toEqual({
      id: 'p1',
      input: { expected_date: '2026-12-20', notes: null, lines: [{ item_id: 'i-gauze', name: 'Gauze', quantity: 10, unit_cost: 1.5 }] },
    });
  });

  it('opens a received order locked and a cancelled one with its copy into a new order', async () => {
    renderWith({
      get_purchase_orders: () => ({
        purchase_orders: [order({ id: 'p1', vendor: 'Acme', status: 'received', has_delivery: true }), order({ id: 'p2', vendor: 'Beta', status: 'cancelled' })],
        total: 2,
      }),
      get_po_receipt_conflicts: () => [],
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Purchase orders' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Edit: Acme' }));
    await screen.findByText('This order was already received, so its items and quantities can no longer be changed. Vendor, dates and notes are still correctable.');
    expect(screen.getByText('Gauze · 10 · $1.50')).toBeTruthy();
    expect(screen.queryByLabelText('Status')).toBeNull();
    // Escape leaves the edit; the dialog stays open.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    await screen.findByText('New purchase order');
    fireEvent.click(screen.getByRole('button', { name: 'Edit: Beta' }));
    await screen.findByText('This order was cancelled and cannot be reopened. To order the same items again, copy it into a new order.');
    expect(screen.queryByLabelText('Status')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Copy into a new order' }));
    await screen.findByText('New purchase order');
    expect((screen.getByLabelText('Vendor') as HTMLInputElement).value).toBe('Beta');
    expect(screen.getByRole('button', { name: 'Create' })).toBeTruthy();
  });
});
