import { useCallback, useEffect, useRef, useState } from 'react';
import { subscribe, type EventMap } from '../shell/events';
import { useLatestOnly } from './useLatestOnly';

/** The events with which the system says that replicated rows changed. */
export const SYNC_EVENTS = ['sync://data-updated', 'sync://field-updated', 'sync://batch-complete'] as const;

export type SyncEventName = (typeof SYNC_EVENTS)[number];
export type SyncPayload = EventMap[SyncEventName];

/**
 * Whether a sync event's payload names one of the entity types, and which row when it names a single
 * one (null: several or unknown rows). Undefined when it does not concern them.
 */
export function changedEntity(payload: SyncPayload, types: ReadonlySet<string>): { id: string | null } | undefined {
  if ('entityType' in payload && types.has(payload.entityType)) return { id: typeof payload.entityId === 'string' ? payload.entityId : null };
  if ('entityTypes' in payload && Array.isArray(payload.entityTypes) && payload.entityTypes.some((t) => types.has(t))) return { id: null };
  return undefined;
}

/** Calls `handler` with the payload of every sync event while the page is shown. */
export function useSyncEvents(handler: (payload: SyncPayload, event: SyncEventName) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let gone = false;
    const stops: Array<() => void> = [];
    for (const event of SYNC_EVENTS) {
      subscribe(event, (payload: SyncPayload) => ref.current(payload, event)).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e: unknown) => console.warn(`[data] could not follow ${event}:`, e),
      );
    }
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, []);
}

export interface PageData<T> {
  /** The last answer; kept while a reload runs. */
  data: T | undefined;
  /** The failure of the last load, as its translated message. */
  error: string | null;
  loading: boolean;
  /** Set once the first load has answered (well or not). */
  settled: boolean;
  reload: () => void;
}

export interface PageDataOptions {
  /** Entity types whose replicated changes reload the data. */
  entities?: ReadonlySet<string>;
  /** Called with a failure instead of keeping it as `error` (the data stays as it was). */
  onError?: (message: string) => boolean | void;
}

/**
 * A page's data: loaded when the page opens and whenever `key` changes, loaded again when a
 * replicated change of its entity types arrives or `reload` is called; an answer that a later load
 * overtook is dropped.
 */
export function usePageData<T>(load: () => Promise<T>, key: string, options: PageDataOptions = {}): PageData<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [settled, setSettled] = useState(false);
  const [round, setRound] = useState(0);
  const startLoad = useLatestOnly();
  const latest = useRef({ load, options });
  latest.current = { load, options };

  const reload = useCallback(() => setRound((n) => n + 1), []);

  useEffect(() => {
    const current = startLoad();
    setLoading(true);
    setError(null);
    latest.current.load().then(
      (answer) => {
        if (!current()) return;
        setData(answer);
        setError(null);
        setLoading(false);
        setSettled(true);
      },
      (e: unknown) => {
        if (!current()) return;
        const message = e instanceof Error ? e.message : String(e);
        setLoading(false);
        setSettled(true);
        if (latest.current.options.onError?.(message) !== true) setError(message);
      },
    );
  }, [key, round, startLoad]);

  useSyncEvents((payload) => {
    const types = latest.current.options.entities;
    if (types && changedEntity(payload, types)) reload();
  });

  return { data, error, loading, settled, reload };
}
