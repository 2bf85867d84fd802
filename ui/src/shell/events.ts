// The events the system pushes to the page, each name with its payload, and the one way to follow
// them: `subscribe` decodes a payload once (a host that sends an object as JSON text is read here)
// and hands each listener its event's type; a payload of the wrong kind never reaches one.
import { listen } from './bridge';

/** A row the system wrote for another device (`entityId`), a chat message (`id`), or a whole type changed. */
export interface DataUpdated {
  entityType: string;
  entityId?: string;
  id?: string;
  operation?: string;
  fromDevice?: string;
}

export interface FieldUpdated {
  entityType: string;
  entityId: string;
  field: string;
  fromDevice: string;
}

export interface BatchComplete {
  entityTypes: string[];
  changeCount: number;
  currentVersion: number;
}

export interface VersionUpdated {
  version: number;
  appliedChanges: number;
}

export interface ChatMention {
  roomId: string;
  messageId: string;
  roomTitle: string | null;
  senderUserId: string;
}

export interface ChatTyping {
  roomId: string;
  userId: string;
}

export interface ChatRoomKey {
  roomId: string;
  epoch: number;
}

/** A step of a running backup operation. */
export interface BackupProgress {
  op: string;
  phase: string;
  message?: string;
}

/** What the scheduler reports about an automatic backup. */
export interface BackupEvent {
  kind: 'started' | 'success' | 'failure';
  message: string;
  timestamp: string;
  filename: string | null;
  size_bytes: number | null;
  error: string | null;
  /** A failure's kind (the names of ErrorKindName). */
  error_kind?: string | null;
}

/** How far a practice file has been written (`make`) or read (`open`). */
export interface FileRouteProgress {
  op: 'make' | 'open';
  bytes: number;
}

export interface MigrationProgress {
  current: number;
  total: number;
  name: string;
}

export interface OpeningProgress {
  phase: string;
  current: number;
  total: number;
  name?: string;
}

/** Every event the system sends, by name. */
export interface EventMap {
  'sync://data-updated': DataUpdated;
  'sync://field-updated': FieldUpdated;
  'sync://batch-complete': BatchComplete;
  'sync://version-updated': VersionUpdated;
  /** A change this device made, as its change log entry. */
  'sync://local-change': Record<string, unknown>;
  'sync://file-progress': FileRouteProgress;
  'chat://mention': ChatMention;
  'chat://typing': ChatTyping;
  'chat://room-key': ChatRoomKey;
  /** The member's access changed; the page asks for it again. */
  'access://changed': null;
  'backup-event': BackupEvent;
  'backup://progress': BackupProgress;
  'db://migration-progress': MigrationProgress;
  'db://opening-progress': OpeningProgress;
  /** The link (or links) the program was opened with, as text. */
  'deep-link://new-url': string | string[];
}

export type EventName = keyof EventMap;

// How each event's payload travels: text (or a list of texts), nothing, or (every other event) an object.
const TEXT_EVENTS: ReadonlySet<EventName> = new Set(['deep-link://new-url']);
const EMPTY_EVENTS: ReadonlySet<EventName> = new Set(['access://changed']);

/** The payload as its event's type, or undefined when it is not of the kind the event carries. */
export function decodePayload<E extends EventName>(event: E, raw: unknown): EventMap[E] | undefined {
  if (TEXT_EVENTS.has(event)) {
    const text = typeof raw === 'string' || (Array.isArray(raw) && raw.every((x) => typeof x === 'string'));
    return (text ? raw : undefined) as EventMap[E] | undefined;
  }
  if (EMPTY_EVENTS.has(event)) return null as EventMap[E];
  let value = raw;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return undefined;
    }
  }
  return (typeof value === 'object' && value !== null && !Array.isArray(value) ? value : undefined) as EventMap[E] | undefined;
}

/** Follows one event; resolves with the function that stops following it. */
export function subscribe<E extends EventName>(event: E, handler: (payload: EventMap[E]) => void): Promise<() => void> {
  return listen(event, (raw) => {
    const payload = decodePayload(event, raw);
    if (payload === undefined) console.warn(`[events] ${event} came with a payload of the wrong kind; dropped`);
    else handler(payload);
  });
}
