// The treatment plans and prescriptions pages against a stand-in host: capacity badges, what the
// page sends when a material is added to a plan that already plans the item, a new plan whose
// materials partly fail and are retried without a second plan, the refusal of fractional stock
// quantities, the in-use refusal shown as an error, and an archived prescription template.
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import PrescriptionsPage from '../src/pages/templates/PrescriptionsPage';
import TreatmentPlansPage from '../src/pages/templates/TreatmentPlansPage';
import { addPending, capacityTone, parseDay, rejectsFractionalDispense } from '../src/pages/templates/templateView';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { failWith, fakeHost, type FakeHost } from './fakeHost';

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  localStorage.clear();
});

const item = (id: string, name: string, unit: string, stock: number) => ({
  id,
  category_id: null,
  category_name: null,
  category_color: null,
  name,
  description: null,
  sku: null,
  unit,
  quantity_in_stock: stock,
  reserved_quantity: 0,
  min_stock_alert: null,
  cost_per_unit: 1,
  supplier: null,
  image_url: null,
  is_active: 1,
  stock_status: 'GOOD',
  created_at: 'x',
  updated_at: 'x',
});
const ITEMS = [item('i-gel', 'Gel', 'ml', 20), item('i-box', 'Gloves', 'box', 8)];

const material = (over: Record<string, unknown> = {}) => ({
  id: 'm1',
  template_id: 'p1',
  inventory_item_id: 'i-gel',
  item_name: 'Gel',
  item_unit: 'ml',
  planned_quantity: 3,
  available_stock: 20,
  notes: null,
  created_at: 'x',
  ...over,
});
const plan = (over: Record<string, unknown> = {}) => ({
  id: 'p1',
  name: 'Whitening',
  description: 'Two sessions',
  diagnosis: null,
  expected_sessions: 2,
  estimated_duration_days: null,
  color: '#3b82f6',
  is_active: 1,
  notes: null,
  created_by: null,
  created_at: 'x',
  updated_at: 'x',
  milestones: [],
  materials: [material()],
  capacity_applications: 6,
  ...over,
});
const rxTemplate = (over: Record<string, unknown> = {}) => ({
  id: 'r1',
  name: 'Antibiotic',
  description: null,
  diagnosis: null,
  is_active: 1,
  notes: null,
  created_by: null,
  created_at: 'x',
  updated_at: 'x',
  items: [],
  capacity_fills: -1,
  ...over,
});

