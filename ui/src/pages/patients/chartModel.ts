// What the patient chart computes from the rows it reads: the tab of the address, the summary
// figures, dates and moments in the page's language, document sizes and the follow-up forms.
import type { Language } from '../../i18n/catalogue';
import { changedFields } from '../../lib/changedFields';
import { totalsOf, type CurrencyAmount } from '../../lib/currencyTotals';
import { defaultCurrency } from '../../lib/moneyFormat';
import { formatDate, formatDateTime, parseLocalDate } from '../../lib/dates';
import type { PatientFollowup } from '../../shell/generated/commands';

export const CHART_TABS = ['overview', 'history', 'appointments', 'records', 'billing', 'documents', 'followups'] as const;
export type ChartTab = (typeof CHART_TABS)[number];

/** The tab named by the address's "tab" parameter; Overview for none or an unknown value. */
export function tabFromParam(value: string | null): ChartTab {
  return (CHART_TABS as readonly string[]).includes(value ?? '') ? (value as ChartTab) : 'overview';
}

/** Rows shown on one page of each tab. */
export const CHART_PAGE_SIZE = 10;

/** A date-only text is a local calendar date; anything else is read as a moment. */
function dateOf(value: string): Date | null {
  const d = /^\d{4}-\d{2}-\d{2}$/.test(value) ? parseLocalDate(value) : new Date(value.includes('T') ? value : value.replace(' ', 'T') + 'Z');
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The date in the page's language, as every list writes it; text that is no date stays as it is. */
export function chartDate(value: string | null | undefined, language: Language): string {
  if (!value) return '';
  const d = dateOf(value);
  if (!d) return value;
  return formatDate(d, language);
}

/** A stored moment: RFC 3339 as written, the database's "YYYY-MM-DD HH:MM:SS" as UTC; null for a bare date or other text. */
export function momentOf(value: string): Date | null {
  if (/^\d{4}-\d{2}-\d{2}$/.test(value)) return null;
  const text = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(value) ? `${value.replace(' ', 'T')}Z` : value;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** A due or completion moment: its local date and time of day, as every list writes them. */
export function chartMoment(value: string | null | undefined, language: Language): string {
  if (!value) return '';
  const d = momentOf(value);
  if (!d) return value;
  return formatDateTime(d, language);
}

/** Whole years from the birth date to today, one less before this year's birthday. */
export function ageOn(birth: string, today: Date = new Date()): number | null {
  const d = dateOf(birth);
  if (!d) return null;
  let age = today.getFullYear() - d.getFullYear();
  if (today.getMonth() < d.getMonth() || (today.getMonth() === d.getMonth() && today.getDate() < d.getDate())) age -= 1;
  return age;
}

export interface InvoiceFigures {
  status: string;
  total: number;
  amount_paid?: number | null;
  currency?: string | null;
}

export interface BillingSummary {
  billed: CurrencyAmount[];
  outstanding: CurrencyAmount[];
  credit: CurrencyAmount[];
  owing: boolean;
}

/** Billed, outstanding and credit per currency over the invoices that are not cancelled. */
export function billingSummary(invoices: readonly InvoiceFigures[], practice = defaultCurrency()): BillingSummary {
  const live = invoices.filter((i) => i.status !== 'cancelled');
  const currency = (i: InvoiceFigures) => i.currency || practice;
  const paid = (i: InvoiceFigures) => i.amount_paid ?? 0;
  const billed = totalsOf(live, currency, (i) => i.total);
  const outstanding = totalsOf(live, currency, (i) => Math.max(0, i.total - paid(i)));
  const credit = totalsOf(
    live.filter((i) => paid(i) > i.total),
    currency,
    (i) => paid(i) - i.total,
  );
  return { billed, outstanding, credit, owing: outstanding.some((x) => x.amount > 0) };
}

// ---------------------------------------------------------------------------------------------
// Follow-ups.

export const CHANNELS = ['phone', 'sms', 'email', 'in_person'] as const;

export function splitFollowups(list: readonly PatientFollowup[]): { open: PatientFollowup[]; closed: PatientFollowup[] } {
  return { open: list.filter((f) => !f.completed_at), closed: list.filter((f) => !!f.completed_at) };
}

/** The value of a local date-and-time field ("YYYY-MM-DDTHH:MM") as creation sends it. */
export function dueForCreate(field: string): string {
  return field.length === 16 ? `${field}:00` : field;
}

/** A stored moment as the local date-and-time field shows it; empty when it is no moment. */
export function dueToField(stored: string | null | undefined): string {
  const d = stored ? momentOf(stored) : null;
  if (!d) return '';
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** A local field value as a UTC timestamp text; null when empty or not a moment. */
export function fieldToUtc(field: string): string | null {
  if (field.trim() === '') return null;
  const d = new Date(field);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

export interface FollowupEditor {
  reason: string;
  due: string;
  channel: string;
  notes: string;
  assignee: string;
}

export function editorOf(f: PatientFollowup): FollowupEditor {
  return {
    reason: f.reason,
    due: dueToField(f.due_at),
    channel: f.channel,
    notes: f.notes ?? '',
    assignee: f.assigned_to_staff_id ?? '',
  };
}

interface UpdateRecord extends Record<string, unknown> {
  reason: string;
  notes: string;
  channel: string;
  due_at: string | null;
  assigned_to_staff_id: string;
}

function updateRecordOf(e: FollowupEditor): UpdateRecord {
  return {
    reason: e.reason.trim(),
    notes: e.notes.trim(),
    channel: e.channel.trim(),
    due_at: fieldToUtc(e.due),
    assigned_to_staff_id: e.assignee.trim(),
  };
}

/** Only the fields the member changed; an emptied assignee is sent as "" (the assignment is removed). */
export function followupChanges(snapshot: FollowupEditor, edited: FollowupEditor): Partial<UpdateRecord> {
  return changedFields(updateRecordOf(snapshot), updateRecordOf(edited));
}
