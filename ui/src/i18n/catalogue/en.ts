import type { Texts } from '../catalogue';

// Every area file of the language, merged into one map (bundled as one chunk per language).
const areas = import.meta.glob<Texts>('./en/*.json', { eager: true, import: 'default' });
const texts: Record<string, string> = {};
for (const area of Object.values(areas)) Object.assign(texts, area);

export default texts as Texts;
