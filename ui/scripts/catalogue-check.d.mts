export function findProblems(input: {
  en: Record<string, string>;
  es: Record<string, string>;
  sources: Array<{ file: string; text: string }>;
}): { problems: string[]; used: number };
