// The CFDI pre-invoice as the page saves it: its file name, its text, and the words for what the
// system's check of it found (a stamping provider refuses a document missing its fiscal fields).
import { fill, type TextLookup } from '../../i18n/lookup';
import type { PrefacturaProblem } from '../../api/billing';

/** "prefactura_" and the invoice number (the invoice id when the number is unknown), ".json". */
export function prefacturaFileName(invoiceNumber: string | null | undefined, invoiceId: string): string {
  const n = (invoiceNumber ?? '').trim();
  return `prefactura_${n === '' ? invoiceId : n}.json`;
}

/** The document as JSON text indented by two spaces. */
export function prefacturaText(doc: unknown): string {
  return JSON.stringify(doc, null, 2);
}

/** One field a stamping provider would refuse, in words: whose field it is and what is wrong with it. */
export function prefacturaProblemText(p: PrefacturaProblem, t: TextLookup): string {
  const field = t(`billing.prefacturaField.${p.party}.${p.field}`, `${p.party}.${p.field}`);
  return fill(t(p.problem === 'missing' ? 'billing.prefacturaMissing' : 'billing.prefacturaInvalid'), { field });
}
