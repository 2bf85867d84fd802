// Finds problems in the text catalogue: keys missing from one language, empty texts, placeholders
// that differ between the languages, and keys written in the code that the catalogue lacks.

const placeholders = (text) => [...new Set(text.match(/\{\{?\w+\}?\}/g) ?? [])].sort().join(' ');

/**
 * @param {{ en: Record<string, string>, es: Record<string, string>, sources: Array<{ file: string, text: string }> }} input
 * @returns {{ problems: string[], used: number }}
 */
export function findProblems({ en, es, sources }) {
  const problems = [];
  for (const [a, b, name] of [[en, es, 'Spanish'], [es, en, 'English']]) {
    for (const key of Object.keys(a)) if (!(key in b)) problems.push(`${key}: missing in ${name}`);
  }
  for (const [key, text] of Object.entries(en)) {
    if (typeof text !== 'string' || text.trim() === '') problems.push(`${key}: empty English text`);
    const other = es[key];
    if (typeof other !== 'string') continue;
    if (other.trim() === '') problems.push(`${key}: empty Spanish text`);
    else if (placeholders(text) !== placeholders(other)) {
      problems.push(`${key}: placeholders differ (en: ${placeholders(text) || 'none'}; es: ${placeholders(other) || 'none'})`);
    }
  }
  // Keys in the code: quoted "area.name" literals whose area is one of the catalogue's areas.
  const keys = Object.keys(en);
  const areas = new Set(keys.map((k) => k.slice(0, k.indexOf('.'))));
  let used = 0;
  for (const { file, text } of sources) {
    for (const m of text.matchAll(/(['"`])([A-Za-z][A-Za-z0-9]*)\.([A-Za-z0-9_.:-]+)\1/g)) {
      if (!areas.has(m[2])) continue;
      const key = `${m[2]}.${m[3]}`;
      used += 1;
      if (!(key in en)) problems.push(`${key}: used in ${file} but not in the catalogue`);
    }
    // A text written beside its key in the code must be the catalogue's English text.
    for (const m of text.matchAll(/\b(?:t|translateNow)\(\s*(['"])([A-Za-z][A-Za-z0-9]*\.[A-Za-z0-9_.:-]+)\1\s*,\s*(['"])((?:\\.|(?!\3)[^\\])*)\3\s*[,)]/g)) {
      const key = m[2];
      const inline = m[4].replace(/\\(.)/g, '$1');
      if (key in en && inline !== '' && inline !== en[key]) problems.push(`${key}: the text beside the key in ${file} differs from the catalogue`);
    }
    // Keys built from a fixed prefix, e.g. `audit.entity.${singular}`.
    for (const m of text.matchAll(/`([A-Za-z][A-Za-z0-9]*\.[A-Za-z0-9_.]*\.)\$\{/g)) {
      if (!keys.some((k) => k.startsWith(m[1]))) problems.push(`${m[1]}*: no catalogue key has this prefix (${file})`);
    }
  }
  return { problems, used };
}
