import { describe, expect, it } from 'vitest';
import { dmftOf, isPermanentTooth, type DmftFinding } from '../src/lib/dmft';

const f = (tooth_fdi: number, condition_code: string, indication: string | null = null, resolved_at: string | null = null): DmftFinding => ({
  tooth_fdi,
  condition_code,
  indication,
  resolved_at,
});

describe('DMFT index', () => {
  it.each([
    ['an empty chart', [], [0, 0, 0]],
    ['caries outranks a filling on the same tooth', [f(16, 'filling'), f(16, 'caries')], [1, 0, 0]],
    ['caries outranks a loss on the same tooth', [f(47, 'missing'), f(47, 'caries')], [1, 0, 0]],
    ['a loss outranks a filling on the same tooth', [f(48, 'filling'), f(48, 'missing')], [0, 1, 0]],
    ['a loss charted before its reason was asked counts', [f(26, 'missing'), f(27, 'extract', 'caries')], [0, 2, 0]],
    ['a loss for another reason is left out, the tooth\'s filling still counts', [f(36, 'missing', 'other'), f(37, 'extract', 'other'), f(37, 'filling')], [0, 0, 1]],
    ['every restoration counts as filled, once per tooth', [f(11, 'veneer'), f(21, 'bridge'), f(22, 'crown'), f(23, 'rct'), f(24, 'filling'), f(24, 'crown')], [0, 0, 5]],
    ['resolved findings are ignored', [f(46, 'caries', null, '2026-01-02T10:00:00Z'), f(46, 'rct')], [0, 0, 1]],
    ['findings without a class count nowhere', [f(31, 'fracture'), f(32, 'other'), f(33, 'watch')], [0, 0, 0]],
    ['primary and unknown teeth are left out', [f(55, 'caries'), f(85, 'missing'), f(19, 'filling'), f(50, 'caries'), f(10, 'caries'), f(0, 'caries')], [0, 0, 0]],
    [
      'a whole chart',
      [f(16, 'filling'), f(16, 'caries'), f(47, 'missing'), f(47, 'caries'), f(26, 'missing'), f(27, 'extract', 'caries'), f(48, 'filling'), f(48, 'missing'),
        f(36, 'missing', 'other'), f(37, 'filling'), f(11, 'veneer'), f(21, 'bridge'), f(46, 'crown', null, '2025-05-01'), f(46, 'rct'), f(55, 'caries')],
      [2, 3, 4],
    ],
  ] as const)('%s', (_name, findings, [decayed, missing, filled]) => {
    expect(dmftOf(findings)).toEqual({ decayed, missing, filled, total: decayed + missing + filled });
  });

  it('knows the 32 permanent teeth', () => {
    const all = Array.from({ length: 100 }, (_, i) => i).filter(isPermanentTooth);
    expect(all).toHaveLength(32);
    expect(all.slice(0, 8)).toEqual([11, 12, 13, 14, 15, 16, 17, 18]);
    expect(all.at(-1)).toBe(48);
  });
});
