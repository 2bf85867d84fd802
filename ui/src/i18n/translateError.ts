import type { Language } from './catalogue';
import { lookup } from './lookup';
import { BOUNDED_FIELDS, CODED_ES_EN, EXACT_ES, FIELD_BOUNDS, LEADING_ES, PATTERN_ES, PLAIN_WORDS, TEXT_FIELD_WORDS } from './systemMessages';
import { unitWord } from '../lib/labels';

const PERMISSION_DENIED = /^PERMISSION_DENIED: ([a-z]+:[a-z]+)$/;

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

interface PatternRow {
  source: string;
  re: RegExp;
  spanish: string;
}

const EXACT = new Map<string, string>(EXACT_ES.map(([en, es]) => [en, es]));

/** The parts that must be digits: every number of the file-size row, the count of the unlock rows. */
function partExpression(source: string, index: number): string {
  if (source.startsWith('File is too large: ')) return '(\\d+)';
  if (source.startsWith('Unlocked <1> ') && index === 1) return '(\\d+)';
  return '(.+?)';
}

function patternOf(source: string): { source: string; re: RegExp } {
  const re = source
    .split(/(<\d+>)/)
    .map((piece) => {
      const m = /^<(\d+)>$/.exec(piece);
      return m ? partExpression(source, Number(m[1])) : escapeRegExp(piece);
    })
    .join('');
  return { source, re: new RegExp(`^${re}$`, 's') };
}

const PATTERNS: PatternRow[] = PATTERN_ES.map(([source, spanish]) => ({ ...patternOf(source), spanish }));

// The rows that name a quantity and its unit: the parts (counted from 0) holding each.
const UNIT_PARTS = new Map<string, { quantity: number; unit: number }>([
  ['Insufficient stock for <1>. Total: <2> <3>, Reserved: <4>, Available: <5>, Requested: <6>', { quantity: 1, unit: 2 }],
  ['Insufficient available stock. Available: <1> <2> (Total: <3>, Reserved: <4>), Requested: <5>', { quantity: 0, unit: 1 }],
  ['Cannot remove <1> <2> of <3>. Total: <4>, Reserved for upcoming appointments: <5>, Available to remove: <6>', { quantity: 0, unit: 1 }],
  ['Cannot set stock to <1> <2>: <3> unit(s) are currently reserved for upcoming appointments.', { quantity: 0, unit: 1 }],
  ['Cannot set <1> stock to <2> <3>: <4> is currently reserved for upcoming appointments.', { quantity: 1, unit: 2 }],
  ['Cannot move <1> <2> of <3>. Total: <4>, Reserved for upcoming appointments: <5>, Available to remove: <6>', { quantity: 0, unit: 1 }],
]);

const PLAIN = PLAIN_WORDS.map(([source, en, es]) => ({ ...patternOf(source), en, es }));

const BOUNDS = FIELD_BOUNDS.map(([source, en, es]) => ({ ...patternOf(source), en, es }));
const FIELD_WORDS = new Map(BOUNDED_FIELDS.map(([source, en, es]) => [source, { en, es }]));
const TEXT_FIELDS = new Map(TEXT_FIELD_WORDS.map(([key, en, es]) => [key, { en, es }]));

function plainWords(text: string, language: Language): string | null {
  for (const row of PLAIN) {
    const m = row.re.exec(text);
    if (m) return (language === 'es' ? row.es : row.en).replace(/\$(\d)/g, (_, d: string) => m[Number(d)] ?? '');
  }
  for (const row of BOUNDS) {
    const m = row.re.exec(text);
    const field = m && FIELD_WORDS.get(m[1]!);
    if (field) return (language === 'es' ? row.es : row.en).replace('{what}', field[language]);
  }
  return null;
}

function permissionText(language: Language, permission: string): string {
  const label = lookup(language, `permissions.${permission}`, permission);
  return language === 'es'
    ? `Su rol de acceso no le permite hacer esto (${label}). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.`
    : `Your access role does not allow this (${label}). If you need it, ask an owner or an administrator of this practice to change your role.`;
}

function computed(source: string, parts: string[]): string | null {
  if (source.startsWith('Unlocked <1> database(s).')) {
    const n = parts[0]!;
    const head = n === '1' ? 'Se desbloqueó 1 base de datos.' : `Se desbloquearon ${n} bases de datos.`;
    return parts.length > 1 ? `${head} Esta clave no abre: ${parts[1]}.` : head;
  }
  if (source.startsWith('File is too large: ')) {
    const mb = Math.round(Number(parts[1]) / 1048576);
    return `Ese archivo supera el límite de ${mb} MB. Elija un archivo más pequeño.`;
  }
  return null;
}

function spanish(text: string): string {
  const exact = EXACT.get(text);
  if (exact !== undefined) return exact;
  for (const row of PATTERNS) {
    const m = row.re.exec(text);
    if (!m) continue;
    const parts = m.slice(1);
    // A stock unit the system names by its code reads as the word for that quantity.
    const unit = UNIT_PARTS.get(row.source);
    if (unit) parts[unit.unit] = unitWord((k, f) => lookup('es', k, f), Number(parts[unit.quantity]), parts[unit.unit]);
    const c = computed(row.source, parts);
    if (c !== null) return c;
    return row.spanish.replace(/\$(\d)/g, (_, d: string) => parts[Number(d) - 1] ?? '');
  }
  for (const [lead, es] of LEADING_ES) {
    if (text.startsWith(lead)) return es + text.slice(lead.length);
  }
  return text;
}

// Refusals opened by a code: the kind is the code, the field the key between backquotes; the rest of
// the text, written for the program's developers, is not read for words.
const CODED_TEXT = /^(TEXT_TOO_LONG|TEXT_CONTROL_CHARACTERS): `([^`]+)`(?: is too long: (\d+) characters, at most (\d+)\.)?/;
const SEARCH_TOO_LONG = /^SEARCH_TOO_LONG: .*?(\d+) characters \(limit (\d+)\)/;

/** The field a refusal with a code names (the argument's key), or null for any other text. */
export function refusedKey(text: string): string | null {
  return CODED_TEXT.exec(text)?.[2] ?? null;
}

function codedText(text: string, language: Language): string | null {
  const coded = CODED_TEXT.exec(text);
  if (coded) {
    const words = TEXT_FIELDS.get(coded[2]!);
    const what = words ? words[language] : language === 'es' ? 'este texto' : 'this text';
    const row = CODED_ES_EN[coded[1] as keyof typeof CODED_ES_EN][language];
    const sentence = row.replace('{what}', what).replace('{n}', coded[3] ?? '').replace('{max}', coded[4] ?? '');
    return sentence.charAt(0).toUpperCase() + sentence.slice(1);
  }
  const search = SEARCH_TOO_LONG.exec(text);
  if (search) return CODED_ES_EN.SEARCH_TOO_LONG[language].replace('{n}', search[1]!).replace('{max}', search[2]!);
  return null;
}

/** A system error text as the member should read it in the interface language. */
export function translateError(text: string, language: Language): string {
  try {
    const coded = codedText(text, language);
    if (coded !== null) return coded;
    const denied = PERMISSION_DENIED.exec(text);
    if (denied) return permissionText(language, denied[1]!);
    const plain = plainWords(text, language);
    if (plain !== null) return plain;
    if (language === 'en') return text;
    return spanish(text);
  } catch {
    return text;
  }
}