function renderPage(page: 'plans' | 'rx', handlers: Parameters<typeof fakeHost>[0]) {
  localStorage.setItem('language', 'en');
  host = fakeHost({ get_my_permissions: () => null, get_inventory_items: () => ITEMS, ...handlers });
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>{page === 'plans' ? <TreatmentPlansPage /> : <PrescriptionsPage />}</ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('template helpers', () => {
  it('colours capacity, reads days and refuses fractional stock', () => {
    expect([-1, 0, 1, 2, 3, 40].map(capacityTone)).toEqual(['none', 'red', 'yellow', 'yellow', 'green', 'green']);
    expect(['0', '', ' 4 ', '12'].map((d) => parseDay(d, 'en'))).toEqual([0, null, 4, 12]);
    expect(() => parseDay('abc', 'es')).toThrow('not a number');
    const cases: [string, boolean, number, boolean][] = [
      ['ml', true, 2.5, false],
      ['pack', true, 2.5, true],
      ['pack', false, 2.5, false],
      ['box', true, 2, false],
    ];
    for (const [unit, linked, qty, refused] of cases) expect(rejectsFractionalDispense(unit, linked, qty)).toBe(refused);
    const pending = addPending([{ inventory_item_id: 'a', item_name: 'A', item_unit: 'ml', planned_quantity: 3 }], {
      inventory_item_id: 'a',
      item_name: 'A',
      item_unit: 'ml',
      planned_quantity: 2,
    });
    expect(pending).toEqual([{ inventory_item_id: 'a', item_name: 'A', item_unit: 'ml', planned_quantity: 5 }]);
  });
});

describe('treatment plans page', () => {
  it('shows each capacity as a badge and raises an item already planned instead of adding it again', async () => {
    const h = renderPage('plans', {
      list_treatment_plan_templates: () => [
        plan(),
        plan({ id: 'p2', name: 'Checkup', materials: [], capacity_applications: -1, expected_sessions: 1 }),
        plan({ id: 'p3', name: 'Implant', capacity_applications: 0 }),
        plan({ id: 'p4', name: 'Root canal', capacity_applications: 2 }),
      ],
      update_template_material: () => null,
    });
    await screen.findByText('Whitening');
    const badges = screen.getAllByTestId('capacity-badge');
    expect(badges.map((b) => b.className.split(' ').pop())).toEqual(['capacity-green', 'capacity-none', 'capacity-red', 'capacity-yellow']);
    expect(badges.slice(1).map((b) => [b.textContent, b.getAttribute('title')])).toEqual([
      ['No material requirements', null],
      ['0 available', 'Out of stock'],
      ['2 available', null],
    ]);
    expect(screen.getAllByText('2 sessions')).toHaveLength(3);

    await userEvent.click(screen.getByRole('button', { name: 'Details: Whitening' }));
    const card = screen.getAllByTestId('plan-card')[0]!;
    await userEvent.selectOptions(within(card).getAllByLabelText('Pick an inventory item').at(-1)!, 'i-gel');
    const qty = within(card).getAllByLabelText('Quantity').at(-1)!;
    await userEvent.clear(qty);
    await userEvent.type(qty, '2');
    await userEvent.click(within(card).getAllByRole('button', { name: 'Add' }).at(-1)!);
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'update_template_material')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'update_template_material')!.args).toEqual({ materialId: 'm1', input: { planned_quantity: 5 } });
    expect(h.calls.some((c) => c.cmd === 'add_template_material')).toBe(false);
  });

  it('refuses 1.5 of an item counted in boxes and shows the in-use refusal of a material', async () => {
    const h = renderPage('plans', {
      list_treatment_plan_templates: () => [plan()],
      delete_template_material: failWith(
        'Cannot remove this material: its template is attached to 1 active appointment(s). Detach those treatment plans first so reservations release cleanly.',
      ),
    });
    await userEvent.click(await screen.findByRole('button', { name: 'Details: Whitening' }));
    await userEvent.selectOptions(screen.getAllByLabelText('Pick an inventory item').at(-1)!, 'i-box');
    const qty = screen.getAllByLabelText('Quantity').at(-1)!;
    await userEvent.clear(qty);
    await userEvent.type(qty, '1.5');
    await userEvent.click(screen.getAllByRole('button', { name: 'Add' }).at(-1)!);
    expect(await screen.findByText('Quantity must be a whole number for box.')).toBeTruthy();
    expect(h.calls.some((c) => c.cmd === 'add_template_material')).toBe(false);

    await userEvent.click(screen.getByRole('button', { name: 'Delete: Gel' }));
    await userEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText(/attached to 1 active appointment/)).toBeTruthy();
  });

  it('keeps the materials that failed and retries them on the plan already created', async () => {
    let fails = true;
    const h = renderPage('plans', {
      list_treatment_plan_templates: () => [],
      create_treatment_plan_template: () => ({ ...plan({ id: 'new1', materials: undefined }) }),
      update_treatment_plan_template: () => plan({ id: 'new1' }),
      add_template_material: (args) => {
        const input = (args as { input: { inventory_item_id: string } }).input;
        if (input.inventory_item_id === 'i-box' && fails) throw 'FOREIGN KEY constraint failed';
        return material();
      },
    });
    await userEvent.click((await screen.findAllByRole('button', { name: 'New template' }))[0]!);
    const dialog = await screen.findByRole('dialog');
    await userEvent.type(within(dialog).getByLabelText(/^Name/), '  Braces  ');
    for (const id of ['i-gel', 'i-box']) {
      await userEvent.selectOptions(within(dialog).getByLabelText('Pick an inventory item'), id);
      await userEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
    }
    expect(within(dialog).getAllByTestId('pending-material')).toHaveLength(2);
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(within(dialog).getAllByTestId('pending-material')).toHaveLength(1));
    expect(await screen.findByText('1 of 2 planned materials could not be saved: Gloves. It is still listed below, so press Save to try again.')).toBeTruthy();
    expect(h.calls.find((c) => c.cmd === 'create_treatment_plan_template')!.args).toEqual({
      input: { name: 'Braces', description: null, diagnosis: null, notes: null, expected_sessions: 1, estimated_duration_days: null, color: '#3b82f6' },
    });
    fails = false;
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(h.calls.filter((c) => c.cmd === 'create_treatment_plan_template')).toHaveLength(1);
    expect(h.calls.filter((c) => c.cmd === 'update_treatment_plan_template')).toHaveLength(1);
    expect(h.calls.filter((c) => c.cmd === 'add_template_material').map((c) => (c.args as { input: { inventory_item_id: string } }).input.inventory_item_id)).toEqual([
      'i-gel',
      'i-box',
      'i-box',
    ]);
  });
});

