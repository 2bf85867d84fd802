// The treatment plan section: which items are billable and what the plan is worth, how items are
// labelled once their procedure left the catalogue, the tax settings a bill carries, and the section
// against a stand-in host (what it sends for the catalogue, a plan item from a charted finding, and
// a bill over every page of items).
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import type { DentalCondition, DentalPlanItem, DentalProcedure } from '../src/api/dental';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { lookup } from '../src/i18n/lookup';
import { ToothChart } from '../src/pages/odontogram/ToothChart';
import { TreatmentSection, type TreatmentPrefill } from '../src/pages/odontogram/TreatmentSection';
import { billSettings, billableItems, linkedTeeth, planTotal, procedureLabel, surfaceText } from '../src/pages/odontogram/treatment';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { failWith, fakeHost, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

function planItem(over: Partial<DentalPlanItem>): DentalPlanItem {
  return {
    id: 'i',
    patient_id: 'p1',
    procedure_id: null,
    tooth_fdi: null,
    surface: null,
    status: 'planned',
    sequence: null,
    cost: null,
    appointment_id: null,
    invoice_item_id: null,
    note: null,
    procedure_name: null,
    procedure_retired: false,
    ...over,
  };
}

function proc(id: string, name: string, cost: number | null = null): DentalProcedure {
  return { id, code: null, name, category: null, default_cost: cost, default_duration_min: null, is_active: 1, sort_order: 0 };
}

describe('plan rules', () => {
  it('bills only unbilled approved and completed items', () => {
    const table: Array<[Partial<DentalPlanItem>, boolean]> = [
      [{ status: 'planned' }, false],
      [{ status: 'approved' }, true],
      [{ status: 'completed' }, true],
      [{ status: 'cancelled' }, false],
      [{ status: 'done' }, false],
      [{ status: 'approved', invoice_item_id: 'line' }, false],
      [{ status: 'completed', invoice_item_id: 'line' }, false],
    ];
    for (const [over, billable] of table) expect(billableItems([planItem(over)]).length, JSON.stringify(over)).toBe(billable ? 1 : 0);
  });

  it('adds up every item not cancelled in cents, an empty cost counting 0', () => {
    const items = [
      planItem({ cost: 0.1 }),
      planItem({ cost: 0.2, status: 'approved' }),
      planItem({ cost: null, status: 'completed' }),
      planItem({ cost: 50, status: 'cancelled' }),
      planItem({ cost: 10, status: 'completed', invoice_item_id: 'line' }),
    ];
    expect(planTotal(items)).toBe(10.3);
    expect(planTotal([])).toBe(0);
  });

  it('labels an item by the catalogue, then by its stored name, marked once removed', () => {
    const t = (k: string) => lookup('en', k);
    const catalogue = [proc('c', 'Crown')];
    expect(procedureLabel(planItem({ procedure_id: 'c', procedure_name: 'Old crown' }), catalogue, t)).toBe('Crown');
    expect(procedureLabel(planItem({ procedure_id: 'x', procedure_name: 'Veneer', procedure_retired: true }), catalogue, t)).toBe(
      'Veneer (removed from the catalogue)',
    );
    expect(procedureLabel(planItem({ procedure_id: 'x', procedure_name: 'Veneer' }), catalogue, t)).toBe('Veneer');
    expect(procedureLabel(planItem({}), catalogue, t)).toBeNull();
    expect(procedureLabel(planItem({ procedure_id: 'x', procedure_name: 'Carilla', procedure_retired: true }), [], (k) => lookup('es', k))).toBe(
      'Carilla (retirado del catálogo)',
    );
  });

  it('carries the branding tax settings once loaded', () => {
    expect(billSettings(null)).toEqual({});
    const table: Array<[Record<string, unknown>, Record<string, unknown>]> = [
      [
        { tax_base: 'post_discount', default_tax_rate: 16, default_currency: ' mxn ', tax_rounding: 'up' },
        { tax_base: 'post_discount', tax_rate: 16, currency: 'MXN', tax_rounding: 'up' },
      ],
      [{ tax_base: 'other', default_tax_rate: null, default_currency: '  ', tax_rounding: 'UP' }, { tax_base: 'pre_discount', tax_rate: 0, tax_rounding: 'nearest' }],
      [{ default_tax_rate: Number.NaN, tax_rounding: 'down' }, { tax_base: 'pre_discount', tax_rate: 0, tax_rounding: 'down' }],
    ];
    for (const [branding, sent] of table) expect(billSettings(branding)).toEqual(sent);
  });

  it('maps linked items to their finding tooth and shapes typed surfaces', () => {
    expect([...linkedTeeth([{ treatment_item_id: 'a', tooth_fdi: 16 }, { treatment_item_id: null, tooth_fdi: 11 }])]).toEqual([['a', 16]]);
    expect(surfaceText('mod')).toBe('MOD');
    expect(surfaceText('mesiob')).toBe('MESIO');
  });
});

function renderSection(props: { prefill?: TreatmentPrefill | null; onPrefillUsed?: () => void; linked?: Map<string, number> }, handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({ get_my_permissions: () => null, ...handlers });
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <TreatmentSection
              patientId="p1"
              numbering="fdi"
              prefill={props.prefill ?? null}
              onPrefillUsed={props.onPrefillUsed ?? (() => undefined)}
              linkedTeeth={props.linked ?? new Map()}
            />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('the treatment plan section', () => {
  it('adds a procedure with its trimmed name and cost, and nothing while the name is blank', async () => {
    const catalogue: DentalProcedure[] = [];
    const h = renderSection({}, {
      list_dental_procedures: () => catalogue,
      get_treatment_items: () => [],
      upsert_dental_procedure: (args) => {
        const input = args.input as { name: string; default_cost: number | null };
        const p = proc(`p${catalogue.length}`, input.name, input.default_cost);
        catalogue.push(p);
        return p;
      },
    });
    const user = userEvent.setup();
    await waitFor(() => expect(screen.getByText(en['dental.noProcedures'])).toBeTruthy());
    await user.type(screen.getByLabelText(en['dental.procedureName']), '   ');
    await user.click(screen.getByRole('button', { name: en['dental.addProcedure'] }));
    expect(h.calls.some((c) => c.cmd === 'upsert_dental_procedure')).toBe(false);
    await user.type(screen.getByLabelText(en['dental.procedureName']), ' Crown ');
    await user.type(screen.getByLabelText(en['dental.cost']), '450.5');
    await user.click(screen.getByRole('button', { name: en['dental.addProcedure'] }));
    await waitFor(() => expect(screen.getByText(en['dental.procedureAdded'])).toBeTruthy());
    expect(h.calls.find((c) => c.cmd === 'upsert_dental_procedure')!.args).toEqual({ input: { name: 'Crown', default_cost: 450.5 } });
    expect(screen.getByText(/Crown \(\$450\.50\)/)).toBeTruthy();
  });

  it('adds a plan item from a charted finding and links the two; a failed link keeps the item', async () => {
    const items: DentalPlanItem[] = [];
    let used = 0;
    const h = renderSection(
      { prefill: { conditionId: 'f1', toothFdi: 16, surface: 'MO' }, onPrefillUsed: () => (used += 1) },
      {
        list_dental_procedures: () => [proc('c', 'Filling', 80), proc('d', 'Crown')],
        get_treatment_items: () => items,
        add_treatment_item: (args) => {
          const input = args.input as Partial<DentalPlanItem>;
          const item = planItem({ ...input, id: `i${items.length}`, procedure_name: 'Filling' });
          items.push(item);
          return item;
        },
        link_dental_condition_treatment: failWith('no charted finding with id f1'),
      },
    );
    const user = userEvent.setup();
    await waitFor(() => expect(screen.getByText(/Prefilled from the finding charted on tooth 16/)).toBeTruthy());
    expect((screen.getByLabelText(en['dental.surfaceOptional']) as HTMLInputElement).value).toBe('MO');
    expect((screen.getByLabelText(en['dental.tooth']) as HTMLSelectElement).value).toBe('16');
    await user.type(screen.getByLabelText(en['dental.noteOptional']), '  deep ');
    await user.click(screen.getByRole('button', { name: en['dental.addToPlan'] }));
    await waitFor(() => expect(screen.getByText('no charted finding with id f1')).toBeTruthy());
    expect(h.calls.find((c) => c.cmd === 'add_treatment_item')!.args).toEqual({
      input: { patient_id: 'p1', procedure_id: 'c', tooth_fdi: 16, surface: 'MO', note: 'deep', cost: 80 },
    });
    expect(h.calls.find((c) => c.cmd === 'link_dental_condition_treatment')!.args).toEqual({ conditionId: 'f1', treatmentItemId: 'i0' });
    await waitFor(() => expect(screen.getByText(/Filling · 16 · \$80\.00/)).toBeTruthy());
    expect(used).toBe(1);
    expect(screen.queryByText(/Prefilled from the finding/)).toBeNull();
    // Procedure and tooth stay for the next item; surface and note are emptied.
    expect((screen.getByLabelText(en['dental.tooth']) as HTMLSelectElement).value).toBe('16');
    expect((screen.getByLabelText(en['dental.surfaceOptional']) as HTMLInputElement).value).toBe('');
  });

  it('bills the billable items of every page at once and shows the new number', async () => {
    const items: DentalPlanItem[] = Array.from({ length: 25 }, (_, n) =>
      planItem({ id: `i${n}`, cost: 10, status: n % 5 === 0 ? 'planned' : n % 5 === 1 ? 'cancelled' : n % 5 === 2 ? 'approved' : 'completed', invoice_item_id: n === 3 ? 'line' : null }),
    );
    const h = renderSection({ linked: new Map([['i2', 16]]) }, {
      list_dental_procedures: () => [],
      get_treatment_items: () => items,
      bill_treatment_items: () => ({ id: 'inv1', invoice_number: 'INV-202612-0123-0001' }),
    });
    const user = userEvent.setup();
    const button = await screen.findByRole('button', { name: `${en['dental.createInvoice']} (14)` });
    expect(button.getAttribute('title')).toBe(en['dental.billHint']);
    expect(screen.getByText(`${en['dental.total']}: $200.00`)).toBeTruthy();
    expect(screen.getAllByText(en['dental.billed'])).toHaveLength(1);
    expect(screen.getByText('from tooth 16')).toBeTruthy();
    expect(within(screen.getByRole('navigation', { name: en['dental.treatmentItemsPagination'] })).getByText(/1.*2/)).toBeTruthy();
    await user.click(button);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Invoice INV-202612-0123-0001 created.'));
    const sent = h.calls.find((c) => c.cmd === 'bill_treatment_items')!.args as { input: { patient_id: string; item_ids: string[] } };
    // Before the branding is known the system's own defaults apply: only the patient and the items go.
    expect(Object.keys(sent.input).sort()).toEqual(['item_ids', 'patient_id']);
    expect(sent.input.item_ids).toEqual(billableItems(items).map((i) => i.id));
    expect(sent.input.item_ids).toContain('i22');
    expect(sent.input.item_ids).not.toContain('i3');
  });

  it('shows the system refusal of a bill as an error', async () => {
    renderSection({}, {
      list_dental_procedures: () => [],
      get_treatment_items: () => [planItem({ id: 'a', status: 'approved' })],
      bill_treatment_items: failWith('The selected treatment items are already billed or were not found.'),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${en['dental.createInvoice']} (1)` }));
    await waitFor(() => expect(screen.getByText('The selected treatment items are already billed or were not found.')).toBeTruthy());
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('handing a finding to the plan', () => {
  it('offers the open findings of the chosen tooth that have no plan item yet', async () => {
    const base = { patient_id: 'p1', tooth_fdi: 16, status: 'existing', appointment_id: null, detected_at: '2024-01-01 10:00:00.000', resolved_at: null, note: null, indication: null };
    const findings = [
      { ...base, id: 'a', surface: 'O', condition_code: 'caries', treatment_item_id: null },
      { ...base, id: 'b', surface: 'M', condition_code: 'filling', treatment_item_id: 'i1', detected_at: '2024-01-01 10:00:00.001' },
    ] as DentalCondition[];
    const handed: DentalCondition[] = [];
    host = fakeHost({ get_my_permissions: () => null, get_dental_conditions: () => findings });
    render(
      <MemoryRouter>
        <LanguageProvider>
          <ToastProvider>
            <ConfirmDialogProvider>
              <ToothChart patientId="p1" mode="permanent" onModeChange={() => undefined} numbering="fdi" onPlanTreatment={(f) => handed.push(f)} />
            </ConfirmDialogProvider>
          </ToastProvider>
        </LanguageProvider>
      </MemoryRouter>,
    );
    const user = userEvent.setup();
    await waitFor(() => expect(document.querySelectorAll('svg g[role="button"]')).toHaveLength(32));
    await user.click(screen.getByRole('button', { name: new RegExp(`^${en['dental.tooth']} 16 - `) }));
    const offers = screen.getAllByRole('button', { name: new RegExp(`^${en['dental.createTreatmentItem']}`) });
    expect(offers).toHaveLength(1);
    expect(screen.getByText(en['dental.linkedToTreatment'])).toBeTruthy();
    await user.click(offers[0]);
    expect(handed.map((f) => f.id)).toEqual(['a']);
  });
});
