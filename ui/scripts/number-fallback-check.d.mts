export function findNumberFallbacks(sources: Array<{ file: string; text: string }>): string[];
