// The services page against a stand-in host: the overview figures and capacity colours, an edit that
// sends only what changed, a new service leading straight to its materials, the item picker leaving
// out items the service already uses, the stock note with reservations, the conflict notice, and the
// invoice's pre-invoice file (name, text, RFC check).
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { lookup } from '../src/i18n/lookup';
import { prefacturaFileName, prefacturaProblemText, prefacturaText } from '../src/pages/billing/prefactura';
import ServicesPage from '../src/pages/services/ServicesPage';
import {
  availableStock,
  capacityTone,
  changedFields,
  countCategories,
  lowCapacityCount,
  matchesSearch,
  serviceValues,
  unusedItems,
} from '../src/pages/services/servicesView';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost } from './fakeHost';

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  localStorage.clear();
});

const material = (over: Record<string, unknown> = {}) => ({
  id: 'sm1',
  service_id: 's1',
  item_id: 'i-glove',
  item_name: 'Glove',
  item_unit: 'pcs',
  item_cost_per_unit: 0.5,
  item_quantity_in_stock: 10,
  item_reserved_quantity: 12,
  quantity_needed: 2,
  line_cost: 1,
  notes: null,
  ...over,
});
const service = (over: Record<string, unknown> = {}) => ({
  id: 's1',
  name: 'Cleaning',
  description: 'Full cleaning',
  category: 'Dental',
  default_duration: 45,
  base_price: 80,
  is_active: 1,
  materials: [material()],
  total_material_cost: 1,
  capacity: 4,
  limiting_factor: 'Glove',
  created_at: '2025-01-01T00:00:00+00:00',
  updated_at: '2025-01-01T00:00:00+00:00',
  ...over,
});
const item = (id: string, name: string, stock: number) => ({
  id,
  category_id: null,
  category_name: null,
  category_color: null,
  name,
  description: null,
  sku: null,
  unit: 'pcs',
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

function renderPage(handlers: Parameters<typeof fakeHost>[0], language: 'en' | 'es' = 'en') {
  localStorage.setItem('language', language);
  host = fakeHost({
    get_my_permissions: () => null,
    get_service_categories: () => [{ id: 'c1', name: 'Dental', description: null, color: '#6366f1', is_active: 1, created_at: 'x', updated_at: 'x' }],
    get_inventory_items: () => [item('i-glove', 'Glove', 10), item('i-gauze', 'Gauze', 40)],
    get_service_material_conflicts: () => [],
    ...handlers,
  });
  render(
    <MemoryRouter initialEntries={['/services']}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ServicesPage />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('services page', () => {
  it('shows the overview and each card with its cost and coloured capacity', async () => {
    renderPage({
      get_services_with_materials: () => [
        service(),
        service({ id: 's2', name: 'Consult', category: null, materials: [], total_material_cost: 0, capacity: null, limiting_factor: null }),
        service({ id: 's3', name: 'Filling', category: 'Dental', capacity: 0 }),
      ],
    });
    await screen.findByText('Cleaning');
    expect(screen.getByTestId('services-total').textContent).toBe('3');
    expect(screen.getByTestId('services-low').textContent).toBe('2');
    expect(screen.getByTestId('services-low').className).toBe('capacity-orange');
    const caps = screen.getAllByTestId('service-capacity');
    expect(caps[0]!.className).toBe('capacity-orange');
    expect(caps[0]!.textContent).toBe('Capacity: 4 patients (limited by Glove)');
    expect(caps[1]!.textContent).toBe('Capacity: No material requirements');
    expect(caps[1]!.className).toBe('capacity-grey');
    expect(caps[2]!.className).toBe('capacity-red');
    expect(screen.getAllByText('2 pcs Glove')).toHaveLength(2);
  });

  it('sends only the changed price when editing', async () => {
    const h = renderPage({ get_services_with_materials: () => [service()], update_service: () => service({ base_price: 95 }) });
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Cleaning' }));
    const price = screen.getByLabelText('Base Price ($)');
    await userEvent.clear(price);
    await userEvent.type(price, '95');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'update_service')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'update_service')!.args).toEqual({ id: 's1', input: { base_price: 95 } });
  });

  it('refuses a blank name and opens the materials of a new service', async () => {
    const created = { id: 's9', name: 'Whitening', description: null, category: null, default_duration: 30, base_price: 0, is_active: 1, created_at: 'x', updated_at: 'x' };
    const h = renderPage({ get_services_with_materials: () => [], create_service: () => created });
    await userEvent.click(await screen.findByRole('button', { name: 'Create Your First Service' }));
    await userEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect((await screen.findAllByText('Service name is required')).length).toBeGreaterThan(0);
    expect(h.calls.some((c) => c.cmd === 'create_service')).toBe(false);
    await userEvent.type(screen.getByLabelText(/^Name/), 'Whitening');
    await userEvent.click(screen.getByRole('button', { name: 'Add' }));
    await screen.findByText('Materials for Whitening');
    expect(h.calls.find((c) => c.cmd === 'create_service')!.args).toEqual({
      input: { name: 'Whitening', description: null, category: null, default_duration: 30, base_price: 0 },
    });
  });

  it('offers only unused items, notes reserved stock and shows conflicts in Spanish', async () => {
    const h = renderPage(
      {
        get_services_with_materials: () => [service()],
        get_service_material_conflicts: () => [
          { item_id: 'i-gauze', item_name: 'Gasa', kept_quantities: [1], kept_is_legacy: false, set_aside_id: 'sk-x', set_aside_quantity: 3, notes_differ: false },
        ],
        add_service_material: () => ({}),
        get_service: () => service({ materials: [material(), material({ id: 'sm2', item_id: 'i-gauze', item_name: 'Gauze', item_reserved_quantity: 0 })] }),
      },
      'es',
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Materiales: Cleaning' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText(/disponible: 0, reservado para citas: 12/)).toBeTruthy();
    expect(await within(dialog).findByText('Gasa: la entrada agregada primero (1) es la que se usa; la entrada apartada tenía 3.')).toBeTruthy();
    const picker = within(dialog).getByLabelText('Seleccione un artículo...') as HTMLSelectElement;
    expect([...picker.options].map((o) => o.value)).toEqual(['', 'i-gauze']);
    await userEvent.selectOptions(picker, 'i-gauze');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Agregar material' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'add_service_material')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'add_service_material')!.args).toEqual({
      input: { service_id: 's1', item_id: 'i-gauze', quantity_needed: 1, notes: null },
    });
    await waitFor(() => expect(within(dialog).getAllByRole('listitem').length).toBeGreaterThanOrEqual(2));
  });

  it('holds the item picker until the stock items are read', async () => {
    let release: () => void = () => {};
    renderPage({
      get_services_with_materials: () => [service()],
      get_inventory_items: () => new Promise((resolve) => (release = () => resolve([item('i-glove', 'Glove', 10), item('i-gauze', 'Gauze', 40)]))),
    });
    await userEvent.click(await screen.findByRole('button', { name: 'Materials: Cleaning' }));
    const dialog = await screen.findByRole('dialog');
    const picker = within(dialog).getByLabelText('Select item...') as HTMLSelectElement;
    expect(picker.disabled).toBe(true);
    expect([...picker.options].map((o) => o.value)).toEqual(['']);
    await act(async () => release());
    await waitFor(() => expect(picker.disabled).toBe(false));
    expect([...picker.options].map((o) => o.value)).toEqual(['', 'i-gauze']);
  });
});

