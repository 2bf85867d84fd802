// The DMFT index of one patient's chart: how many permanent teeth are decayed, missing through
// caries, or filled, each tooth counted once under its most telling finding.

export interface DmftFinding {
  tooth_fdi: number;
  condition_code: string;
  indication: string | null;
  resolved_at: string | null;
}

export interface Dmft {
  decayed: number;
  missing: number;
  filled: number;
  total: number;
}

type DmftClass = 'D' | 'M' | 'F';

const FILLED: ReadonlySet<string> = new Set(['filling', 'crown', 'veneer', 'rct', 'bridge']);
/** Decayed outranks missing, which outranks filled. */
const RANK: Record<DmftClass, number> = { D: 0, M: 1, F: 2 };

/** FDI 11–18, 21–28, 31–38 and 41–48: the 32 permanent teeth. */
export function isPermanentTooth(fdi: number): boolean {
  if (!Number.isInteger(fdi)) return false;
  const quadrant = Math.floor(fdi / 10);
  const tooth = fdi % 10;
  return quadrant >= 1 && quadrant <= 4 && tooth >= 1 && tooth <= 8;
}

function classOf(f: DmftFinding): DmftClass | null {
  if (f.condition_code === 'caries') return 'D';
  // A tooth lost for another reason (orthodontics, trauma, periodontal disease) is left out of the
  // score; one charted before the reason was asked for still counts.
  if (f.condition_code === 'missing' || f.condition_code === 'extract') return f.indication === 'other' ? null : 'M';
  if (FILLED.has(f.condition_code)) return 'F';
  return null;
}

export function dmftOf(findings: readonly DmftFinding[]): Dmft {
  const byTooth = new Map<number, DmftClass>();
  for (const f of findings) {
    if (f.resolved_at || !isPermanentTooth(f.tooth_fdi)) continue;
    const c = classOf(f);
    if (!c) continue;
    const had = byTooth.get(f.tooth_fdi);
    if (!had || RANK[c] < RANK[had]) byTooth.set(f.tooth_fdi, c);
  }
  const out: Dmft = { decayed: 0, missing: 0, filled: 0, total: 0 };
  for (const c of byTooth.values()) {
    if (c === 'D') out.decayed += 1;
    else if (c === 'M') out.missing += 1;
    else out.filled += 1;
  }
  out.total = out.decayed + out.missing + out.filled;
  return out;
}
