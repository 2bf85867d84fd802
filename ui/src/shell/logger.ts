import { clearAppLogs, loadAppLogs, saveAppLogs } from '../api/logs';
import { inDesktopShell } from './bridge';
import { traceFrontend } from './trace';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface AppLogEntry {
  timestamp: string;
  level: LogLevel;
  message: string;
  data?: unknown;
}

export const MAX_ENTRIES = 5_000;
export const SAVE_DELAY_MS = 1_000;
export const MAX_DATA_CHARS = 4_096;
/** Within what the system accepts for one entry and one save (it refuses more). */
export const MAX_MESSAGE_CHARS = 16_384;
export const MAX_SAVE_CHARS = 4_000_000;
export const CACHE_KEY = 'kalvoro_logs';

export interface LoggerDeps {
  /** The system's log store. */
  store: { load: () => Promise<unknown>; save: (entries: AppLogEntry[]) => Promise<unknown>; clear: () => Promise<unknown> };
  storage: () => Storage | null;
  now: () => Date;
  released: boolean;
  /** The console functions that print; the capture wraps them. */
  console: Pick<Console, 'log' | 'info' | 'warn' | 'error' | 'debug'>;
}

function capData(data: unknown): unknown {
  if (data === undefined) return undefined;
  let json: string | undefined;
  try {
    json = JSON.stringify(data);
  } catch {
    return '[unserializable data]';
  }
  if (json === undefined) return '[unserializable data]';
  if (json.length <= MAX_DATA_CHARS) return data;
  return `${json.slice(0, MAX_DATA_CHARS)}... [truncated ${json.length - MAX_DATA_CHARS} chars]`;
}

function errorRecord(e: Error) {
  return { name: e.name, message: e.message, stack: e.stack };
}

/** The message of a captured console call. */
export function consoleMessage(args: unknown[]): string {
  if (args.length === 0) return '(no message)';
  const first = args[0];
  if (typeof first === 'string') return first;
  if (first instanceof Error) return `${first.name}: ${first.message}`;
  try {
    const json = JSON.stringify(first);
    if (json !== undefined) return json;
  } catch {
    // falls through to the plain text form
  }
  return String(first);
}

/** The data of a captured console call: nothing, the one further argument, or all of them. */
export function consoleData(args: unknown[]): unknown {
  const rest = args.slice(1).map((a) => (a instanceof Error ? errorRecord(a) : a));
  if (rest.length === 0) return undefined;
  if (rest.length === 1) return rest[0];
  return rest;
}

/** Keeps the first of equal entries, sorts by timestamp text, keeps the newest 5,000. */
export function mergeEntries(a: AppLogEntry[], b: AppLogEntry[]): AppLogEntry[] {
  const seen = new Set<string>();
  const out: AppLogEntry[] = [];
  for (const e of [...a, ...b]) {
    const k = `${e.timestamp}\u0000${e.level}\u0000${e.message}`;
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(e);
  }
  out.sort((x, y) => (x.timestamp < y.timestamp ? -1 : x.timestamp > y.timestamp ? 1 : 0));
  return out.slice(-MAX_ENTRIES);
}

export class AppLogger {
  private entries: AppLogEntry[] = [];
  private hydrated = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private captured = false;
  private readonly deps: LoggerDeps;

  constructor(deps: LoggerDeps) {
    this.deps = deps;
  }

  /** Reads the cache, installs the console capture (desktop only), then merges the stored entries. */
  async start(captureConsole: boolean): Promise<void> {
    try {
      const cached = this.deps.storage()?.getItem(CACHE_KEY);
      if (cached) {
        const parsed: unknown = JSON.parse(cached);
        if (Array.isArray(parsed)) this.entries = mergeEntries(parsed as AppLogEntry[], this.entries);
      }
    } catch (e) {
      this.deps.console.warn('Failed to load logs from cache:', e);
    }
    if (captureConsole) this.installCapture();
    try {
      const stored = await this.deps.store.load();
      if (Array.isArray(stored)) this.entries = mergeEntries(stored as AppLogEntry[], this.entries);
    } catch {
      // a store that cannot be read still lets the logger save what it records
    }
    this.hydrated = true;
    this.scheduleSave();
  }

  private installCapture(): void {
    if (this.captured) return;
    this.captured = true;
    const c = globalThis.console;
    for (const level of ['warn', 'error'] as const) {
      const print = c[level].bind(c);
      c[level] = (...args: unknown[]) => {
        print(...args);
        this.record(level, consoleMessage(args), consoleData(args));
      };
    }
  }