describe('what the services page derives', () => {
  const s = (over: Record<string, unknown>) => ({ name: 'Cleaning', description: null, category: null, capacity: null, ...over });

  it.each([
    [null, 'grey'],
    [0, 'red'],
    [4, 'orange'],
    [9, 'yellow'],
    [10, 'green'],
  ] as const)('capacity %s is %s', (capacity, tone) => expect(capacityTone(capacity)).toBe(tone));

  it('counts, searches and reduces', () => {
    const list = [s({ capacity: 4, category: 'A' }), s({ capacity: 5, category: 'A' }), s({ capacity: null, category: '' }), s({ capacity: 0, description: 'Deep CLEAN' })];
    expect(lowCapacityCount(list)).toBe(2);
    expect(countCategories(list)).toBe(1);
    expect(matchesSearch(s({ description: 'Deep CLEAN' }), 'clean')).toBe(true);
    expect(matchesSearch(s({ category: 'Surgery' }), ' surg ')).toBe(true);
    expect(matchesSearch(s({}), 'implant')).toBe(false);
    expect(availableStock(10, 12)).toBe(0);
    expect(unusedItems([{ id: 'a' }, { id: 'b' }], ['a'])).toEqual([{ id: 'b' }]);
  });

  it('reads the form as the catalogue stores it, and text that is no number never as 0', () => {
    const form = { name: ' X ', description: '', category: '', default_duration: '', base_price: '' };
    expect(serviceValues(form, 'en')).toEqual({ name: 'X', description: null, category: null, default_duration: 30, base_price: 0 });
    expect(serviceValues({ ...form, default_duration: '45', base_price: '35,50' }, 'es')).toMatchObject({ default_duration: 45, base_price: 35.5 });
    expect(() => serviceValues({ ...form, base_price: '35,50' }, 'en')).toThrow('not a number');
    expect(() => serviceValues({ ...form, base_price: 'abc' }, 'es')).toThrow('not a number');
    expect(changedFields({ a: 1, b: 'x', c: null }, { a: 1, b: 'y', c: null })).toEqual({ b: 'y' });
  });
});

describe('the pre-invoice file', () => {
  it('is named after the invoice and indented by two spaces', () => {
    expect(prefacturaFileName('INV-202503-0123-0001', 'i1')).toBe('prefactura_INV-202503-0123-0001.json');
    expect(prefacturaFileName('', 'i1')).toBe('prefactura_i1.json');
    expect(prefacturaText({ a: { b: 1 } })).toBe('{\n  "a": {\n    "b": 1\n  }\n}');
  });

  // Which RFCs, regimes and postal codes a stamping provider refuses is the system's check
  // (check_invoice_prefactura); the page says each finding in words.
  it.each([
    ['en', { party: 'emisor', field: 'lugar_expedicion', problem: 'missing' }, "The place of issue: the practice's postal code (five digits): missing."],
    ['es', { party: 'emisor', field: 'regimen_fiscal', problem: 'invalid' }, 'El régimen fiscal del consultorio (una clave como 612): no tiene la forma que exige el estándar.'],
    ['es', { party: 'receptor', field: 'rfc', problem: 'missing' }, 'El RFC del paciente: falta.'],
    ['en', { party: 'receptor', field: 'something_new', problem: 'missing' }, 'receptor.something_new: missing.'],
  ] as const)('in %s says %o', (language, problem, text) => {
    expect(prefacturaProblemText(problem, (k, f) => lookup(language, k, f))).toBe(text);
  });
});
