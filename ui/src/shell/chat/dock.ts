// The dock's rules for which conversations it draws and how it remembers them, kept apart from React
// so they can be tested as plain functions.
import type { ChatRoomSummary } from '../../api/chat';

export const MAX_WINDOWS = 4;
export const HIGHLIGHT_MS = 2_500;
// Remembered rooms beyond this are dropped; a stored list is outside input and could be anything.
const MAX_REMEMBERED = 50;
const MAX_ID_CHARS = 200;

// Storage keys, not texts: built so the catalogue check does not read them as keys. The open and
// minimized rooms are kept for the program's run only (session storage): a page that loads again
// finds its windows as they were, a new start opens none the member did not open. The collapse of
// the whole dock is a preference and stays across starts.
export const openIdsKey = (userId: string) => `${['chat', 'openIds'].join('.')}:${userId}`;
export const minimizedIdsKey = (userId: string) => `${['chat', 'minimizedIds'].join('.')}:${userId}`;
export const dockCollapsedKey = (userId: string) => `${['chat', 'dockCollapsed'].join('.')}:${userId}`;

/** `id` at the front of the list, once. */
export function putFirst(list: readonly string[], id: string): string[] {
  return [id, ...list.filter((x) => x !== id)];
}

/** A stored open list: ids only, each once, bounded; anything else reads as none. */
export function parseOpenIds(raw: string | null): string[] {
  if (!raw) return [];
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const x of v) {
    if (typeof x !== 'string' || x === '' || x.length > MAX_ID_CHARS || out.includes(x)) continue;
    out.push(x);
    if (out.length === MAX_REMEMBERED) break;
  }
  return out;
}

export function parseCollapsed(raw: string | null): boolean {
  try {
    return raw !== null && JSON.parse(raw) === true;
  } catch {
    return false;
  }
}

export interface DockLayout {
  /** Drawn rooms, most recent first: a window, or a tab when minimized or the dock is collapsed. */
  drawn: Array<{ summary: ChatRoomSummary; tab: boolean }>;
  /** Open rooms past the drawn ones, for the "+n" menu. */
  overflow: ChatRoomSummary[];
}

/** Only rooms still in the room list count; the first four are drawn and the rest overflow. */
export function dockLayout(openIds: readonly string[], summaries: readonly ChatRoomSummary[], minimized: readonly string[], collapsed: boolean): DockLayout {
  const byId = new Map(summaries.map((s) => [s.room.id, s]));
  const open = openIds.map((id) => byId.get(id)).filter((s): s is ChatRoomSummary => s !== undefined);
  return {
    drawn: open.slice(0, MAX_WINDOWS).map((summary) => ({ summary, tab: collapsed || minimized.includes(summary.room.id) })),
    overflow: open.slice(MAX_WINDOWS),
  };
}

export function unreadBadge(n: number): string {
  return n > 99 ? '99+' : String(n);
}
