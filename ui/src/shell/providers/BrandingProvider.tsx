import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { contrastTextColor, isLightColor, rgbTriplet } from '../../lib/colours';
import { setDefaultCurrency } from '../../lib/moneyFormat';
import { getBranding, saveBranding as storeBranding } from '../../api/practice';

export type CardKey = 'patients' | 'today' | 'week' | 'completed' | 'revenue' | 'profit';

export interface Branding {
  practice_name?: string | null;
  tagline?: string | null;
  logo_path?: string | null;
  primary_color?: string | null;
  secondary_color?: string | null;
  accent_color?: string | null;
  card_colors?: Partial<Record<CardKey, string>> | null;
  text_color_mode?: string | null;
  text_color?: string | null;
  default_currency?: string | null;
  regimen_fiscal?: string | null;
  fiscal_name?: string | null;
  [field: string]: unknown;
}

export const DEFAULT_CARD_COLORS: Record<CardKey, string> = {
  patients: '#3b82f6',
  today: '#22c55e',
  week: '#a855f7',
  completed: '#6b7280',
  revenue: '#10b981',
  profit: '#10b981',
};

export const DEFAULT_BRANDING: Branding = {
  practice_name: 'My Practice',
  primary_color: '#2563eb',
  secondary_color: '#1d4ed8',
  accent_color: '#06b6d4',
  card_colors: DEFAULT_CARD_COLORS,
  text_color_mode: 'auto',
  regimen_fiscal: null,
  fiscal_name: null,
};

export const COLOUR_PRESETS = [
  { id: 'default', name: 'Default Blue', primary: '#2563eb', secondary: '#1d4ed8', cards: DEFAULT_CARD_COLORS },
  {
    id: 'medical', name: 'Medical Teal', primary: '#0d9488', secondary: '#0f766e',
    cards: { patients: '#0d9488', today: '#22c55e', week: '#06b6d4', completed: '#64748b', revenue: '#059669', profit: '#059669' },
  },
  {
    id: 'professional', name: 'Professional Slate', primary: '#475569', secondary: '#334155',
    cards: { patients: '#475569', today: '#16a34a', week: '#7c3aed', completed: '#64748b', revenue: '#059669', profit: '#059669' },
  },
  {
    id: 'warm', name: 'Warm Rose', primary: '#e11d48', secondary: '#be123c',
    cards: { patients: '#e11d48', today: '#f97316', week: '#db2777', completed: '#78716c', revenue: '#059669', profit: '#059669' },
  },
] as const;

/** Text colour on a background: the manual colour when chosen, else black or white by contrast. */
export function textColourFor(b: Branding, background: string | null | undefined): string {
  if (b.text_color_mode === 'manual' && b.text_color) return b.text_color;
  return contrastTextColor(background);
}

export function applyColours(b: Branding, root: HTMLElement = document.documentElement): void {
  const set = (name: string, v: string | null) => {
    if (v !== null) root.style.setProperty(name, v);
  };
  if (b.primary_color) {
    const rgb = rgbTriplet(b.primary_color);
    set('--color-primary-500', rgb);
    set('--color-primary-600', rgb);
    set('--color-primary-fg', rgbTriplet(textColourFor(b, b.primary_color)));
  }
  if (b.secondary_color) set('--color-secondary-fg', rgbTriplet(textColourFor(b, b.secondary_color)));
  if (b.accent_color) set('--color-accent-fg', rgbTriplet(textColourFor(b, b.accent_color)));
  for (const [key, colour] of Object.entries(b.card_colors ?? {})) {
    if (!colour) continue;
    set(`--color-card-${key}`, rgbTriplet(colour));
    set(`--color-card-${key}-hex`, colour);
    set(`--color-card-${key}-fg`, textColourFor(b, colour));
  }
}

function withDefaults(b: Branding): Branding {
  return { ...b, card_colors: b.card_colors ?? DEFAULT_CARD_COLORS, text_color_mode: b.text_color_mode ?? 'auto' };
}

export interface BrandingValue {
  branding: Branding;
  brandingLoaded: boolean;
  savedBranding: Branding;
  primaryTextColor: string;
  secondaryTextColor: string;
  accentTextColor: string;
  loadBranding: () => Promise<void>;
  saveBranding: (b: Branding) => Promise<void>;
  saveBrandingFields: (fields: Partial<Branding>) => Promise<void>;
  previewColors: (fields: Partial<Branding>) => void;
  resetPreview: () => void;
  getContrastColor: (colour: string) => string;
  isLightColor: (colour: string) => boolean;
}

const BrandingContext = createContext<BrandingValue | null>(null);

export function BrandingProvider({ children }: { children: ReactNode }) {
  const [branding, setBranding] = useState<Branding>(DEFAULT_BRANDING);
  const [saved, setSaved] = useState<Branding>(DEFAULT_BRANDING);
  const [loaded, setLoaded] = useState(false);

  const adopt = useCallback((b: Branding) => {
    setBranding(b);
    setSaved(b);
    applyColours(b);
    setDefaultCurrency(b.default_currency);
  }, []);

  const loadBranding = useCallback(async () => {
    try {
      const b = await getBranding();
      adopt(b ? withDefaults(b) : DEFAULT_BRANDING);
      setLoaded(true);
    } catch (e) {
      console.error('Failed to load branding:', e);
      adopt(DEFAULT_BRANDING);
    }
  }, [adopt]);

  const saveBranding = useCallback(
    async (b: Branding) => {
      try {
        await storeBranding(b);
      } catch (e) {
        console.error('Failed to save branding:', e);
        throw e;
      }
      adopt(withDefaults(b));
    },
    [adopt],
  );

  const saveBrandingFields = useCallback(
    async (fields: Partial<Branding>) => {
      await storeBranding(fields);
      await loadBranding();
    },
    [loadBranding],
  );

  const previewColors = useCallback((fields: Partial<Branding>) => {
    setBranding((cur) => {
      const next = { ...cur, ...fields };
      applyColours(next);
      return next;
    });
  }, []);

  const resetPreview = useCallback(() => {
    setBranding(saved);
    applyColours(saved);
  }, [saved]);

  const value = useMemo<BrandingValue>(
    () => ({
      branding,
      brandingLoaded: loaded,
      savedBranding: saved,
      primaryTextColor: textColourFor(branding, branding.primary_color),
      secondaryTextColor: textColourFor(branding, branding.secondary_color),
      accentTextColor: textColourFor(branding, branding.accent_color),
      loadBranding,
      saveBranding,
      saveBrandingFields,
      previewColors,
      resetPreview,
      getContrastColor: contrastTextColor,
      isLightColor,
    }),
    [branding, loaded, saved, loadBranding, saveBranding, saveBrandingFields, previewColors, resetPreview],
  );
  return <BrandingContext.Provider value={value}>{children}</BrandingContext.Provider>;
}

export function useBranding(): BrandingValue | null {
  return useContext(BrandingContext);
}
