// The shell's chat: the room list read every 4 s, the open conversations with their messages and
// reactions, the contacts with their presence, typing notices, search, and the notices for rooms that
// are not in view. One provider in the frame of a signed-in member; the dock draws what it holds.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  addChatRoomMembers,
  clearChatDraft,
  createGroupRoom,
  getChatDraft,
  leaveChatRoom,
  listChatRooms,
  markChatRead,
  openDirectRoom,
  setChatDraft,
  type ChatRoomSummary,
} from '../../api/chat';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { listen } from '../bridge';
import { useSyncEvents } from '../../shared/usePageData';
import { ROOMS_EVERY_MS, cleanName, desktopAllowed, desktopText, roseRooms, toastText, type Contact } from './chatText';
import { MAX_WINDOWS, putFirst } from './dock';
import { MUTED_KEY, askNotificationPermission, playChime, removeLegacyDrafts, showDesktopNotice } from './notify';
import { useToast } from '../providers/ToastProvider';
import { readStorage, useChatDock, without } from './useChatDock';
import { useChatContacts } from './useChatContacts';
import { useChatMessages } from './useChatMessages';
import { useChatSearch } from './useChatSearch';
import { useChatTyping } from './useChatTyping';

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

function windowState() {
  return { hidden: document.visibilityState === 'hidden', focused: typeof document.hasFocus === 'function' ? document.hasFocus() : true };
}

function eventPayload(p: unknown): Record<string, unknown> | null {
  let v = p;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : null;
}

/** The chime and the desktop notices, off while muted; kept on this computer. */
function useMuted() {
  const [muted, setMutedState] = useState(() => readStorage(MUTED_KEY) === '1');
  const setMuted = useCallback((m: boolean) => {
    setMutedState(m);
    try {
      if (m) localStorage.setItem(MUTED_KEY, '1');
      else localStorage.removeItem(MUTED_KEY);
    } catch (e) {
      console.warn('[chat] could not store the sound setting', e);
    }
  }, []);
  return [muted, setMuted] as const;
}

const draft = {
  read: (roomId: string) => getChatDraft(roomId).catch(() => ''),
  store: (roomId: string, body: string) => setChatDraft(roomId, body).catch((e: unknown) => console.warn('[chat] chat_set_draft failed', e)),
  clear: (roomId: string) => clearChatDraft(roomId).catch((e: unknown) => console.warn('[chat] chat_clear_draft failed', e)),
};

/** The room list, read every 4 s while the window is shown and when it is shown again; the rooms that rose since the last read. */
function useChatRooms(selfId: string | null, rose: (list: ChatRoomSummary[]) => void) {
  const [summaries, setSummaries] = useState<ChatRoomSummary[] | null>(null);
  const [roomsFailed, setRoomsFailed] = useState(false);
  const live = useRef(summaries);
  live.current = summaries;
  const unreadSeen = useRef<Map<string, number> | null>(null);
  const roomsSeq = useRef(0);
  const roseRef = useRef(rose);
  roseRef.current = rose;

  // Another member signing in on this window reads their own rooms.
  const shownFor = useRef(selfId);
  useEffect(() => {
    if (shownFor.current === selfId) return;
    shownFor.current = selfId;
    setSummaries(null);
    unreadSeen.current = null;
  }, [selfId]);

  const refreshRooms = useCallback(async () => {
    const seq = ++roomsSeq.current;
    try {
      const list = await listChatRooms();
      if (seq !== roomsSeq.current) return;
      roseRef.current(roseRooms(unreadSeen.current, list));
      unreadSeen.current = new Map(list.map((s) => [s.room.id, s.unread]));
      live.current = list;
      setSummaries(list);
      setRoomsFailed(false);
    } catch (e) {
      if (seq !== roomsSeq.current) return;
      console.warn('[chat] chat_list_rooms failed', e);
      setRoomsFailed(true);
      setSummaries((s) => s ?? []);
    }
  }, []);

  /** Marks the room read up to `last` (its newest message shown, or else its newest known). */
  const markRead = useCallback(async (roomId: string, shownLast: string | undefined) => {
    const last = shownLast ?? live.current?.find((s) => s.room.id === roomId)?.last_message?.sent_at;
    if (!last) return;
    setSummaries((list) => list?.map((s) => (s.room.id === roomId ? { ...s, unread: 0 } : s)) ?? list);
    if (unreadSeen.current) unreadSeen.current.set(roomId, 0);
    try {
      await markChatRead(roomId, last);
    } catch (e) {
      console.warn('[chat] chat_mark_read failed', e);
    }
  }, []);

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

  return { summaries, roomsFailed, live, refreshRooms, markRead };
}

