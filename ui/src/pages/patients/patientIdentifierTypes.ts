/** The identifier types a patient can carry, grouped for the picker; shared with the patient chart. */

export type IdentifierCategory = 'tax' | 'government' | 'health' | 'other';

export interface IdentifierType {
  code: string;
  category: IdentifierCategory;
  en: string;
  es: string;
}

export interface PatientIdentifier {
  type: string;
  value: string;
}

export const MAX_IDENTIFIERS = 10;

export const IDENTIFIER_CATEGORIES: readonly IdentifierCategory[] = ['tax', 'government', 'health', 'other'];

export const IDENTIFIER_TYPES: readonly IdentifierType[] = [
  { code: 'RFC', category: 'tax', en: 'RFC (Mexico, SAT)', es: 'RFC (México, SAT)' },
  { code: 'CUIT', category: 'tax', en: 'CUIT/CUIL (Argentina)', es: 'CUIT/CUIL (Argentina)' },
  { code: 'RUT', category: 'tax', en: 'RUT (Chile)', es: 'RUT (Chile)' },
  { code: 'NIT', category: 'tax', en: 'NIT (Colombia)', es: 'NIT (Colombia)' },
  { code: 'RNC', category: 'tax', en: 'RNC (Dominican Rep.)', es: 'RNC (Rep. Dominicana)' },
  { code: 'CPF', category: 'tax', en: 'CPF (Brazil, person)', es: 'CPF (Brasil, persona)' },
  { code: 'CNPJ', category: 'tax', en: 'CNPJ (Brazil, business)', es: 'CNPJ (Brasil, empresa)' },
  { code: 'NIF', category: 'tax', en: 'NIF/CIF (Spain)', es: 'NIF/CIF (España)' },
  { code: 'VAT', category: 'tax', en: 'VAT (EU)', es: 'VAT/IVA (UE)' },
  { code: 'EIN', category: 'tax', en: 'EIN (US business)', es: 'EIN (EE. UU., empresa)' },
  { code: 'ITIN', category: 'tax', en: 'ITIN (US person)', es: 'ITIN (EE. UU., persona)' },
  { code: 'TIN', category: 'tax', en: 'TIN (generic tax id)', es: 'TIN (identificador fiscal genérico)' },
  { code: 'CURP', category: 'government', en: 'CURP (Mexico)', es: 'CURP (México)' },
  { code: 'INE', category: 'government', en: 'INE/IFE voter ID (Mexico)', es: 'Credencial INE/IFE (México)' },
  { code: 'PASSPORT', category: 'government', en: 'Passport', es: 'Pasaporte' },
  { code: 'DRIVER_LICENSE', category: 'government', en: "Driver's license", es: 'Licencia de conducir' },
  { code: 'NATIONAL_ID', category: 'government', en: 'National ID card', es: 'Cédula o documento nacional de identidad' },
  { code: 'DNI', category: 'government', en: 'DNI (Spain/Argentina/Peru)', es: 'DNI (España/Argentina/Perú)' },
  { code: 'NIE', category: 'government', en: 'NIE (Spain, foreign resident)', es: 'NIE (España, residente extranjero)' },
  { code: 'SSN', category: 'government', en: 'SSN (US)', es: 'SSN (EE. UU.)' },
  { code: 'NSS', category: 'health', en: 'NSS / IMSS (Mexico)', es: 'NSS / IMSS (México)' },
  { code: 'HEALTH_ID', category: 'health', en: 'Health-system ID', es: 'Número de afiliación al sistema de salud' },
  { code: 'OTHER', category: 'other', en: 'Other', es: 'Otro' },
];

const BY_CODE = new Map(IDENTIFIER_TYPES.map((t) => [t.code, t]));

/** English for "en", Spanish for any other language; an unknown code shows as itself. */
export function identifierLabel(code: string, language: string): string {
  const t = BY_CODE.get(code);
  if (!t) return code;
  return language === 'en' ? t.en : t.es;
}

export function identifierCategory(code: string): IdentifierCategory | undefined {
  return BY_CODE.get(code)?.category;
}

export function identifierGroups(): Array<{ category: IdentifierCategory; types: IdentifierType[] }> {
  return IDENTIFIER_CATEGORIES.map((category) => ({ category, types: IDENTIFIER_TYPES.filter((t) => t.category === category) }));
}

interface IdentifierSource {
  identifiers?: string | null;
  id_type?: string | null;
  id_number?: string | null;
}

/** The stored list when it parses; else the old single identifier when it has a number; else none. */
export function readIdentifiers(patient: IdentifierSource): PatientIdentifier[] {
  if (typeof patient.identifiers === 'string') {
    let parsed: unknown;
    try {
      parsed = JSON.parse(patient.identifiers);
    } catch {
      parsed = undefined;
    }
    if (Array.isArray(parsed)) {
      return parsed
        .filter(
          (e): e is PatientIdentifier =>
            typeof e === 'object' && e !== null && typeof (e as PatientIdentifier).type === 'string' && typeof (e as PatientIdentifier).value === 'string',
        )
        .slice(0, MAX_IDENTIFIERS)
        .map((e) => ({ type: e.type, value: e.value }));
    }
  }
  const number = patient.id_number ?? '';
  if (number.trim() === '') return [];
  const type = (patient.id_type ?? '').trim();
  return [{ type: type === '' ? 'OTHER' : type, value: number }];
}

/** The first filled tax identifier: what the primary identifier columns (and invoices) carry. */
export function legacyTaxId(identifiers: readonly PatientIdentifier[]): { id_type: string; id_number: string } {
  const first = identifiers.find((i) => i.value.trim() !== '' && identifierCategory(i.type) === 'tax');
  return first ? { id_type: first.type, id_number: first.value.trim() } : { id_type: '', id_number: '' };
}
