// The shell's chat: the room list read every 4 s, the open conversations with their messages and
// reactions, the contacts with their presence, typing notices, search, and the notices for rooms that
// are not in view. One provider in the frame of a signed-in member; the dock draws what it holds.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  addChatRoomMembers,
  clearChatDraft,
  createGroupRoom,
  deleteChatMessage,
  editChatMessage,
  getChatDraft,
  leaveChatRoom,
  listChatMembers,
  listChatMessages,
  listChatReactions,
  listChatRooms,
  markChatRead,
  openDirectRoom,
  searchChat,
  sendChatMessage,
  sendTyping,
  setChatDraft,
  toggleChatReaction,
  uploadChatAttachment,
  type ChatMessageView,
  type ChatReactionView,
  type ChatRoomSummary,
  type ChatSearchHit,
  type OrgMemberMirrorRow,
} from '../../api/chat';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { rawErrorText } from '../../lib/retry';
import { subscribe, type EventMap } from '../events';
import { useSyncEvents } from '../../shared/usePageData';
import {
  CONTACTS_EVERY_MS,
  PAGE_SIZE,
  ROOMS_EVERY_MS,
  SEARCH_AFTER_MS,
  TYPING_SEND_EVERY_MS,
  TYPING_SHOWN_MS,
  buildContacts,
  cleanName,
  desktopAllowed,
  desktopText,
  isKeyNotReady,
  roomTitle,
  roseRooms,
  toastText,
  type Contact,
} from './chatText';
import { HIGHLIGHT_MS, MAX_WINDOWS, dockCollapsedKey, minimizedIdsKey, openIdsKey, parseCollapsed, parseOpenIds, putFirst } from './dock';
import { MUTED_KEY, askNotificationPermission, playChime, removeLegacyDrafts, showDesktopNotice } from './notify';
import { useSync } from '../providers/SyncProvider';
import { useToast } from '../providers/ToastProvider';

export { MUTED_KEY };

export interface ChatSelf {
  id: string;
  name: string;
}

export interface StagedFile {
  id: string;
  blob: Blob;
  name: string;
  mime: string;
  size: number;
  kind: 'image' | 'file' | 'voice';
  /** Length of a voice message. */
  durationMs?: number;
}

interface RoomMessages {
  messages: ChatMessageView[];
  hasOlder: boolean;
  reactions: ChatReactionView[];
}

function mergeMessages(held: readonly ChatMessageView[], page: readonly ChatMessageView[]): ChatMessageView[] {
  const byId = new Map(held.map((m) => [m.id, m]));
  for (const m of page) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => (a.sent_at < b.sent_at ? -1 : a.sent_at > b.sent_at ? 1 : a.id < b.id ? -1 : 1));
}

function windowState() {
  return { hidden: document.visibilityState === 'hidden', focused: typeof document.hasFocus === 'function' ? document.hasFocus() : true };
}



/** A file's bytes; FileReader where the blob cannot answer them itself. */
function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result as ArrayBuffer));
    r.onerror = () => reject(r.error ?? new Error('The file could not be read.'));
    r.readAsArrayBuffer(blob);
  });
}

