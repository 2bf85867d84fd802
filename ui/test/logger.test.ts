import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppLogger, CACHE_KEY, MAX_MESSAGE_CHARS, MAX_SAVE_CHARS, consoleData, consoleMessage, mergeEntries, type AppLogEntry, type LoggerDeps } from '../src/shell/logger';

type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

function makeLogger({ invoke: given, ...overrides }: Partial<LoggerDeps> & { invoke?: Invoke } = {}) {
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  let resolveLoad: (v: unknown) => void = () => undefined;
  const load = new Promise((r) => (resolveLoad = r));
  const quiet = { log: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn(), debug: vi.fn() };
  let clock = Date.parse('2026-01-01T00:00:00.000Z');
  const invoke: Invoke =
    given ??
    (async (name, args) => {
      calls.push({ name, args });
      if (name === 'load_app_logs') return load;
      return null;
    });
  const deps: LoggerDeps = {
    // The store's three calls, recorded under the commands they make.
    store: { load: () => invoke('load_app_logs'), save: (entries) => invoke('save_app_logs', { entries }), clear: () => invoke('clear_app_logs') },
    storage: () => localStorage,
    now: () => new Date(clock++),
    released: false,
    console: quiet,
    ...overrides,
  };
  return { logger: new AppLogger(deps), calls, resolveLoad, quiet };
}

const saves = (calls: Array<{ name: string; args?: Record<string, unknown> }>) =>
  calls.filter((c) => c.name === 'save_app_logs').map((c) => c.args!.entries as AppLogEntry[]);

