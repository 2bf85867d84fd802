// The messages and reactions of the conversations read so far, page by page, and what the member
// sends, edits, deletes and reacts with; a failed send is kept per room for the composer to show.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import {
  deleteChatMessage,
  editChatMessage,
  listChatMessages,
  listChatReactions,
  sendChatMessage,
  toggleChatReaction,
  uploadChatAttachment,
  type ChatMessageView,
  type ChatReactionView,
} from '../../api/chat';
import { rawErrorText } from '../../lib/retry';
import { PAGE_SIZE, isKeyNotReady } from './chatText';
import type { StagedFile } from './ChatProvider';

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

const withoutRoom = (roomId: string) => (e: Record<string, string>) => {
  const { [roomId]: _gone, ...rest } = e;
  return rest;
};

/** What the member sends, edits, deletes and reacts with, into the conversations held. */
function useChatPosting(
  selfId: string | null,
  setByRoom: Dispatch<SetStateAction<Record<string, RoomMessages>>>,
  loadReactions: (roomId: string) => Promise<void>,
  roomsChanged: () => void,
) {
  const [sendError, setSendError] = useState<Record<string, string>>({});
  const changed = useRef(roomsChanged);
  changed.current = roomsChanged;
  const clearSendError = useCallback((roomId: string) => setSendError(withoutRoom(roomId)), []);

  const sendWith = useCallback(async (roomId: string, send: () => Promise<ChatMessageView>) => {
    let m: ChatMessageView;
    try {
      m = await send();
    } catch (e) {
      console.warn('[chat] send failed', e);
      setSendError((s) => ({ ...s, [roomId]: isKeyNotReady(rawErrorText(e)) ? 'chat.composer.keyNotReady' : 'chat.send.failed' }));
      throw e;
    }
    setByRoom((b) => ({ ...b, [roomId]: { ...(b[roomId] ?? { hasOlder: false, reactions: [] }), messages: mergeMessages(b[roomId]?.messages ?? [], [m]) } }));
    setSendError(withoutRoom(roomId));
    changed.current();
  }, []);

  const sendText = useCallback(
    async (roomId: string, text: string) => {
      const body = text.trim();
      if (!body) return;
      await sendWith(roomId, () => sendChatMessage(roomId, 'text', body, null));
    },
    [sendWith],
  );

  const sendAttachment = useCallback(
    (roomId: string, file: StagedFile, caption: string) =>
      sendWith(roomId, async () => {
        const bytes = await blobBytes(file.blob);
        const up = await uploadChatAttachment(roomId, file.mime, bytes);
        return sendChatMessage(roomId, file.kind, caption.trim() || null, {
          attachmentId: up.attachmentId,
          fileName: file.name,
          mime: file.mime,
          byteSize: up.byteSize,
          sha256: up.sha256,
          durationMs: file.kind === 'voice' ? Math.round(file.durationMs ?? 0) : null,
        });
      }),
    [sendWith],
  );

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
    changed.current();
  }, []);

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

  return { errors: { sendError, clearSendError }, sendText, sendAttachment, editMessage, deleteMessage, toggleReaction };
}

/** `roomsChanged` reads the room list again after a send or a delete. */
export function useChatMessages(selfId: string | null, roomsChanged: () => void) {
  const [byRoom, setByRoom] = useState<Record<string, RoomMessages>>({});
  const live = useRef(byRoom);
  live.current = byRoom;
  const changed = useRef(roomsChanged);
  changed.current = roomsChanged;

  // Another member signing in on this window reads their own conversations.
  const shownFor = useRef(selfId);
  useEffect(() => {
    if (shownFor.current === selfId) return;
    shownFor.current = selfId;
    setByRoom({});
  }, [selfId]);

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

  const loadOlder = useCallback(
    async (roomId: string) => {
      const oldest = live.current[roomId]?.messages[0];
      try {
        await loadPage(roomId, oldest?.sent_at ?? null);
      } catch (e) {
        console.warn('[chat] chat_list_messages failed', e);
      }
    },
    [loadPage],
  );

  const posting = useChatPosting(selfId, setByRoom, loadReactions, () => changed.current());

  const messagesByRoom = useMemo(() => Object.fromEntries(Object.entries(byRoom).map(([id, r]) => [id, r.messages])), [byRoom]);
  const reactionsByRoom = useMemo(() => Object.fromEntries(Object.entries(byRoom).map(([id, r]) => [id, r.reactions])), [byRoom]);
  const hasOlderByRoom = useMemo(() => Object.fromEntries(Object.entries(byRoom).map(([id, r]) => [id, r.hasOlder])), [byRoom]);

  return {
    byRoom,
    /** The conversations as they are now, ahead of the next render. */
    live,
    loading,
    ...posting.errors,
    messagesByRoom: messagesByRoom as Record<string, ChatMessageView[] | undefined>,
    reactionsByRoom: reactionsByRoom as Record<string, ChatReactionView[] | undefined>,
    hasOlderByRoom: hasOlderByRoom as Record<string, boolean | undefined>,
    loadPage,
    loadNewest,
    loadOlder,
    ...posting,
  };
}
