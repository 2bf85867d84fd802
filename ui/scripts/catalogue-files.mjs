// Reads the text catalogue of one language from its area files (ui/src/i18n/catalogue/<lang>/<area>.json)
// into one map, checking that every file holds only keys of its own area.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const catalogueDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'i18n', 'catalogue');

/**
 * @param {string} lang
 * @param {string} [dir]
 * @returns {{ texts: Record<string, string>, problems: string[] }}
 */
export function readCatalogueFiles(lang, dir = catalogueDir) {
  const texts = {};
  const problems = [];
  for (const name of readdirSync(join(dir, lang)).filter((n) => n.endsWith('.json')).sort()) {
    const area = name.slice(0, -'.json'.length);
    const file = JSON.parse(readFileSync(join(dir, lang, name), 'utf8'));
    for (const [key, text] of Object.entries(file)) {
      if (!key.startsWith(`${area}.`)) problems.push(`${key}: in ${lang}/${name}, which holds the area ${area}`);
      texts[key] = text;
    }
  }
  return { texts, problems };
}

/** The merged catalogue of one language. */
export function readCatalogue(lang, dir = catalogueDir) {
  return readCatalogueFiles(lang, dir).texts;
}