/** Typing and mention events of the other devices, for as long as a member is signed in. */
function useChatFollow(selfId: string | null, onTyping: (roomId: string, userId: string) => void, onMention: (p: Record<string, unknown>) => void, stopped: () => void) {
  const handlers = useRef({ onTyping, onMention, stopped });
  handlers.current = { onTyping, onMention, stopped };
  useEffect(() => {
    if (!selfId) return;
    let gone = false;
    const stops: Array<() => void> = [];
    const follow = (event: string, fn: (p: Record<string, unknown>) => void) =>
      listen(event, (payload) => {
        const p = eventPayload(payload);
        if (p) fn(p);
      }).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e: unknown) => console.warn(`[chat] could not follow ${event}:`, e),
      );
    void follow('chat://typing', (p) => {
      const roomId = typeof p.roomId === 'string' ? p.roomId : '';
      const userId = typeof p.userId === 'string' ? p.userId : '';
      if (!roomId || !userId || userId === selfId) return;
      handlers.current.onTyping(roomId, userId);
    });
    void follow('chat://mention', (p) => handlers.current.onMention(p));
    return () => {
      gone = true;
      for (const stop of stops) stop();
      handlers.current.stopped();
    };
  }, [selfId]);
}

/**
 * The drawn windows that are expanded: their messages are loaded, and they are marked read whenever
 * they have unread messages (after the page has loaded, so the mark covers what is shown).
 */
function useShownWindows(
  shown: string[],
  byRoom: Record<string, unknown>,
  summaries: ChatRoomSummary[] | null,
  loading: { current: Set<string> },
  loadNewest: (roomId: string) => Promise<void>,
  markRead: (roomId: string) => Promise<void>,
) {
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
}

/** Starting, joining people to and leaving rooms; the room list is read again after each. */
function useRoomActions(
  selfId: string | null,
  refreshRooms: () => Promise<void>,
  openConversation: (roomId: string) => Promise<void>,
  loadPage: (roomId: string, before: string | null) => Promise<void>,
  closeConversation: (roomId: string) => void,
) {
  const startRoom = useCallback(
    async (create: () => Promise<{ id: string }>) => {
      if (!selfId) throw new Error('Not signed in.');
      const room = await create();
      await refreshRooms();
      await openConversation(room.id);
      return room.id;
    },
    [selfId, refreshRooms, openConversation],
  );
  const startDirect = useCallback((otherUserId: string) => startRoom(() => openDirectRoom(otherUserId)), [startRoom]);
  const startGroup = useCallback((title: string, memberUserIds: string[]) => startRoom(() => createGroupRoom(title.trim(), memberUserIds)), [startRoom]);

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

  return { startDirect, startGroup, addRoomMembers, leaveRoom };
}

/** Drafts of earlier versions go; a member signed in is asked once whether notices may show. */
function useChatHousekeeping(selfId: string | null) {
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
}

