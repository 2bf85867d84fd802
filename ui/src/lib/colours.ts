/** Six hex digits, with or without "#", as red, green and blue; null when unreadable. */
export function parseColour(colour: string | null | undefined): [number, number, number] | null {
  const m = /^#?([0-9a-fA-F]{6})$/.exec((colour ?? '').trim());
  if (!m) return null;
  const n = Number.parseInt(m[1]!, 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** WCAG 2 relative luminance; 0 for an unreadable colour. */
export function luminance(colour: string | null | undefined): number {
  const rgb = parseColour(colour);
  if (!rgb) return 0;
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function isLightColor(colour: string | null | undefined): boolean {
  return luminance(colour) > 0.179;
}

export function contrastTextColor(colour: string | null | undefined): '#000000' | '#FFFFFF' {
  return isLightColor(colour) ? '#000000' : '#FFFFFF';
}

/** "r g b" for a CSS variable. */
export function rgbTriplet(colour: string): string | null {
  const rgb = parseColour(colour);
  return rgb ? rgb.join(' ') : null;
}