describe('front-end logger', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps a warning recorded while the stored entries load, and saves nothing before they arrive', async () => {
    const { logger, calls, resolveLoad } = makeLogger();
    const started = logger.start(false);
    logger.warn('early warning');
    logger.error('early error');
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves(calls)).toEqual([]);
    resolveLoad([{ timestamp: '2025-12-31T23:59:59.000Z', level: 'info', message: 'stored' }]);
    await started;
    await vi.advanceTimersByTimeAsync(1000);
    const saved = saves(calls);
    expect(saved.length).toBe(1);
    expect(saved[0]!.map((e) => e.message)).toEqual(['stored', 'early warning', 'early error']);
  });

  it('saves at most once per second, and at once for errors', async () => {
    const { logger, calls, resolveLoad } = makeLogger();
    resolveLoad([]);
    await logger.start(false);
    await vi.advanceTimersByTimeAsync(1000);
    const base = saves(calls).length;
    logger.info('a');
    logger.warn('b');
    await vi.advanceTimersByTimeAsync(999);
    expect(saves(calls).length).toBe(base);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves(calls).length).toBe(base + 1);
    logger.error('c');
    await vi.advanceTimersByTimeAsync(0);
    expect(saves(calls).length).toBe(base + 2);
  });

  it('leaves the first of 5,001 entries out of the next save', async () => {
    const { logger, calls, resolveLoad } = makeLogger();
    resolveLoad([]);
    await logger.start(false);
    for (let i = 0; i < 5001; i++) logger.debug(`m${i}`);
    await vi.advanceTimersByTimeAsync(1000);
    const last = saves(calls).at(-1)!;
    expect(last.length).toBe(5000);
    expect(last[0]!.message).toBe('m1');
    expect(JSON.parse(localStorage.getItem(CACHE_KEY)!).length).toBe(5000);
  });

  it('caps and guards entry data', async () => {
    const { logger, resolveLoad } = makeLogger();
    resolveLoad([]);
    await logger.start(false);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    logger.debug('big', 'x'.repeat(5000));
    logger.debug('small', { a: 1 });
    logger.debug('bad', cyclic);
    logger.debug('none');
    const [big, small, bad, none] = logger.getLogs();
    const json = JSON.stringify('x'.repeat(5000));
    expect(big!.data).toBe(`${json.slice(0, 4096)}... [truncated ${json.length - 4096} chars]`);
    expect(small!.data).toEqual({ a: 1 });
    expect(bad!.data).toBe('[unserializable data]');
    expect('data' in none!).toBe(false);
  });

  it('stays within what one save may carry: long messages cut, the oldest entries dropped first', async () => {
    const { logger, calls, resolveLoad } = makeLogger();
    resolveLoad([]);
    await logger.start(false);
    logger.debug('y'.repeat(MAX_MESSAGE_CHARS + 10));
    expect(logger.getLogs()[0]!.message).toBe(`${'y'.repeat(MAX_MESSAGE_CHARS)}... [truncated 10 chars]`);
    for (let i = 0; i < 300; i++) logger.debug(`${i} ${'z'.repeat(16_000)}`);
    await vi.advanceTimersByTimeAsync(1000);
    const last = saves(calls).at(-1)!;
    expect(JSON.stringify(last).length).toBeLessThanOrEqual(MAX_SAVE_CHARS + last.length);
    expect(last.length).toBeLessThan(301);
    expect(last.at(-1)!.message.startsWith('299 ')).toBe(true);
  });

  it('records nothing at debug level in a released build, and prints the other levels', async () => {
    const { logger, quiet, resolveLoad } = makeLogger({ released: true });
    resolveLoad([]);
    await logger.start(false);
    logger.debug('hidden');
    logger.info('shown', { n: 1 });
    expect(logger.getLogs().map((e) => e.message)).toEqual(['shown']);
    expect(quiet.info).toHaveBeenCalledWith('[INFO] shown', { n: 1 });
  });

  it('starts empty from a broken cache and still hydrates when the store cannot be read', async () => {
    localStorage.setItem(CACHE_KEY, '{not json');
    const { logger, quiet, calls } = makeLogger({
      invoke: async (name, args) => {
        calls.push({ name, args });
        if (name === 'load_app_logs') throw new Error('unreadable');
        return null;
      },
    });
    await logger.start(false);
    expect(quiet.warn).toHaveBeenCalledWith('Failed to load logs from cache:', expect.anything());
    logger.warn('after');
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves(calls).at(-1)!.map((e) => e.message)).toEqual(['after']);
  });

  it('clears, then records who cleared', async () => {
    const { logger, calls, resolveLoad } = makeLogger();
    resolveLoad([]);
    await logger.start(false);
    logger.warn('x');
    await logger.clearLogs();
    expect(calls.some((c) => c.name === 'clear_app_logs')).toBe(true);
    expect(logger.getLogs().map((e) => e.message)).toEqual(['Logs cleared by user']);
    expect(JSON.parse(logger.exportLogs())).toHaveLength(1);
    expect(logger.exportLogs()).toContain('\n  {');
  });
});

describe('console capture texts', () => {
  it.each([
    [[], '(no message)', undefined],
    [['plain'], 'plain', undefined],
    [[new TypeError('bad')], 'TypeError: bad', undefined],
    [[{ a: 1 }, 2], '{"a":1}', 2],
    [['m', 1, 'two'], 'm', [1, 'two']],
    [[Symbol('s')], 'Symbol(s)', undefined],
  ])('%j', (args, message, data) => {
    expect(consoleMessage(args)).toBe(message);
    expect(consoleData(args)).toEqual(data);
  });

  it('turns an error argument into name, message and stack', () => {
    const e = new Error('x');
    expect(consoleData(['m', e])).toEqual({ name: 'Error', message: 'x', stack: e.stack });
  });

  it('merges by keeping the first of equal entries and sorting by time', () => {
    const a = { timestamp: '2026-01-01T00:00:02.000Z', level: 'info' as const, message: 'same', data: 1 };
    const b = { timestamp: '2026-01-01T00:00:01.000Z', level: 'warn' as const, message: 'older' };
    const merged = mergeEntries([a], [b, { ...a, data: 2 }]);
    expect(merged).toEqual([b, a]);
  });
});
