export const FUNCTION_LINE_LIMIT: number;
export const NOT_YET_CUT: string[];
export function measureFunctions(sources: Array<{ file: string; text: string }>): Array<{ file: string; line: number; name: string; lines: number }>;
export function findLongFunctions(sources: Array<{ file: string; text: string }>, limit?: number, pending?: string[]): string[];
