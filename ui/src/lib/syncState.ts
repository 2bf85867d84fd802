// Rules of the LAN sync display that do not depend on React: what the last error means, how a peer's
// own name is shown, and the waits between retried flushes.

export const ADMISSION_REASONS = {
  not_admitted: 'notAdmitted',
  key_proof_failed: 'keyProofFailed',
  revoked: 'revoked',
  identity_not_verified: 'identityNotVerified',
  key_not_trusted: 'keyNotTrusted',
  not_active_member: 'notActiveMember',
  clock_out_of_step: 'clockOutOfStep',
} as const;

export type AdmissionKind = (typeof ADMISSION_REASONS)[keyof typeof ADMISSION_REASONS] | 'refused';

/** How far this device's clock is from the host's, when the host said (seconds, ahead or behind). */
export interface ClockDifference {
  seconds: number;
  ahead: boolean;
}

export type SyncTrouble =
  | { kind: 'admission'; reason: AdmissionKind; clock?: ClockDifference }
  | { kind: 'serverBlocked' | 'leaderUnreachable' | 'bootstrapClash' | 'bootstrapFailed' | 'unknown' };

/**
 * The trouble a coordinator error names, by its kind where it carries one (a clash of the practice's
 * rows) and else by its words; the first rule that matches wins, a blank text is none.
 */
export function classifyTrouble(error: string | null | undefined, kind?: string | null): SyncTrouble | null {
  if (!error || error.trim() === '') return null;
  const admission = /ADMISSION_REFUSED:([a-z_]+)/.exec(error);
  if (admission) {
    const reason = admission[1]!;
    const known = Object.prototype.hasOwnProperty.call(ADMISSION_REASONS, reason)
      ? ADMISSION_REASONS[reason as keyof typeof ADMISSION_REASONS]
      : 'refused';
    const clock = /clock is (\d+) s (ahead|behind)/.exec(error);
    if (known === 'clockOutOfStep' && clock) {
      return { kind: 'admission', reason: known, clock: { seconds: Number(clock[1]), ahead: clock[2] === 'ahead' } };
    }
    return { kind: 'admission', reason: known };
  }
  const lower = error.toLowerCase();
  if (lower.includes('could not start its sync server')) return { kind: 'serverBlocked' };
  if (lower.includes('could not reach the sync leader')) return { kind: 'leaderUnreachable' };
  if (kind === 'clash') return { kind: 'bootstrapClash' };
  if (lower.includes('could not import the practice data') || lower.includes('could not assemble the practice data')) {
    return { kind: 'bootstrapFailed' };
  }
  return { kind: 'unknown' };
}

/** The catalogue key of a trouble's text. */
export function troubleKey(trouble: SyncTrouble): string {
  if (trouble.kind !== 'admission') return `settings.devices.trouble.${trouble.kind}`;
  const clock = trouble.clock ? (trouble.clock.ahead ? 'Ahead' : 'Behind') : '';
  return `settings.devices.trouble.admission.${trouble.reason}${clock}`;
}

/** A trouble's text, with how far apart the clocks are when that is known. */
export function troubleText(
  t: (key: string) => string,
  fill: (text: string, values: Record<string, string | number>) => string,
  trouble: SyncTrouble,
): string {
  const text = t(troubleKey(trouble));
  return trouble.kind === 'admission' && trouble.clock ? fill(text, { seconds: trouble.clock.seconds }) : text;
}

/** Network troubles show the raw error beside the explanation. */
export function isNetworkTrouble(trouble: SyncTrouble | null): boolean {
  return trouble?.kind === 'serverBlocked' || trouble?.kind === 'leaderUnreachable';
}

/**
 * A name a peer chose for itself, safe to show: control characters (C0, DEL, C1 and the bidirectional
 * overrides that reorder what follows) become blanks, runs of blanks one blank, ends trimmed.
 */
export function cleanPeerText(text: string | null | undefined): string {
  if (!text) return '';
  return text
    .replace(/[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

/** Waits before the retried flushes after peers appear: 1, 2, 4, 8 and 15 seconds. */
export const FLUSH_RETRY_ATTEMPTS = 5;
export function flushRetryDelay(attempt: number): number {
  return Math.min(1_000 * 2 ** attempt, 15_000);
}

/** The kept sync version: a non-negative decimal, anything else 0. */
export function parseSyncVersion(text: string | null | undefined): number {
  if (!text || !/^\d+$/.test(text.trim())) return 0;
  const n = Number(text.trim());
  return Number.isSafeInteger(n) ? n : 0;
}

export function isRunning(localStatus: string): boolean {
  return localStatus !== 'Stopped' && localStatus !== 'Error';
}

/**
 * The catalogue key of the words for a device the host turned away while its sync runs as a member (the
 * system then says "Refused"; an older host may still say connected), as nothing of the practice flows.
 * Null when it was not turned away.
 */
export function refusalStateKey(localStatus: string, trouble: SyncTrouble | null): string | null {
  // A device that hosts is turned away by nobody; an earlier refusal it still reports is history.
  if (localStatus === 'Refused' && trouble?.kind !== 'admission') return 'settings.devices.state.Refused';
  if (trouble?.kind !== 'admission' || !isRunning(localStatus) || localStatus === 'Leader') return null;
  return trouble.reason === 'revoked' ? 'settings.devices.state.Revoked' : 'settings.devices.state.Refused';
}

const DEVICE_NAMES_KEY = 'kalvoro.lanDeviceNames';
const MAX_REMEMBERED_NAMES = 200;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The names devices last gave themselves on the network, by LAN id, as this page kept them. */
export function rememberedDeviceNames(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(DEVICE_NAMES_KEY) ?? '{}');
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    const out: Record<string, string> = {};
    for (const [id, name] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof name === 'string' && cleanPeerText(name)) out[id] = name;
    }
    return out;
  } catch {
    return {};
  }
}

/**
 * Keeps the names of the devices seen now, so that a device that goes offline is still listed by its
 * name, not its LAN id. The newest names win; a few hundred are kept.
 */
export function rememberDeviceNames(peers: ReadonlyArray<{ device_id: string; device_name?: string | null }>): void {
  const seen = peers.filter((p) => cleanPeerText(p.device_name));
  if (seen.length === 0) return;
  const kept = rememberedDeviceNames();
  let changed = false;
  for (const p of seen) {
    if (kept[p.device_id] === p.device_name) continue;
    delete kept[p.device_id];
    kept[p.device_id] = p.device_name!;
    changed = true;
  }
  if (!changed) return;
  const entries = Object.entries(kept).slice(-MAX_REMEMBERED_NAMES);
  try {
    storage()?.setItem(DEVICE_NAMES_KEY, JSON.stringify(Object.fromEntries(entries)));
  } catch {
    // A full or missing storage only means offline devices show their LAN id.
  }
}