  private record(level: LogLevel, message: string, data?: unknown): void {
    const text =
      message.length > MAX_MESSAGE_CHARS
        ? `${message.slice(0, MAX_MESSAGE_CHARS)}... [truncated ${message.length - MAX_MESSAGE_CHARS} chars]`
        : message;
    const entry: AppLogEntry = { timestamp: this.deps.now().toISOString(), level, message: text };
    const capped = capData(data);
    if (capped !== undefined) entry.data = capped;
    this.entries.push(entry);
    if (level === 'error') void this.saveNow();
    else this.scheduleSave();
  }

  private scheduleSave(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.saveNow();
    }, SAVE_DELAY_MS);
  }

  private async saveNow(): Promise<void> {
    this.entries = this.entries.slice(-MAX_ENTRIES);
    // The oldest entries give way when all of them together would be more than a save may carry.
    let chars = 0;
    let first = this.entries.length;
    while (first > 0) {
      const next = chars + JSON.stringify(this.entries[first - 1]).length;
      if (next > MAX_SAVE_CHARS) break;
      chars = next;
      first -= 1;
    }
    if (first > 0) this.entries = this.entries.slice(first);
    try {
      this.deps.storage()?.setItem(CACHE_KEY, JSON.stringify(this.entries));
    } catch (e) {
      this.deps.console.warn('Failed to cache logs:', e);
    }
    // Nothing reaches the store before its own entries were read, so none of them are lost.
    if (!this.hydrated) return;
    try {
      await this.deps.store.save([...this.entries]);
    } catch {
      // the store's failure never reaches the member
    }
  }

  private print(level: Exclude<LogLevel, 'debug'>, message: string, data?: unknown): void {
    const line = `[${level.toUpperCase()}] ${message}`;
    const args = data === undefined ? [line] : [line, data];
    this.deps.console[level === 'info' ? 'info' : level](...args);
  }

  debug(message: string, data?: unknown): void {
    if (this.deps.released) return;
    this.record('debug', message, data);
  }
  info(message: string, data?: unknown): void {
    this.record('info', message, data);
    this.print('info', message, data);
  }
  warn(message: string, data?: unknown): void {
    this.record('warn', message, data);
    this.print('warn', message, data);
  }
  error(message: string, data?: unknown): void {
    this.record('error', message, data);
    this.print('error', message, data);
  }

  getLogs(): AppLogEntry[] {
    return this.entries.map((e) => ({ ...e }));
  }

  async reload(): Promise<AppLogEntry[]> {
    try {
      const stored = await this.deps.store.load();
      if (Array.isArray(stored)) this.entries = mergeEntries(stored as AppLogEntry[], this.entries);
    } catch {
      // keep what is in memory
    }
    return this.getLogs();
  }

  async clearLogs(): Promise<void> {
    this.entries = [];
    try {
      this.deps.storage()?.removeItem(CACHE_KEY);
    } catch {
      // nothing cached to remove
    }
    try {
      await this.deps.store.clear();
    } catch {
      // the store's failure never reaches the member
    }
    this.info('Logs cleared by user');
  }

  exportLogs(): string {
    return JSON.stringify(this.entries, null, 2);
  }
}

// The printing functions, taken before any capture wraps them.
const printing = {
  log: console.log.bind(console),
  info: console.info.bind(console),
  warn: console.warn.bind(console),
  error: console.error.bind(console),
  debug: console.debug.bind(console),
};

export const appLog = new AppLogger({
  store: { load: loadAppLogs, save: saveAppLogs, clear: clearAppLogs },
  storage: () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  },
  now: () => new Date(),
  released: import.meta.env.PROD,
  console: printing,
});

let installed = false;

/** Starts the logger and the global error handlers; once per page load. */
export function startFrontendLogging(): void {
  if (installed) return;
  installed = true;
  void appLog.start(inDesktopShell());
  window.addEventListener('error', (ev: ErrorEvent) => {
    const detail = `${ev.message} at ${ev.filename}:${ev.lineno}:${ev.colno}`;
    appLog.error('Uncaught error', { detail, stack: ev.error instanceof Error ? ev.error.stack : undefined });
    void traceFrontend('onerror', detail);
  });
  window.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    const r: unknown = ev.reason;
    const reason = r instanceof Error ? r.message : String(r);
    appLog.error('Unhandled promise rejection', { reason, stack: r instanceof Error ? r.stack : undefined });
    void traceFrontend('unhandledrejection', reason);
  });
}