function readStorage(key: string, store: () => Storage = () => localStorage): string | null {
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

const without = <T,>(list: readonly T[], x: T) => list.filter((y) => y !== x);

function useChatState(self: ChatSelf | null) {
  const { t } = useLanguage();
  const toast = useToast();
  const selfId = self?.id ?? null;
  const [summaries, setSummaries] = useState<ChatRoomSummary[] | null>(null);
  const [roomsFailed, setRoomsFailed] = useState(false);
  const [members, setMembers] = useState<OrgMemberMirrorRow[]>([]);
  // Presence follows the sync holder's peers, read every two seconds while sync runs.
  const peers = useSync().sync.localPeers;
  const [opened] = useState(() => openedThisRun(selfId));
  const [openIds, setOpenIds] = useState<string[]>(opened.open);
  const [minimized, setMinimized] = useState<string[]>(opened.minimized);
  const [dockCollapsed, setDockCollapsed] = useState(() => (selfId ? parseCollapsed(readStorage(dockCollapsedKey(selfId))) : false));
  const [highlighted, setHighlighted] = useState<string[]>([]);
  const [byRoom, setByRoom] = useState<Record<string, RoomMessages>>({});
  const [typing, setTyping] = useState<Record<string, string[]>>({});
  const [sendError, setSendError] = useState<Record<string, string>>({});
  const [muted, setMutedState] = useState(() => readStorage(MUTED_KEY) === '1');
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<ChatSearchHit[] | null>(null);
  const [searching, setSearching] = useState(false);

  // Another member signing in on this window gets their own dock.
  const shownFor = useRef(selfId);
  useEffect(() => {
    if (shownFor.current === selfId) return;
    shownFor.current = selfId;
    const theirs = openedThisRun(selfId);
    setOpenIds(theirs.open);
    setDockCollapsed(selfId ? parseCollapsed(readStorage(dockCollapsedKey(selfId))) : false);
    setMinimized(theirs.minimized);
    setByRoom({});
    setSummaries(null);
    unreadSeen.current = null;
  }, [selfId]);

  const contacts = useMemo(() => buildContacts(members, peers, selfId, self?.name ?? null), [members, peers, selfId, self?.name]);
  const names = useMemo(() => new Map(contacts.map((c) => [c.userId, c.name])), [contacts]);
  const nameOf = useCallback((id: string) => names.get(id) ?? cleanName(id), [names]);
  const titleOf = useCallback(
    (s: ChatRoomSummary['room']) => roomTitle(s, selfId, (id) => names.get(id) ?? null, t),
    [selfId, names, t],
  );

  // Values the timers and event handlers read at the moment they run.
  const live = useRef({ openIds, minimized, dockCollapsed, summaries, muted, nameOf, titleOf, t, toast, byRoom, selfId });
  live.current = { openIds, minimized, dockCollapsed, summaries, muted, nameOf, titleOf, t, toast, byRoom, selfId };
  const unreadSeen = useRef<Map<string, number> | null>(null);
  const roomsSeq = useRef(0);
  const typingSent = useRef(new Map<string, number>());
  const typingTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const highlightTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const storeOpen = useCallback((next: string[]) => {
    const id = live.current.selfId;
    if (id) writeStorage(openIdsKey(id), JSON.stringify(next), thisRun);
  }, []);
  const changeOpen = useCallback(
    (fn: (ids: string[]) => string[]) => {
      const next = fn(live.current.openIds);
      live.current.openIds = next;
      setOpenIds(next);
      storeOpen(next);
    },
    [storeOpen],
  );
  const changeMinimized = useCallback((fn: (ids: string[]) => string[]) => {
    const next = fn(live.current.minimized);
    live.current.minimized = next;
    setMinimized(next);
    const id = live.current.selfId;
    if (id) writeStorage(minimizedIdsKey(id), JSON.stringify(next), thisRun);
  }, []);

  /** In view: the window shown, the dock expanded, the room open among the drawn ones and not minimized. */
  const inView = (roomId: string) => {
    const { openIds: open, minimized: mini, dockCollapsed: collapsed } = live.current;
    return document.visibilityState !== 'hidden' && !collapsed && open.slice(0, MAX_WINDOWS).includes(roomId) && !mini.includes(roomId);
  };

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

  const loadReactions = useCallback(async (roomId: string) => {
    try {
      const reactions = await listChatReactions(roomId);
      setByRoom((b) => ({ ...b, [roomId]: { ...(b[roomId] ?? { messages: [], hasOlder: false }), reactions } }));
    } catch (e) {
      console.warn('[chat] chat_list_reactions failed', e);
    }
  }, []);

  const loadPage = useCallback(
    async (roomId: string, before: string | null) => {
      const page = await listChatMessages(roomId, before, PAGE_SIZE);
      setByRoom((b) => {
        const held = b[roomId];
        const merged = mergeMessages(held?.messages ?? [], page);
        const hasOlder = before === null && held ? held.hasOlder || page.length === PAGE_SIZE : page.length === PAGE_SIZE;
        return { ...b, [roomId]: { messages: merged, hasOlder, reactions: held?.reactions ?? [] } };
      });
      await loadReactions(roomId);
    },
    [loadReactions],
  );
  // Rooms whose newest page is on its way, so a window that appears meanwhile does not ask again.
  const loading = useRef(new Set<string>());
  const loadNewest = useCallback(
    async (roomId: string) => {
      loading.current.add(roomId);
      try {
        await loadPage(roomId, null);
      } catch (e) {
        console.warn('[chat] chat_list_messages failed', e);
      } finally {
        loading.current.delete(roomId);
      }
    },
    [loadPage],
  );

  const openConversation = useCallback(
    async (roomId: string) => {
      changeOpen((ids) => putFirst(ids, roomId));
      changeMinimized((ids) => without(ids, roomId));
      setSendError((e) => {
        const { [roomId]: _gone, ...rest } = e;
        return rest;
      });
      await loadNewest(roomId);
    },
    [changeOpen, changeMinimized, loadNewest],
  );

  const setCollapsed = useCallback((next: boolean) => {
    setDockCollapsed(next);
    live.current.dockCollapsed = next;
    const id = live.current.selfId;
    if (id) writeStorage(dockCollapsedKey(id), JSON.stringify(next));
  }, []);

  const notify = useCallback(
    (roomId: string, title: string, body: string, desktopBody: string, tag: string) => {
      const { toast: tst, t: tr } = live.current;
      tst.info(title, body, undefined, {
        label: tr('chat.launcher'),
        onClick: () => {
          setCollapsed(false);
          void openConversation(roomId);
        },
      });
      if (live.current.muted) return;
      playChime();
      if (desktopAllowed(windowState(), live.current.muted)) showDesktopNotice(title, desktopBody, tag);
    },
    [setCollapsed, openConversation],
  );

  const refreshRooms = useCallback(async () => {
    const seq = ++roomsSeq.current;
    try {
      const list = await listChatRooms();
      if (seq !== roomsSeq.current) return;
      const { nameOf: name, t: tr } = live.current;
      for (const s of roseRooms(unreadSeen.current, list)) {
        const id = s.room.id;
        highlight(id);
        if (!inView(id) && s.last_message) {
          const sender = s.last_message.sender_user_id ? name(s.last_message.sender_user_id) : tr('chat.someone');
          notify(id, sender || tr('chat.someone'), toastText(s.last_message, name, tr), desktopText(s.last_message, name, tr), `message:${id}`);
        }
        // A room that is not open comes to the front of the dock, minimized, so its count shows.
        if (!live.current.openIds.includes(id)) {
          changeOpen((ids) => putFirst(ids, id));
          changeMinimized((ids) => putFirst(ids, id));
        }
      }
      unreadSeen.current = new Map(list.map((s) => [s.room.id, s.unread]));
      live.current.summaries = list;
      setSummaries(list);
      setRoomsFailed(false);
    } catch (e) {
      if (seq !== roomsSeq.current) return;
      console.warn('[chat] chat_list_rooms failed', e);
      setRoomsFailed(true);
      setSummaries((s) => s ?? []);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [notify, highlight, changeOpen, changeMinimized]);

  const markRead = useCallback(async (roomId: string) => {
    const held = live.current.byRoom[roomId]?.messages;
    const last = held?.[held.length - 1]?.sent_at ?? live.current.summaries?.find((s) => s.room.id === roomId)?.last_message?.sent_at;
    if (!last) return;
    setSummaries((list) => list?.map((s) => (s.room.id === roomId ? { ...s, unread: 0 } : s)) ?? list);
    if (unreadSeen.current) unreadSeen.current.set(roomId, 0);
    try {
      await markChatRead(roomId, last);
    } catch (e) {
      console.warn('[chat] chat_mark_read failed', e);
    }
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

  const loadOlder = useCallback(
    async (roomId: string) => {
      const oldest = live.current.byRoom[roomId]?.messages[0];
      try {
        await loadPage(roomId, oldest?.sent_at ?? null);
      } catch (e) {
        console.warn('[chat] chat_list_messages failed', e);
      }
    },
    [loadPage],
  );

  const refreshContacts = useCallback(async () => {
    try {
      setMembers(await listChatMembers());
    } catch (e) {
      console.warn('[chat] the member list could not be read', e);
    }
  }, []);

  // Room list: at once, every 4 s while the window is shown, and when it is shown again.
  useEffect(() => {
    if (!selfId) return;
    void refreshRooms();
    const timer = setInterval(() => {
      if (document.visibilityState !== 'hidden') void refreshRooms();
    }, ROOMS_EVERY_MS);
    const onVisible = () => {
      if (document.visibilityState !== 'hidden') void refreshRooms();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
      roomsSeq.current += 1;
    };
  }, [selfId, refreshRooms]);

  useEffect(() => {
    if (!selfId) return;
    void refreshContacts();
    const timer = setInterval(() => void refreshContacts(), CONTACTS_EVERY_MS);
    return () => clearInterval(timer);
  }, [selfId, refreshContacts]);

  useEffect(() => {
    try {
      removeLegacyDrafts();
    } catch (e) {
      console.warn('[chat] could not remove the old drafts', e);
    }
  }, []);

  useEffect(() => {
    if (selfId) askNotificationPermission();
  }, [selfId]);

  useEffect(() => {
    const timers = highlightTimers.current;
    return () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  useSyncEvents((payload) => {
    if (!live.current.selfId) return;
    const type = 'entityType' in payload && typeof payload.entityType === 'string' ? payload.entityType : '';
    const types = 'entityTypes' in payload && Array.isArray(payload.entityTypes) ? payload.entityTypes.filter((x) => typeof x === 'string') : [];
    const all = [type, ...types];
    if (all.some((x) => x.startsWith('chat'))) {
      void refreshRooms();
      for (const id of live.current.openIds) if (live.current.byRoom[id]) void loadNewest(id);
    }
    if (all.some((x) => x.includes('org_member') || x.includes('organization'))) void refreshContacts();
  });

  // Typing and mention events of the other devices.
  useEffect(() => {
    if (!selfId) return;
    let gone = false;
    const stops: Array<() => void> = [];
    const follow = <E extends 'chat://typing' | 'chat://mention'>(event: E, fn: (p: EventMap[E]) => void) =>
      subscribe(event, fn).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e: unknown) => console.warn(`[chat] could not follow ${event}:`, e),
      );
    void follow('chat://typing', (p) => {
      const roomId = typeof p.roomId === 'string' ? p.roomId : '';
      const userId = typeof p.userId === 'string' ? p.userId : '';
      if (!roomId || !userId || userId === selfId) return;
      const key = `${roomId}\u0000${userId}`;
      clearTimeout(typingTimers.current.get(key));
      setTyping((tp) => ((tp[roomId] ?? []).includes(userId) ? tp : { ...tp, [roomId]: [...(tp[roomId] ?? []), userId] }));
      typingTimers.current.set(
        key,
        setTimeout(() => {
          typingTimers.current.delete(key);
          setTyping((tp) => ({ ...tp, [roomId]: (tp[roomId] ?? []).filter((u) => u !== userId) }));
        }, TYPING_SHOWN_MS),
      );
    });
    void follow('chat://mention', (p) => {
      const roomId = typeof p.roomId === 'string' ? p.roomId : '';
      if (!roomId || inView(roomId)) return;
      const { nameOf: name, t: tr, titleOf: title, summaries: list } = live.current;
      const sender = typeof p.senderUserId === 'string' && p.senderUserId ? name(p.senderUserId) : tr('chat.someone');
      const summary = list?.find((s) => s.room.id === roomId);
      const room = (typeof p.roomTitle === 'string' && cleanName(p.roomTitle)) || (summary ? title(summary.room) : tr('chat.room.directChat'));
      notify(roomId, tr('chat.mention.toastTitle'), fill(tr('chat.mention.toastBody'), { sender, room }), tr('chat.os.mentionedYou'), `mention:${roomId}`);
    });
    const timers = typingTimers.current;
    return () => {
      gone = true;
      for (const stop of stops) stop();
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selfId, notify]);

  // The drawn windows that are expanded: their messages are loaded, and they are marked read whenever
  // they have unread messages (after the page has loaded, so the mark covers what is shown).
  const shown = dockCollapsed ? [] : openIds.slice(0, MAX_WINDOWS).filter((id) => !minimized.includes(id) && (summaries ?? []).some((s) => s.room.id === id));
  const shownKey = shown.join('\u0000');
  useEffect(() => {
    for (const id of shown) if (!byRoom[id] && !loading.current.has(id)) void loadNewest(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownKey, loadNewest]);
  const toRead = shown.filter((id) => byRoom[id] !== undefined && (summaries?.find((s) => s.room.id === id)?.unread ?? 0) > 0);
  const toReadKey = toRead.join('\u0000');
  useEffect(() => {
    if (document.visibilityState === 'hidden') return;
    for (const id of toRead) void markRead(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toReadKey, markRead]);

  // Message search, 250 ms after the last keystroke; the latest query's answer wins.
  const searchSeq = useRef(0);
  useEffect(() => {
    const q = query.trim();
    const seq = ++searchSeq.current;
    if (!q) {
      setHits(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    const timer = setTimeout(() => {
      searchChat(q).then(
        (found) => {
          if (seq !== searchSeq.current) return;
          setHits(found);
          setSearching(false);
        },
        (e: unknown) => {
          if (seq !== searchSeq.current) return;
          console.warn('[chat] chat_search failed', e);
          setHits([]);
          setSearching(false);
        },
      );
    }, SEARCH_AFTER_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const failSend = (roomId: string, e: unknown): never => {
    console.warn('[chat] send failed', e);
    setSendError((s) => ({ ...s, [roomId]: isKeyNotReady(rawErrorText(e)) ? 'chat.composer.keyNotReady' : 'chat.send.failed' }));
    throw e;
  };
  const sent = (roomId: string, m: ChatMessageView) => {
    setByRoom((b) => ({ ...b, [roomId]: { ...(b[roomId] ?? { hasOlder: false, reactions: [] }), messages: mergeMessages(b[roomId]?.messages ?? [], [m]) } }));
    setSendError((s) => {
      const { [roomId]: _gone, ...rest } = s;
      return rest;
    });
    void refreshRooms();
  };

  const sendText = useCallback(async (roomId: string, text: string) => {
    const body = text.trim();
    if (!body) return;
    let m: ChatMessageView;
    try {
      m = await sendChatMessage(roomId, 'text', body, null);
    } catch (e) {
      failSend(roomId, e);
      return;
    }
    sent(roomId, m);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const sendAttachment = useCallback(async (roomId: string, file: StagedFile, caption: string) => {
    let m: ChatMessageView;
    try {
      const bytes = await blobBytes(file.blob);
      const up = await uploadChatAttachment(roomId, file.mime, bytes);
      m = await sendChatMessage(roomId, file.kind, caption.trim() || null, {
        attachmentId: up.attachmentId,
        fileName: file.name,
        mime: file.mime,
        byteSize: up.byteSize,
        sha256: up.sha256,
        durationMs: file.kind === 'voice' ? Math.round(file.durationMs ?? 0) : null,
      });
    } catch (e) {
      failSend(roomId, e);
      return;
    }
    sent(roomId, m);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const replace = (roomId: string, id: string, fn: (m: ChatMessageView) => ChatMessageView) =>
    setByRoom((b) => {
      const held = b[roomId];
      if (!held) return b;
      return { ...b, [roomId]: { ...held, messages: held.messages.map((m) => (m.id === id ? fn(m) : m)) } };
    });

  const editMessage = useCallback(async (roomId: string, messageId: string, text: string) => {
    const body = text.trim();
    if (!body) return;
    const m = await editChatMessage(roomId, messageId, body);
    replace(roomId, messageId, () => m);
  }, []);

  const deleteMessage = useCallback(async (roomId: string, messageId: string) => {
    await deleteChatMessage(roomId, messageId);
    replace(roomId, messageId, (m) => ({ ...m, is_deleted: true, body: null, attachment_id: null, file_name: null, mime: null, byte_size: null }));
    void refreshRooms();
  }, [refreshRooms]);

  const toggleReaction = useCallback(
    async (roomId: string, messageId: string, emoji: string) => {
      if (!selfId) return;
      const id = `${messageId}:${selfId}:${emoji}`;
      setByRoom((b) => {
        const held = b[roomId];
        if (!held) return b;
        const own = held.reactions.find((r) => r.message_id === messageId && r.user_id === selfId && r.emoji === emoji);
        const reactions = own ? held.reactions.filter((r) => r !== own) : [...held.reactions, { id, message_id: messageId, user_id: selfId, emoji }];
        return { ...b, [roomId]: { ...held, reactions } };
      });
      try {
        await toggleChatReaction(roomId, messageId, emoji);
      } finally {
        await loadReactions(roomId);
      }
    },
    [selfId, loadReactions],
  );

  const startDirect = useCallback(
    async (otherUserId: string) => {
      if (!selfId) throw new Error('Not signed in.');
      const room = await openDirectRoom(otherUserId);
      await refreshRooms();
      await openConversation(room.id);
      return room.id;
    },
    [selfId, refreshRooms, openConversation],
  );

  const startGroup = useCallback(
    async (title: string, memberUserIds: string[]) => {
      if (!selfId) throw new Error('Not signed in.');
      const room = await createGroupRoom(title.trim(), memberUserIds);
      await refreshRooms();
      await openConversation(room.id);
      return room.id;
    },
    [selfId, refreshRooms, openConversation],
  );

  const addRoomMembers = useCallback(
    async (roomId: string, userIds: string[]) => {
      if (userIds.length === 0) return;
      await addChatRoomMembers(roomId, userIds);
      await refreshRooms();
      await loadPage(roomId, null);
    },
    [refreshRooms, loadPage],
  );

  const leaveRoom = useCallback(
    async (roomId: string) => {
      await leaveChatRoom(roomId);
      closeConversation(roomId);
      await refreshRooms();
    },
    [refreshRooms, closeConversation],
  );

  const notifyTyping = useCallback((roomId: string, text: string) => {
    if (!text.trim()) return;
    const now = Date.now();
    const last = typingSent.current.get(roomId);
    if (last !== undefined && now - last < TYPING_SEND_EVERY_MS) return;
    typingSent.current.set(roomId, now);
    sendTyping(roomId).catch((e: unknown) => console.warn('[chat] chat_typing failed', e));
  }, []);

  const setMuted = useCallback((m: boolean) => {
    setMutedState(m);
    try {
      if (m) localStorage.setItem(MUTED_KEY, '1');
      else localStorage.removeItem(MUTED_KEY);
    } catch (e) {
      console.warn('[chat] could not store the sound setting', e);
    }
  }, []);

  const draft = useMemo(
    () => ({
      read: (roomId: string) => getChatDraft(roomId).catch(() => ''),
      store: (roomId: string, body: string) => setChatDraft(roomId, body).catch((e: unknown) => console.warn('[chat] chat_set_draft failed', e)),
      clear: (roomId: string) => clearChatDraft(roomId).catch((e: unknown) => console.warn('[chat] chat_clear_draft failed', e)),
    }),
    [],
  );

  const messagesByRoom = useMemo(() => Object.fromEntries(Object.entries(byRoom).map(([id, r]) => [id, r.messages])), [byRoom]);
  const reactionsByRoom = useMemo(() => Object.fromEntries(Object.entries(byRoom).map(([id, r]) => [id, r.reactions])), [byRoom]);
  const hasOlderByRoom = useMemo(() => Object.fromEntries(Object.entries(byRoom).map(([id, r]) => [id, r.hasOlder])), [byRoom]);

  return {
    enabled: selfId !== null,
    selfId,
    summaries,
    roomsFailed,
    totalUnread: (summaries ?? []).reduce((n, s) => n + s.unread, 0),
    openIds,
    minimized,
    dockCollapsed,
    highlighted,
    messagesByRoom: messagesByRoom as Record<string, ChatMessageView[] | undefined>,
    reactionsByRoom: reactionsByRoom as Record<string, ChatReactionView[] | undefined>,
    hasOlderByRoom: hasOlderByRoom as Record<string, boolean | undefined>,
    typingByRoom: typing as Record<string, string[] | undefined>,
    sendErrorByRoom: sendError as Record<string, string | undefined>,
    contacts: contacts as Contact[],
    nameOf,
    titleOf,
    muted,
    setMuted,
    query,
    setQuery,
    hits,
    searching,
    openConversation,
    closeConversation,
    minimizeConversation,
    restoreConversation,
    toggleDock,
    loadOlder,
    sendText,
    sendAttachment,
    editMessage,
    deleteMessage,
    toggleReaction,
    markRead,
    startDirect,
    startGroup,
    addRoomMembers,
    leaveRoom,
    notifyTyping,
    draft,
    refresh: refreshRooms,
  };
}

export type ChatData = ReturnType<typeof useChatState>;

const ChatContext = createContext<ChatData | null>(null);

/** The chat of the signed-in member; `self` null keeps it switched off. */
export function ChatProvider({ self, children }: { self: ChatSelf | null; children: ReactNode }) {
  const value = useChatState(self);
  return <ChatContext.Provider value={value}>{children}</ChatContext.Provider>;
}

export function useChat(): ChatData {
  const v = useContext(ChatContext);
  if (!v) throw new Error('useChat needs a ChatProvider');
  return v;
}
