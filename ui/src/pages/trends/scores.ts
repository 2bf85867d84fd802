// Severity bands of the questionnaires and scales a trends chart rates.

export type Severity = 'none' | 'normal' | 'minimal' | 'mild' | 'moderate' | 'moderatelySevere' | 'severe';

interface Scale {
  range: [number, number];
  bands: Array<[number, number, Severity]>;
  caveatKey?: string;
}

const SCALES: Record<string, Scale> = {
  phq9: { range: [0, 27], bands: [[0, 4, 'minimal'], [5, 9, 'mild'], [10, 14, 'moderate'], [15, 19, 'moderatelySevere'], [20, 27, 'severe']] },
  gad7: { range: [0, 21], bands: [[0, 4, 'minimal'], [5, 9, 'mild'], [10, 14, 'moderate'], [15, 21, 'severe']] },
  mmse: { range: [0, 30], bands: [[24, 30, 'normal'], [18, 23, 'mild'], [10, 17, 'moderate'], [0, 9, 'severe']], caveatKey: 'score.mmseCaveat' },
  pain: { range: [0, 10], bands: [[0, 0, 'none'], [1, 3, 'mild'], [4, 6, 'moderate'], [7, 10, 'severe']] },
};

export const SEVERITY_TONE: Record<Severity, 'green' | 'yellow' | 'orange' | 'red'> = {
  none: 'green',
  normal: 'green',
  minimal: 'green',
  mild: 'yellow',
  moderate: 'orange',
  moderatelySevere: 'red',
  severe: 'red',
};

export interface SeverityResult {
  severity: Severity;
  labelKey: string;
  caveatKey?: string;
}

export function scoreSeverity(key: string, value: number): SeverityResult | null {
  const scale = SCALES[key];
  if (!scale || !Number.isFinite(value) || value < scale.range[0] || value > scale.range[1]) return null;
  const band = scale.bands.find(([lo, hi]) => value >= lo && value <= hi);
  if (!band) return null;
  return { severity: band[2], labelKey: `score.${band[2]}`, ...(scale.caveatKey ? { caveatKey: scale.caveatKey } : {}) };
}
