// Typing notices: who is typing in which room (shown a few seconds after their last notice), and this
// member's own notice, sent at most every few seconds while they type.
import { useCallback, useEffect, useRef, useState } from 'react';
import { sendTyping } from '../../api/chat';
import { TYPING_SEND_EVERY_MS, TYPING_SHOWN_MS } from './chatText';

export function useChatTyping() {
  const [typing, setTyping] = useState<Record<string, string[]>>({});
  const typingSent = useRef(new Map<string, number>());
  const typingTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  /** Another member's notice, from the event of their device. */
  const showTyping = useCallback((roomId: string, userId: string) => {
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
  }, []);

  /** The notices shown so far end with the events that brought them. */
  const clearTyping = useCallback(() => {
    const timers = typingTimers.current;
    for (const timer of timers.values()) clearTimeout(timer);
    timers.clear();
  }, []);
  useEffect(() => clearTyping, [clearTyping]);

  const notifyTyping = useCallback((roomId: string, text: string) => {
    if (!text.trim()) return;
    const now = Date.now();
    const last = typingSent.current.get(roomId);
    if (last !== undefined && now - last < TYPING_SEND_EVERY_MS) return;
    typingSent.current.set(roomId, now);
    sendTyping(roomId).catch((e: unknown) => console.warn('[chat] chat_typing failed', e));
  }, []);

  return { typingByRoom: typing as Record<string, string[] | undefined>, showTyping, clearTyping, notifyTyping };
}