describe('the template card list', () => {
  it('pages by twenty, searches from the first page and folds the open card on a new search or page', async () => {
    const many = Array.from({ length: 25 }, (_, i) => plan({ id: `p${i}`, name: `Plan ${String(i).padStart(2, '0')}`, description: i % 2 === 0 ? 'even' : 'odd' }));
    renderPage('plans', { list_treatment_plan_templates: () => many });
    await screen.findByText('Plan 00');
    expect(screen.getAllByTestId('plan-card')).toHaveLength(20);
    expect(screen.getByText('Page 1 of 2')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(screen.getAllByTestId('plan-card').map((c) => within(c).getByRole('heading').textContent)).toEqual(['Plan 20', 'Plan 21', 'Plan 22', 'Plan 23', 'Plan 24']);
    await userEvent.click(screen.getByRole('button', { name: 'Details: Plan 21' }));
    expect(screen.getByRole('button', { name: 'Close: Plan 21' })).toBeTruthy();

    await userEvent.type(screen.getByLabelText('Search treatment plan templates'), 'ODD');
    expect(screen.getAllByTestId('plan-card')).toHaveLength(12);
    expect(screen.queryByText('Page 1 of 2')).toBeNull();
    expect(screen.getByRole('button', { name: 'Details: Plan 21' })).toBeTruthy();
    await userEvent.clear(screen.getByLabelText('Search treatment plan templates'));
    await userEvent.type(screen.getByLabelText('Search treatment plan templates'), 'nothing like it');
    expect(screen.queryAllByTestId('plan-card')).toHaveLength(0);
  });
});

describe('prescriptions page', () => {
  it('shows an external-pharmacy badge, refuses fractional linked boxes and archives a template in use', async () => {
    const h = renderPage('rx', {
      list_prescription_templates: () => [rxTemplate(), rxTemplate({ id: 'r2', name: 'Analgesic', capacity_fills: 4 })],
      delete_prescription_template: () => ({ deactivated: true }),
    });
    await screen.findByText('Antibiotic');
    const badges = screen.getAllByTestId('capacity-badge');
    expect(badges[0]!.textContent).toBe('External pharmacy');
    expect(badges[1]!.className).toContain('capacity-green');
    expect(badges[1]!.textContent).toBe('4 fills left');

    await userEvent.click(screen.getByRole('button', { name: 'Details: Antibiotic' }));
    await userEvent.click(screen.getByRole('button', { name: '+ Add Medication' }));
    await userEvent.selectOptions(screen.getByLabelText('Link to inventory (optional)'), 'i-box');
    expect((screen.getByLabelText(/^Medication name/) as HTMLInputElement).value).toBe('Gloves');
    await userEvent.type(screen.getByLabelText(/^Dosage/), '1');
    await userEvent.type(screen.getByLabelText(/^Frequency/), 'daily');
    const qty = screen.getByLabelText('Qty per dispense');
    await userEvent.clear(qty);
    await userEvent.type(qty, '1.5');
    await userEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(await screen.findByText('Quantity must be a whole number for box.')).toBeTruthy();
    expect(h.calls.some((c) => c.cmd === 'add_prescription_template_item')).toBe(false);

    await userEvent.click(screen.getByRole('button', { name: 'Edit: Antibiotic' }));
    await userEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await userEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText('Template archived')).toBeTruthy();
    expect(h.calls.find((c) => c.cmd === 'delete_prescription_template')!.args).toEqual({ templateId: 'r1' });
  });
});
