// The form that the "Branding" and "Invoicing" tabs share: seeded from the stored branding, and
// saved as a patch of only the fields whose normalised values changed.
import type { Language } from '../../i18n/catalogue';
import { formatNumberText, typedNumber } from '../../lib/numbers';
import { DEFAULT_CARD_COLORS, type Branding, type CardKey } from '../../shell/providers/BrandingProvider';

export interface BrandingForm {
  practice_name: string;
  tagline: string;
  logo_path: string;
  address: string;
  city: string;
  state: string;
  postal_code: string;
  country: string;
  phone: string;
  email: string;
  website: string;
  tax_id: string;
  primary_color: string;
  secondary_color: string;
  accent_color: string;
  regimen_fiscal: string;
  fiscal_name: string;
  invoice_footer: string;
  invoice_thank_you: string;
  default_tax_rate: string;
  default_tax_name: string;
  default_patient_id_type: string;
  default_currency: string;
  tax_base: 'pre_discount' | 'post_discount';
  tax_rounding: 'nearest' | 'up' | 'down';
  card_colors: Record<CardKey, string>;
  text_color_mode: 'auto' | 'manual';
  text_color: string;
  acquisition_folder: string;
}

export type TextKey = {
  [K in keyof BrandingForm]: BrandingForm[K] extends string ? (string extends BrandingForm[K] ? K : never) : never;
}[keyof BrandingForm];

/** The invoicing currencies offered, in this order. */
export const OFFERED_CURRENCIES = ['USD', 'MXN', 'EUR', 'GBP', 'CAD', 'AUD', 'BRL', 'ARS', 'COP', 'CLP', 'PEN', 'CHF', 'JPY', 'INR'] as const;

const PLAIN_TEXTS = [
  'practice_name', 'tagline', 'logo_path', 'address', 'city', 'state', 'postal_code', 'country', 'phone', 'email',
  'website', 'tax_id', 'accent_color', 'regimen_fiscal', 'fiscal_name', 'invoice_footer', 'invoice_thank_you',
  'default_tax_name', 'default_patient_id_type', 'default_currency', 'acquisition_folder',
] as const;

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function formFromBranding(b: Branding): BrandingForm {
  const form = {} as Record<string, unknown>;
  for (const k of PLAIN_TEXTS) form[k] = text(b[k]);
  const rate = b.default_tax_rate;
  return {
    ...(form as Pick<BrandingForm, (typeof PLAIN_TEXTS)[number]>),
    primary_color: text(b.primary_color) || '#0066CC',
    secondary_color: text(b.secondary_color) || '#004499',
    default_tax_rate: typeof rate === 'number' && Number.isFinite(rate) ? formatNumberText(rate, 'en') : '',
    tax_base: b.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount',
    tax_rounding: b.tax_rounding === 'up' || b.tax_rounding === 'down' ? b.tax_rounding : 'nearest',
    card_colors: { ...DEFAULT_CARD_COLORS, ...(b.card_colors ?? {}) },
    text_color_mode: b.text_color_mode === 'manual' ? 'manual' : 'auto',
    text_color: text(b.text_color) || '#ffffff',
  };
}

const TRIMMED = ['default_tax_name', 'default_patient_id_type', 'accent_color', 'regimen_fiscal', 'fiscal_name', 'acquisition_folder', 'invoice_thank_you'] as const;

type Normal = Record<string, string | number | object | null>;

/** The values as they are stored: trimmed where that matters, blank as nothing, the rate as typed
 * in the language or nothing when blank (its field refuses text that is no number). */
export function normalise(form: BrandingForm, practiceName: string, language: Language): Normal {
  const out: Normal = { ...form, practice_name: practiceName };
  out.default_tax_rate = typedNumber(form.default_tax_rate, language);
  for (const k of TRIMMED) out[k] = form[k].trim() || null;
  out.default_currency = form.default_currency.trim().toUpperCase() || null;
  return out;
}

function same(a: unknown, b: unknown): boolean {
  const empty = (v: unknown) => v === null || v === undefined || v === '';
  if (empty(a) && empty(b)) return true;
  if (typeof a === 'object' || typeof b === 'object') return JSON.stringify(a) === JSON.stringify(b);
  return a === b;
}

/** The fields whose normalised values differ between the stored branding and the form. */
export function brandingPatch(stored: BrandingForm, form: BrandingForm, practiceName: string, language: Language): Partial<Branding> {
  const a = normalise(stored, stored.practice_name, language);
  const b = normalise(form, practiceName, language);
  const patch: Record<string, unknown> = {};
  for (const k of Object.keys(b)) if (!same(a[k], b[k])) patch[k] = b[k];
  return patch as Partial<Branding>;
}

/** The preset whose primary and secondary colours both equal the form's, if any. */
export function selectedPreset<P extends { id: string; primary: string; secondary: string }>(presets: readonly P[], form: BrandingForm): string | null {
  const p = presets.find((x) => x.primary.toLowerCase() === form.primary_color.toLowerCase() && x.secondary.toLowerCase() === form.secondary_color.toLowerCase());
  return p?.id ?? null;
}
