// What the search box finds: each source asked for its few matches (only when the member may see
// it), the labels of the interface's language turned into the codes the system matches, and the
// results in the order and number the box shows.
import type { AppointmentMatch } from '../../api/appointments';
import type { InvoiceDetail } from '../../api/billing';
import type { ClinicalRecord } from '../../api/records';
import type { Service } from '../../api/services';
import type { Language } from '../../i18n/catalogue';
import type { TextLookup } from '../../i18n/lookup';
import { formatDate, formatTime } from '../../lib/dates';
import {
  APPOINTMENT_STATUS,
  APPOINTMENT_TYPE,
  INVOICE_STATUS,
  RECORD_TYPE,
  appointmentStatusLabel,
  appointmentTypeLabel,
  invoiceStatusLabel,
  recordTypeLabel,
} from '../../lib/labels';
import { formatMoney } from '../../lib/moneyFormat';
import type { InventoryItemView, Patient } from '../generated/commands';

export type SearchResultType = 'patient' | 'appointment' | 'record' | 'invoice' | 'inventory' | 'service';

export interface SearchResult {
  type: SearchResultType;
  id: string;
  title: string;
  subtitle: string;
  href: string;
}

/** At most this many of each type except patients, and this many in all. */
export const PER_TYPE = 5;
export const MOST_RESULTS = 15;

/** The system's searches, one a source. */
export interface SearchSources {
  patients(query: string, limit: number): Promise<Patient[]>;
  appointments(query: string, types: string[], statuses: string[], limit: number): Promise<AppointmentMatch[]>;
  records(query: string, types: string[], limit: number): Promise<ClinicalRecord[]>;
  invoices(query: string, statuses: string[], limit: number): Promise<InvoiceDetail[]>;
  inventory(query: string, limit: number): Promise<InventoryItemView[]>;
  services(query: string, limit: number): Promise<Service[]>;
}

/** The right each source needs; services need none. */
export const SOURCE_PERMISSION: Record<SearchResultType, string | null> = {
  patient: 'patients:view',
  appointment: 'appointments:view',
  record: 'records:view',
  invoice: 'billing:view',
  inventory: 'inventory:view',
  service: null,
};

/** The codes of a label map whose label in the interface's language holds the query in lower case. */
export function codesWithLabel(map: Readonly<Record<string, string>>, t: TextLookup, query: string): string[] {
  const lowered = query.toLowerCase();
  return Object.entries(map)
    .filter(([code, key]) => t(key, code).toLowerCase().includes(lowered))
    .map(([code]) => code);
}

export interface SearchContext {
  t: TextLookup;
  language: Language;
  hasPermission: (permission: string) => boolean;
}

export interface SearchOutcome {
  results: SearchResult[];
  /** Some source failed; shown only when nothing was found. */
  failed: boolean;
}

/** Whether the failure text replaces the results. */
export function showsFailure(outcome: SearchOutcome): boolean {
  return outcome.failed && outcome.results.length === 0;
}

/** Asks every source the member may see at once; a failing source gives nothing and marks the search failed. */
export async function runSearch(query: string, sources: SearchSources, ctx: SearchContext): Promise<SearchOutcome> {
  const { t, language } = ctx;
  let failed = false;
  const ask = async <T>(type: SearchResultType, read: () => Promise<T[]>): Promise<T[]> => {
    const permission = SOURCE_PERMISSION[type];
    if (permission && !ctx.hasPermission(permission)) return [];
    try {
      return await read();
    } catch {
      failed = true;
      return [];
    }
  };
  const [patients, appointments, records, invoices, items, services] = await Promise.all([
    ask('patient', () => sources.patients(query, MOST_RESULTS)),
    ask('appointment', () =>
      sources.appointments(query, codesWithLabel(APPOINTMENT_TYPE, t, query), codesWithLabel(APPOINTMENT_STATUS, t, query), PER_TYPE),
    ),
    ask('record', () => sources.records(query, codesWithLabel(RECORD_TYPE, t, query), PER_TYPE)),
    ask('invoice', () => sources.invoices(query, codesWithLabel(INVOICE_STATUS, t, query), PER_TYPE)),
    ask('inventory', () => sources.inventory(query, PER_TYPE)),
    ask('service', () => sources.services(query, PER_TYPE)),
  ]);
  const results: SearchResult[] = [
    ...patients.map((p): SearchResult => ({
      type: 'patient',
      id: p.id,
      title: `${p.first_name} ${p.last_name}`,
      subtitle: p.email || p.phone || t('search.patient'),
      href: `/patients/${p.id}`,
    })),
    ...appointments.slice(0, PER_TYPE).map(({ appointment: a, patient_name }): SearchResult => ({
      type: 'appointment',
      id: a.id,
      title: `${patient_name ?? t('common.unknown')} - ${appointmentTypeLabel(t, a.appointment_type)}`,
      subtitle: `${formatDate(a.date, language)} ${t('search.at')} ${formatTime(a.start_time, language)} (${appointmentStatusLabel(t, a.status)})`,
      href: '/appointments',
    })),
    ...records.slice(0, PER_TYPE).map((r): SearchResult => ({
      type: 'record',
      id: r.id,
      title: r.title,
      subtitle: `${recordTypeLabel(t, r.record_type)} - ${formatDate(r.created_at?.slice(0, 10), language)}`,
      href: '/records',
    })),
    ...invoices.slice(0, PER_TYPE).map(({ invoice: i }): SearchResult => ({
      type: 'invoice',
      id: i.id,
      title: `${t('search.invoice')} #${i.invoice_number}`,
      subtitle: `${formatMoney(i.total, language)} - ${invoiceStatusLabel(t, i.status)}`,
      href: '/billing',
    })),
    ...items.slice(0, PER_TYPE).map((item): SearchResult => ({
      type: 'inventory',
      id: item.id,
      title: item.name,
      subtitle: `${item.quantity_in_stock} ${t('search.inStock')}${item.category_name ? ` - ${item.category_name}` : ''}`,
      href: '/inventory',
    })),
    ...services.slice(0, PER_TYPE).map((s): SearchResult => ({
      type: 'service',
      id: s.id,
      title: s.name,
      subtitle: `${formatMoney(s.base_price ?? 0, language)}${s.description ? ` - ${s.description}` : ''}`,
      href: '/services',
    })),
  ];
  return { results: results.slice(0, MOST_RESULTS), failed };
}
