// What the tooth chart and the periodontal section compute: tooth sets in drawing order, the
// dentition to draw, the open findings of a tooth, the chart's notices, and the perio checks and
// summary figures.
import { ageInYears } from '../../lib/dates';
import type { DentalCondition, PerioMeasurement } from '../../api/dental';
import { parseFdiTooth } from './toothNames';

export const CONDITION_CODES = ['caries', 'filling', 'sealant', 'crown', 'veneer', 'bridge', 'rct', 'implant', 'fracture', 'missing', 'extract', 'other'] as const;
export type ConditionCode = (typeof CONDITION_CODES)[number];

export const CONDITION_COLOURS: Record<ConditionCode, string> = {
  caries: '#ef4444',
  filling: '#3b82f6',
  sealant: '#84cc16',
  crown: '#eab308',
  veneer: '#ec4899',
  bridge: '#0d9488',
  rct: '#f97316',
  implant: '#8b5cf6',
  fracture: '#92400e',
  missing: '#9ca3af',
  extract: '#dc2626',
  other: '#64748b',
};
export const UNKNOWN_CONDITION_COLOUR = '#9ca3af';

export function conditionColour(code: string): string {
  return (CONDITION_COLOURS as Record<string, string>)[code] ?? UNKNOWN_CONDITION_COLOUR;
}

/** The surface letters offered on the chart, in their order. */
export const SURFACES = ['M', 'O', 'D', 'B', 'L'] as const;

export const UPPER_PERMANENT = [18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28];
export const LOWER_PERMANENT = [48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38];
export const UPPER_PRIMARY = [55, 54, 53, 52, 51, 61, 62, 63, 64, 65];
export const LOWER_PRIMARY = [85, 84, 83, 82, 81, 71, 72, 73, 74, 75];

/** A row of places; null is an empty place (primary rows of the mixed dentition). */
export type ChartRow = (number | null)[];

const padded = (teeth: number[]): ChartRow => [null, null, null, ...teeth, null, null, null];

export type Dentition = 'permanent' | 'mixed' | 'primary';
export const DENTITIONS: Dentition[] = ['permanent', 'mixed', 'primary'];

export function dentitionRows(mode: Dentition): ChartRow[] {
  if (mode === 'primary') return [UPPER_PRIMARY, LOWER_PRIMARY];
  if (mode === 'mixed') return [UPPER_PERMANENT, padded(UPPER_PRIMARY), padded(LOWER_PRIMARY), LOWER_PERMANENT];
  return [UPPER_PERMANENT, LOWER_PERMANENT];
}

export function drawnTeeth(mode: Dentition): number[] {
  return dentitionRows(mode).flat().filter((n): n is number => n !== null);
}

const CHART_TEETH = new Set([...UPPER_PERMANENT, ...LOWER_PERMANENT, ...UPPER_PRIMARY, ...LOWER_PRIMARY]);
export function isChartTooth(n: number): boolean {
  return CHART_TEETH.has(n);
}

export function patientAge(birth: string | null | undefined, today: Date = new Date()): number | null {
  if (!birth) return null;
  return ageInYears(birth, today);
}

export function dentitionForAge(age: number | null): Dentition {
  if (age === null) return 'permanent';
  if (age < 6) return 'primary';
  if (age <= 12) return 'mixed';
  return 'permanent';
}

/** Open findings of a tooth, newest first; ties keep the loaded order (a stable sort). */
export function openFindings(findings: readonly DentalCondition[], tooth: number): DentalCondition[] {
  return findings
    .filter((f) => f.tooth_fdi === tooth && !f.resolved_at)
    .sort((a, b) => (a.detected_at < b.detected_at ? 1 : a.detected_at > b.detected_at ? -1 : 0));
}

export function topFinding(findings: readonly DentalCondition[], tooth: number): DentalCondition | null {
  return openFindings(findings, tooth)[0] ?? null;
}

/** Drawn teeth on which one surface text (or the whole tooth) carries two or more open findings. */
export function conflictingTeeth(findings: readonly DentalCondition[], drawn: readonly number[]): number[] {
  return drawn.filter((tooth) => {
    const seen = new Set<string>();
    for (const f of openFindings(findings, tooth)) {
      const surface = f.surface ?? '';
      if (seen.has(surface)) return true;
      seen.add(surface);
    }
    return false;
  });
}

export function teethOutsideDentition(findings: readonly DentalCondition[], drawn: readonly number[]): number[] {
  const shown = new Set(drawn);
  const outside = new Set<number>();
  for (const f of findings) if (!f.resolved_at && !shown.has(f.tooth_fdi)) outside.add(f.tooth_fdi);
  return [...outside].sort((a, b) => a - b);
}

