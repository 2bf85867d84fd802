// The English texts whose wording is settled beside their catalogue key: the catalogue holds each
// exactly (words, case, punctuation and placeholders), so a rewording shows here rather than on a
// screen. The list (fixtures/keyedTexts.json) also names the few texts kept in other words, each with
// its reason; those are not compared.
import { describe, expect, it } from 'vitest';
import list from './fixtures/keyedTexts.json';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const texts = list.texts as Record<string, string>;
const kept = list.kept as Record<string, string>;

describe('settled English texts', () => {
  it('are the catalogue texts, word for word', () => {
    const differing = Object.entries(texts)
      .filter(([key, text]) => en[key] !== text)
      .map(([key, text]) => ({ key, settled: text, catalogue: en[key] ?? null }));
    expect(differing).toEqual([]);
  });

  it('keep their other wording only where the list says why, and those keys exist', () => {
    for (const [key, why] of Object.entries(kept)) {
      expect(texts[key], key).toBeUndefined();
      expect(why.trim().length, key).toBeGreaterThan(0);
      expect(en[key], key).toBeTypeOf('string');
    }
  });
});
