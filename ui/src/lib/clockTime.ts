import type { TextLookup } from '../i18n/lookup';

/** "14:05" → "2:05 PM"; anything it cannot read is returned unchanged. */
export function formatClockTime(time: string, t: TextLookup): string {
  if (!time) return time;
  const colon = time.indexOf(':');
  if (colon < 0) return time;
  const hourText = time.slice(0, colon);
  const minutes = time.slice(colon + 1);
  if (!minutes || !/^\s*\d+\s*$/.test(hourText)) return time;
  const hour = Number(hourText);
  const suffix = hour >= 12 ? t('time.pm') : t('time.am');
  return `${hour % 12 === 0 ? 12 : hour % 12}:${minutes} ${suffix}`;
}

/** The local time of day of a moment, written as every page writes times. */
export function formatClockOf(at: Date, t: TextLookup): string {
  return formatClockTime(`${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`, t);
}
