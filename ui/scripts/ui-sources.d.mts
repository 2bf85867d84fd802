export function readUiSources(root?: string): Array<{ file: string; text: string }>;
