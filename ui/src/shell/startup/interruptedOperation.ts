// A backup or a restore runs while its progress is shown; closing the window meanwhile ends it
// unfinished. The run leaves here what it was doing, and the next start says it was not done.
const KEY = 'kalvoro_backup_running';

export type InterruptedKind = 'backup' | 'restore';

export interface Interrupted {
  kind: InterruptedKind;
  /** When it started, in milliseconds. */
  startedAt: number;
}

/** Called when a backup operation starts; `op` is its identifier ("create", "restore", ...). */
export function rememberRunning(op: string, now: number = Date.now()): void {
  try {
    localStorage.setItem(KEY, JSON.stringify({ kind: op === 'restore' ? 'restore' : 'backup', startedAt: now }));
  } catch {
    // No storage: an interruption goes unmentioned.
  }
}

/** Called when it ended, well or not. */
export function forgetRunning(): void {
  try {
    localStorage.removeItem(KEY);
  } catch {
    // nothing kept
  }
}

/** The operation an earlier run left unfinished, taken once. */
export function takeInterrupted(): Interrupted | null {
  try {
    const raw = localStorage.getItem(KEY);
    localStorage.removeItem(KEY);
    if (!raw) return null;
    const v = JSON.parse(raw) as { kind?: unknown; startedAt?: unknown };
    if ((v.kind !== 'backup' && v.kind !== 'restore') || typeof v.startedAt !== 'number' || !Number.isFinite(v.startedAt)) return null;
    return { kind: v.kind, startedAt: v.startedAt };
  } catch {
    return null;
  }
}
