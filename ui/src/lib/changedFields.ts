const blank = (v: unknown) => v === undefined || v === null || v === '';

/** Blank equals blank; lists and records compare by their JSON text; anything else strictly. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (blank(a) && blank(b)) return true;
  if (blank(a) !== blank(b)) return false;
  if ((a !== null && typeof a === 'object') || (b !== null && typeof b === 'object')) {
    return JSON.stringify(a) === JSON.stringify(b);
  }
  return a === b;
}

/** The part of the edited record that differs from the base, so untouched fields are never sent. */
export function changedFields<T extends Record<string, unknown>>(base: Partial<T> | null | undefined, edited: T): Partial<T> {
  const out: Partial<T> = {};
  for (const key of Object.keys(edited) as (keyof T)[]) {
    if (!sameValue(base?.[key], edited[key])) out[key] = edited[key];
  }
  return out;
}
