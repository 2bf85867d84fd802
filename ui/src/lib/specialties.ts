export const SPECIALTIES = [
  'general', 'dental', 'cardiology', 'dermatology', 'endocrinology', 'gastroenterology', 'generalSurgery',
  'geriatrics', 'gynecology', 'nephrology', 'neurology', 'nutrition', 'oncology', 'ophthalmology',
  'orthopedics', 'otolaryngology', 'pediatrics', 'physiotherapy', 'psychiatry', 'psychology',
  'pulmonology', 'rheumatology', 'urology',
] as const;

/** A stored JSON list of specialty ids; empty on any fault. */
export function parseSpecialties(text: string | null | undefined): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) && v.every((x) => typeof x === 'string') ? (v as string[]) : [];
  } catch {
    return [];
  }
}

export function primarySpecialty(list: readonly string[]): string {
  return list.find((s) => s !== 'general') ?? 'general';
}

/** "general" is stored as the empty list. */
export function specialtiesFor(id: string): string[] {
  return id === 'general' ? [] : [id];
}

/** Options of a specialty selector: an unknown current value first, as it is. */
export function specialtyOptions(current: string | null | undefined): string[] {
  const list: string[] = [...SPECIALTIES];
  if (current && !list.includes(current)) list.unshift(current);
  return list;
}
