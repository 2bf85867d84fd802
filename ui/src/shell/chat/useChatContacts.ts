// The practice's members as chat contacts, with their presence from the sync holder's peers (read
// every two seconds while sync runs), and the names rooms and senders are shown by.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { listChatMembers, type ChatRoomSummary, type OrgMemberMirrorRow } from '../../api/chat';
import { useLanguage } from '../../i18n/LanguageProvider';
import { CONTACTS_EVERY_MS, buildContacts, cleanName, roomTitle } from './chatText';
import { useSync } from '../providers/SyncProvider';
import type { ChatSelf } from './ChatProvider';

export function useChatContacts(self: ChatSelf | null) {
  const { t } = useLanguage();
  const selfId = self?.id ?? null;
  const [members, setMembers] = useState<OrgMemberMirrorRow[]>([]);
  const peers = useSync().sync.localPeers;

  const contacts = useMemo(() => buildContacts(members, peers, selfId, self?.name ?? null), [members, peers, selfId, self?.name]);
  const names = useMemo(() => new Map(contacts.map((c) => [c.userId, c.name])), [contacts]);
  const nameOf = useCallback((id: string) => names.get(id) ?? cleanName(id), [names]);
  const titleOf = useCallback(
    (s: ChatRoomSummary['room']) => roomTitle(s, selfId, (id) => names.get(id) ?? null, t),
    [selfId, names, t],
  );

  const refreshContacts = useCallback(async () => {
    try {
      setMembers(await listChatMembers());
    } catch (e) {
      console.warn('[chat] the member list could not be read', e);
    }
  }, []);

  useEffect(() => {
    if (!selfId) return;
    void refreshContacts();
    const timer = setInterval(() => void refreshContacts(), CONTACTS_EVERY_MS);
    return () => clearInterval(timer);
  }, [selfId, refreshContacts]);

  return { contacts, nameOf, titleOf, refreshContacts };
}
