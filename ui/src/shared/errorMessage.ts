import { refusedKey } from '../i18n/translateError';
import { CommandError } from '../shell/commands';

/** The text of a failure as the page shows it: an Error's message, anything else as text. */
export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** A refusal of one field's text: the argument's key it names and the message in the member's words. */
export interface FieldRefusal {
  field: string;
  message: string;
}

/** The field a command's refusal names (too long, control characters), or null for any other failure. */
export function fieldRefusal(e: unknown): FieldRefusal | null {
  const raw = e instanceof CommandError ? e.raw : errorMessage(e);
  const field = refusedKey(raw);
  return field === null ? null : { field, message: errorMessage(e) };
}

/** The refusal's message when it names one of the keys of this field, else null. */
export function refusalOf(refusal: FieldRefusal | null, ...keys: string[]): string | null {
  return refusal && keys.includes(refusal.field) ? refusal.message : null;
}
