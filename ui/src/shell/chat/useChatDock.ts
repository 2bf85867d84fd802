// Which conversations the dock holds open, which of them are minimized, whether the dock is folded,
// and which rooms are lit for a moment; kept per member for this run of the program.
import { useCallback, useEffect, useRef, useState } from 'react';
import { HIGHLIGHT_MS, MAX_WINDOWS, dockCollapsedKey, minimizedIdsKey, openIdsKey, parseCollapsed, parseOpenIds } from './dock';

export function readStorage(key: string, store: () => Storage = () => localStorage): string | null {
  try {
    return store().getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string, store: () => Storage = () => localStorage): void {
  try {
    store().setItem(key, value);
  } catch (e) {
    console.warn('[chat] could not store the dock state', e);
  }
}

const thisRun = () => sessionStorage;

/** The rooms the member had open in this run of the program, and which of them were minimized. */
function openedThisRun(selfId: string | null): { open: string[]; minimized: string[] } {
  if (!selfId) return { open: [], minimized: [] };
  // Earlier versions kept the open windows across starts; they do not come back uninvited.
  try {
    localStorage.removeItem(openIdsKey(selfId));
  } catch {
    // nothing kept there
  }
  const open = parseOpenIds(readStorage(openIdsKey(selfId), thisRun));
  const minimized = parseOpenIds(readStorage(minimizedIdsKey(selfId), thisRun)).filter((id) => open.includes(id));
  return { open, minimized };
}

export const without = <T,>(list: readonly T[], x: T) => list.filter((y) => y !== x);

export function useChatDock(selfId: string | null) {
  const [opened] = useState(() => openedThisRun(selfId));
  const [openIds, setOpenIds] = useState<string[]>(opened.open);
  const [minimized, setMinimized] = useState<string[]>(opened.minimized);
  const [dockCollapsed, setDockCollapsed] = useState(() => (selfId ? parseCollapsed(readStorage(dockCollapsedKey(selfId))) : false));
  const [highlighted, setHighlighted] = useState<string[]>([]);

  // Another member signing in on this window gets their own dock.
  const shownFor = useRef(selfId);
  useEffect(() => {
    if (shownFor.current === selfId) return;
    shownFor.current = selfId;
    const theirs = openedThisRun(selfId);
    setOpenIds(theirs.open);
    setDockCollapsed(selfId ? parseCollapsed(readStorage(dockCollapsedKey(selfId))) : false);
    setMinimized(theirs.minimized);
  }, [selfId]);

  // Values the timers and event handlers read at the moment they run.
  const live = useRef({ openIds, minimized, dockCollapsed, selfId });
  live.current = { openIds, minimized, dockCollapsed, selfId };
  const highlightTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const changeOpen = useCallback((fn: (ids: string[]) => string[]) => {
    const next = fn(live.current.openIds);
    live.current.openIds = next;
    setOpenIds(next);
    const id = live.current.selfId;
    if (id) writeStorage(openIdsKey(id), JSON.stringify(next), thisRun);
  }, []);
  const changeMinimized = useCallback((fn: (ids: string[]) => string[]) => {
    const next = fn(live.current.minimized);
    live.current.minimized = next;
    setMinimized(next);
    const id = live.current.selfId;
    if (id) writeStorage(minimizedIdsKey(id), JSON.stringify(next), thisRun);
  }, []);

  /** In view: the window shown, the dock expanded, the room open among the drawn ones and not minimized. */
  const inView = useCallback((roomId: string) => {
    const { openIds: open, minimized: mini, dockCollapsed: collapsed } = live.current;
    return document.visibilityState !== 'hidden' && !collapsed && open.slice(0, MAX_WINDOWS).includes(roomId) && !mini.includes(roomId);
  }, []);

  const highlight = useCallback((roomId: string) => {
    clearTimeout(highlightTimers.current.get(roomId));
    setHighlighted((h) => (h.includes(roomId) ? h : [...h, roomId]));
    highlightTimers.current.set(
      roomId,
      setTimeout(() => {
        highlightTimers.current.delete(roomId);
        setHighlighted((h) => without(h, roomId));
      }, HIGHLIGHT_MS),
    );
  }, []);

  useEffect(() => {
    const timers = highlightTimers.current;
    return () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const setCollapsed = useCallback((next: boolean) => {
    setDockCollapsed(next);
    live.current.dockCollapsed = next;
    const id = live.current.selfId;
    if (id) writeStorage(dockCollapsedKey(id), JSON.stringify(next));
  }, []);

  const closeConversation = useCallback(
    (roomId: string) => {
      changeOpen((ids) => without(ids, roomId));
      changeMinimized((ids) => without(ids, roomId));
    },
    [changeOpen, changeMinimized],
  );
  const minimizeConversation = useCallback((roomId: string) => changeMinimized((ids) => (ids.includes(roomId) ? ids : [...ids, roomId])), [changeMinimized]);
  const restoreConversation = useCallback((roomId: string) => changeMinimized((ids) => without(ids, roomId)), [changeMinimized]);
  const toggleDock = useCallback(() => setCollapsed(!live.current.dockCollapsed), [setCollapsed]);

  return {
    openIds,
    minimized,
    dockCollapsed,
    highlighted,
    /** The open and minimized rooms as they are now, ahead of the next render. */
    live,
    changeOpen,
    changeMinimized,
    inView,
    highlight,
    setCollapsed,
    closeConversation,
    minimizeConversation,
    restoreConversation,
    toggleDock,
  };
}