function useChatState(self: ChatSelf | null) {
  const { t } = useLanguage();
  const toast = useToast();
  const selfId = self?.id ?? null;
  const dock = useChatDock(selfId);
  const { openIds, minimized, dockCollapsed, changeOpen, changeMinimized, inView, highlight, setCollapsed } = dock;
  const { contacts, nameOf, titleOf, refreshContacts } = useChatContacts(self);
  const typing = useChatTyping();
  const search = useChatSearch();
  const [muted, setMuted] = useMuted();
  const roomsChanged = useRef<() => void>(() => undefined);
  const messages = useChatMessages(selfId, useCallback(() => roomsChanged.current(), []));
  const { byRoom, loadNewest, clearSendError } = messages;

  // Values the timers and event handlers read at the moment they run.
  const live = useRef({ muted, nameOf, titleOf, t, toast });
  live.current = { muted, nameOf, titleOf, t, toast };

  const openConversation = useCallback(
    async (roomId: string) => {
      changeOpen((ids) => putFirst(ids, roomId));
      changeMinimized((ids) => without(ids, roomId));
      clearSendError(roomId);
      await loadNewest(roomId);
    },
    [changeOpen, changeMinimized, clearSendError, loadNewest],
  );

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

  // Rooms with new messages since the last read light up, tell the member when out of view, and come
  // to the front of the dock, minimized so that their count shows, when they were not open.
  const rooms = useChatRooms(selfId, (rose) => {
    const { nameOf: name, t: tr } = live.current;
    for (const s of rose) {
      const id = s.room.id;
      highlight(id);
      if (!inView(id) && s.last_message) {
        const sender = s.last_message.sender_user_id ? name(s.last_message.sender_user_id) : tr('chat.someone');
        notify(id, sender || tr('chat.someone'), toastText(s.last_message, name, tr), desktopText(s.last_message, name, tr), `message:${id}`);
      }
      if (!dock.live.current.openIds.includes(id)) {
        changeOpen((ids) => putFirst(ids, id));
        changeMinimized((ids) => putFirst(ids, id));
      }
    }
  });
  const { summaries, refreshRooms } = rooms;
  roomsChanged.current = () => void refreshRooms();

  const markRead = useCallback(
    (roomId: string) => {
      const held = messages.live.current[roomId]?.messages;
      return rooms.markRead(roomId, held?.[held.length - 1]?.sent_at);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [rooms.markRead],
  );

  useChatHousekeeping(selfId);

  useSyncEvents((payload) => {
    if (!selfId) return;
    const p = eventPayload(payload);
    const type = typeof p?.entityType === 'string' ? p.entityType : '';
    const types = Array.isArray(p?.entityTypes) ? (p.entityTypes as unknown[]).filter((x): x is string => typeof x === 'string') : [];
    const all = [type, ...types];
    if (all.some((x) => x.startsWith('chat'))) {
      void refreshRooms();
      for (const id of dock.live.current.openIds) if (messages.live.current[id]) void loadNewest(id);
    }
    if (all.some((x) => x.includes('org_member') || x.includes('organization'))) void refreshContacts();
  });

  useChatFollow(selfId, typing.showTyping, (p) => {
    const roomId = typeof p.roomId === 'string' ? p.roomId : '';
    if (!roomId || inView(roomId)) return;
    const { nameOf: name, t: tr, titleOf: title } = live.current;
    const sender = typeof p.senderUserId === 'string' && p.senderUserId ? name(p.senderUserId) : tr('chat.someone');
    const summary = rooms.live.current?.find((s) => s.room.id === roomId);
    const room = (typeof p.roomTitle === 'string' && cleanName(p.roomTitle)) || (summary ? title(summary.room) : tr('chat.room.directChat'));
    notify(roomId, tr('chat.mention.toastTitle'), fill(tr('chat.mention.toastBody'), { sender, room }), tr('chat.os.mentionedYou'), `mention:${roomId}`);
  }, typing.clearTyping);

  const shown = dockCollapsed ? [] : openIds.slice(0, MAX_WINDOWS).filter((id) => !minimized.includes(id) && (summaries ?? []).some((s) => s.room.id === id));
  useShownWindows(shown, byRoom, summaries, messages.loading, loadNewest, markRead);

  const { startDirect, startGroup, addRoomMembers, leaveRoom } = useRoomActions(selfId, refreshRooms, openConversation, messages.loadPage, dock.closeConversation);
  const { closeConversation } = dock;

  return {
    enabled: selfId !== null,
    selfId,
    summaries,
    roomsFailed: rooms.roomsFailed,
    totalUnread: (summaries ?? []).reduce((n, s) => n + s.unread, 0),
    openIds,
    minimized,
    dockCollapsed,
    highlighted: dock.highlighted,
    messagesByRoom: messages.messagesByRoom,
    reactionsByRoom: messages.reactionsByRoom,
    hasOlderByRoom: messages.hasOlderByRoom,
    typingByRoom: typing.typingByRoom,
    sendErrorByRoom: messages.sendError as Record<string, string | undefined>,
    contacts: contacts as Contact[],
    nameOf,
    titleOf,
    muted,
    setMuted,
    ...search,
    openConversation,
    closeConversation,
    minimizeConversation: dock.minimizeConversation,
    restoreConversation: dock.restoreConversation,
    toggleDock: dock.toggleDock,
    loadOlder: messages.loadOlder,
    sendText: messages.sendText,
    sendAttachment: messages.sendAttachment,
    editMessage: messages.editMessage,
    deleteMessage: messages.deleteMessage,
    toggleReaction: messages.toggleReaction,
    markRead,
    startDirect,
    startGroup,
    addRoomMembers,
    leaveRoom,
    notifyTyping: typing.notifyTyping,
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