/** The newest open finding covering each surface letter of a tooth (findings with a surface only). */
export function surfaceFindings(open: readonly DentalCondition[]): Map<string, DentalCondition> {
  const out = new Map<string, DentalCondition>();
  for (const f of open) {
    if (!f.surface) continue;
    for (const letter of f.surface) {
      const key = letter === 'I' ? 'O' : letter === 'F' ? 'B' : letter === 'P' ? 'L' : letter;
      if (!out.has(key)) out.set(key, f);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Periodontal charting

export const PERIO_SITES = ['MB', 'B', 'DB', 'ML', 'L', 'DL'] as const;
export type PerioSite = (typeof PERIO_SITES)[number];
export const PERIO_MAX_MM = 15;

/** The catalogue key of a site's full name; lingual sites of upper teeth are palatal. */
export function siteNameKey(site: string, tooth: number): string {
  const upper = parseFdiTooth(tooth)?.arch === 'upper';
  const base = site.toLowerCase();
  if (upper && (site === 'ML' || site === 'L' || site === 'DL')) return `dental.perioSite.${base}Palatal`;
  return `dental.perioSite.${base}`;
}

export interface SiteInput {
  depth: string;
  recession: string;
  bleeding: boolean;
}

/** A typed millimetre value: null when empty, else the number (NaN when it does not read as one). */
export function millimetres(text: string): number | null {
  const trimmed = text.trim().replace(',', '.');
  if (trimmed === '') return null;
  return /^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(trimmed) ? Number(trimmed) : Number.NaN;
}

export interface PerioProblems {
  /** Fields outside 0 to 15 mm (or no number), as "DB PD", "L REC". */
  outOfRange: string[];
  /** Fields within range but not whole millimetres. */
  notWhole: string[];
}

/** Every filled field is checked before anything is written: in table order, depth before recession. */
export function perioProblems(inputs: Record<string, SiteInput>): PerioProblems {
  const outOfRange: string[] = [];
  const notWhole: string[] = [];
  for (const site of PERIO_SITES) {
    const input = inputs[site];
    if (!input) continue;
    for (const [text, tag] of [
      [input.depth, 'PD'],
      [input.recession, 'REC'],
    ] as const) {
      const value = millimetres(text);
      if (value === null) continue;
      if (!Number.isFinite(value) || value < 0 || value > PERIO_MAX_MM) outOfRange.push(`${site} ${tag}`);
      else if (!Number.isInteger(value)) notWhole.push(`${site} ${tag}`);
    }
  }
  return { outOfRange, notWhole };
}

export interface PerioWrite {
  site: PerioSite;
  pocket_depth_mm: number | null;
  recession_mm: number | null;
  bleeding: number;
}

/** The sites to write: all but those left empty that have nothing stored either. */
export function perioWrites(inputs: Record<string, SiteInput>, stored: ReadonlySet<string>): PerioWrite[] {
  const out: PerioWrite[] = [];
  for (const site of PERIO_SITES) {
    const input = inputs[site] ?? { depth: '', recession: '', bleeding: false };
    const depth = millimetres(input.depth);
    const recession = millimetres(input.recession);
    if (depth === null && recession === null && !input.bleeding && !stored.has(site)) continue;
    out.push({ site, pocket_depth_mm: depth, recession_mm: recession, bleeding: input.bleeding ? 1 : 0 });
  }
  return out;
}

export interface PerioSummary {
  bopPct: number;
  meanPd: number;
  sitesRecorded: number;
  calBySite: Map<string, number>;
}

const roundHalfUp = (value: number, decimals: number) => {
  const f = 10 ** decimals;
  return Math.floor(value * f + 0.5 + 1e-9) / f;
};

export function perioSummary(measurements: readonly PerioMeasurement[]): PerioSummary {
  const sitesRecorded = measurements.length;
  const bled = measurements.filter((m) => m.bleeding === 1).length;
  const depths = measurements.map((m) => m.pocket_depth_mm).filter((d): d is number => d !== null && d !== undefined);
  const calBySite = new Map<string, number>();
  for (const m of measurements) {
    if (m.pocket_depth_mm !== null && m.pocket_depth_mm !== undefined && m.recession_mm !== null && m.recession_mm !== undefined)
      calBySite.set(`${m.tooth_fdi}-${m.site}`, m.pocket_depth_mm + m.recession_mm);
  }
  return {
    bopPct: sitesRecorded ? roundHalfUp((bled / sitesRecorded) * 100, 0) : 0,
    meanPd: depths.length ? roundHalfUp(depths.reduce((a, b) => a + b, 0) / depths.length, 1) : 0,
    sitesRecorded,
    calBySite,
  };
}
