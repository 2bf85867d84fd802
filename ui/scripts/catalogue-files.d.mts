export const catalogueDir: string;
export function readCatalogueFiles(lang: string, dir?: string): { texts: Record<string, string>; problems: string[] };
export function readCatalogue(lang: string, dir?: string): Record<string, string>;
