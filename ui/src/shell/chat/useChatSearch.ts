// Message search, 250 ms after the last keystroke; the latest query's answer wins.
import { useEffect, useRef, useState } from 'react';
import { searchChat, type ChatSearchHit } from '../../api/chat';
import { SEARCH_AFTER_MS } from './chatText';

export function useChatSearch() {
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<ChatSearchHit[] | null>(null);
  const [searching, setSearching] = useState(false);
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
  return { query, setQuery, hits, searching };
}
