// The CFDI pre-invoice as the page saves it: its file name, its text, and the check of the RFCs it
// carries (a stamping provider refuses a document whose RFC is malformed).

/** "prefactura_" and the invoice number (the invoice id when the number is unknown), ".json". */
export function prefacturaFileName(invoiceNumber: string | null | undefined, invoiceId: string): string {
  const n = (invoiceNumber ?? '').trim();
  return `prefactura_${n === '' ? invoiceId : n}.json`;
}

/** The document as JSON text indented by two spaces. */
export function prefacturaText(doc: unknown): string {
  return JSON.stringify(doc, null, 2);
}

// Three letters (a company) or four (a person), the date of registration as YYMMDD, and a
// three-character check code.
const RFC = /^[A-ZÑ&]{3,4}(\d{2})(\d{2})(\d{2})[A-Z\d]{3}$/;

/** Whether the text is a well-formed RFC (upper case, no blanks). */
export function isValidRfc(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  const m = RFC.exec(text);
  if (!m) return false;
  const month = Number(m[2]);
  const day = Number(m[3]);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

/** The RFCs of a pre-invoice that a stamping provider would refuse: issuer, receiver, or both. */
export function rfcProblems(doc: unknown): { issuer: string | null; receiver: string | null } {
  const d = (doc ?? {}) as { emisor?: { rfc?: unknown }; receptor?: { rfc?: unknown } };
  const shown = (v: unknown) => (typeof v === 'string' && v !== '' ? v : '—');
  return {
    issuer: isValidRfc(d.emisor?.rfc) ? null : shown(d.emisor?.rfc),
    receiver: isValidRfc(d.receptor?.rfc) ? null : shown(d.receptor?.rfc),
  };
}
