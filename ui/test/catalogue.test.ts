import { describe, expect, it } from 'vitest';
import { findProblems } from '../scripts/catalogue-check.mjs';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const es = readCatalogue('es');

describe('catalogue check', () => {
  const base = { en: { 'common.save': 'Save', 'status.peers': '{count} peers' }, es: { 'common.save': 'Guardar', 'status.peers': '{count} dispositivos' } };

  it.each([
    ['a clean catalogue', base, "t('common.save')", []],
    ['a key missing in Spanish', { ...base, en: { ...base.en, 'common.x': 'X' } }, '', ['common.x: missing in Spanish']],
    ['an empty Spanish text', { ...base, es: { ...base.es, 'common.save': ' ' } }, '', ['common.save: empty Spanish text']],
    ['a lost placeholder', { ...base, es: { ...base.es, 'status.peers': 'dispositivos' } }, '', ['status.peers: placeholders differ (en: {count}; es: none)']],
    ['a key the code uses but the catalogue lacks', base, "t('common.saveAll', 'Save all')", ['common.saveAll: used in a.ts but not in the catalogue']],
    ['a dynamic prefix nothing matches', base, 'const k = `audit.entity.${name}`;', ['audit.entity.*: no catalogue key has this prefix (a.ts)']],
    ['unrelated dotted strings', base, "import x from './a.json'; const e = 'sync://data-updated'; const f = 'en.json';", []],
  ])('%s', (_name, cat, code, expected) => {
    expect(findProblems({ ...cat, sources: [{ file: 'a.ts', text: code }] }).problems).toEqual(expected);
  });

  it('holds 4,007 keys in both languages, English never left in the Spanish for whole sentences', () => {
    expect(Object.keys(en)).toHaveLength(4007);
    expect(Object.keys(es).sort()).toEqual(Object.keys(en).sort());
    const untranslated = Object.keys(en).filter((k) => {
      const text = (en as Record<string, string>)[k]!;
      return text.split(' ').filter((w) => /^[a-z]{3,}$/i.test(w)).length >= 4 && (es as Record<string, string>)[k] === text;
    });
    expect(untranslated).toEqual([]);
  });

  it('keeps the quoted texts of the interface', () => {
    const pick = (k: string) => [(en as Record<string, string>)[k], (es as Record<string, string>)[k]];
    expect(pick('common.saving')).toEqual(['Saving...', 'Guardando...']);
    expect(pick('common.loadFailed')).toEqual([
      'Could not load everything. What you see may be incomplete.',
      'No se pudo cargar todo. Es posible que la información mostrada esté incompleta.',
    ]);
    expect(pick('permissions.users:manage')).toEqual(['Access roles and audit trail: Manage', 'Roles de acceso y registro de auditoría: gestionar']);
    expect(pick('nav.category.clinical')).toEqual(['Clinical Care', 'Atención clínica']);
    expect(pick('validation.minLength')).toEqual(['Minimum length is {{n}}', 'La longitud mínima es {{n}}']);
  });
});
