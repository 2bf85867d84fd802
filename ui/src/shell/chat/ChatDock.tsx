// The chat dock at the bottom of the frame: up to four conversation windows (or tabs when minimized or
// collapsed), a "+n" menu for the rest, and the contacts panel with message search and groups.
import { useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { ChatMessageView, ChatReactionView, ChatRoomSummary } from '../../api/chat';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatClockOf } from '../../lib/clockTime';
import { conjunctionList } from '../../lib/duplicateNotice';
import { Button } from '../../shared/Button';
import { CheckField, Field } from '../../shared/Field';
import { Dialog } from '../../shared/Dialog';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { SearchInput } from '../../shared/SearchInput';
import { Icon } from '../../shared/Icon';
import { useConfirm } from '../providers/ConfirmDialogProvider';
import { useToast } from '../providers/ToastProvider';
import { useMenu } from '../frame/useMenu';
import { AttachmentView } from './Attachment';
import { bodyParts, cleanBody, fold, mentionableIds, MORE_REACTIONS, QUICK_REACTIONS, snippetParts, type Contact } from './chatText';
import { Composer } from './Composer';
import { dockLayout, unreadBadge } from './dock';
import { useChat, type ChatData } from './ChatProvider';
import './chat.css';

/** Moves the focus among the list's buttons with the arrow keys, Home and End. */
function rovingKeys(e: KeyboardEvent<HTMLElement>) {
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
  const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('button[data-roving]')];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLButtonElement);
  const next = e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : e.key === 'ArrowDown' ? Math.min(items.length - 1, at + 1) : Math.max(0, at - 1);
  e.preventDefault();
  items[next]?.focus();
}

/** Where the focus goes once the dock has redrawn: a window's composer or a room's tab. */
type FocusAsk = { roomId: string; where: 'composer' | 'tab' } | null;

export function ChatDock() {
  const chat = useChat();
  const { t } = useLanguage();
  const [panelOpen, setPanelOpen] = useState(false);
  const [focusAsk, setFocusAsk] = useState<FocusAsk>(null);
  const launcher = useRef<HTMLButtonElement>(null);
  const dock = useRef<HTMLElement>(null);
  const panelId = useId();

  useLayoutEffect(() => {
    if (!focusAsk || !dock.current) return;
    const el = [...dock.current.querySelectorAll<HTMLElement>('[data-room-id]')].find((x) => x.dataset.roomId === focusAsk.roomId);
    const target = focusAsk.where === 'composer' ? el?.querySelector<HTMLElement>('textarea') : el?.querySelector<HTMLElement>('button[data-tab]');
    if (target) {
      target.focus();
      setFocusAsk(null);
    }
  });

  if (!chat.enabled || !chat.selfId) return null;
  const selfId = chat.selfId;
  const layout = dockLayout(chat.openIds, chat.summaries ?? [], chat.minimized, chat.dockCollapsed);

  /** Shows a room in a window: the dock expanded, the room first and restored, its composer focused. */
  const show = async (roomId: string) => {
    if (chat.dockCollapsed) chat.toggleDock();
    setFocusAsk({ roomId, where: 'composer' });
    await chat.openConversation(roomId);
  };
  const close = (roomId: string) => {
    chat.closeConversation(roomId);
    launcher.current?.focus();
  };
  const minimize = (roomId: string) => {
    chat.minimizeConversation(roomId);
    setFocusAsk({ roomId, where: 'tab' });
  };

  return (
    <aside className="chat-dock" aria-label={t('chat.launcher')} ref={dock}>
      <div className="chat-dock-rooms">
        {layout.drawn.map(({ summary, tab }) =>
          tab ? (
            <DockTab key={summary.room.id} summary={summary} chat={chat} onOpen={() => void show(summary.room.id)} onClose={() => close(summary.room.id)} />
          ) : (
            <ChatWindow key={summary.room.id} summary={summary} chat={chat} selfId={selfId} onMinimize={() => minimize(summary.room.id)} onClose={() => close(summary.room.id)} />
          ),
        )}
        {layout.overflow.length > 0 ? <OverflowMenu rooms={layout.overflow} chat={chat} onPick={(id) => void show(id)} /> : null}
      </div>
      <div className="chat-dock-side">
        <div className="chat-dock-bar">
          {layout.drawn.length > 0 ? (
            <Button size="sm" variant="ghost" onClick={chat.toggleDock}>
              {chat.dockCollapsed ? t('chat.dock.expand') : t('chat.dock.minimize')}
            </Button>
          ) : null}
          <button
            type="button"
            ref={launcher}
            className="chat-launcher"
            aria-expanded={panelOpen}
            aria-controls={panelOpen ? panelId : undefined}
            onClick={() => setPanelOpen((o) => !o)}
          >
            <Icon name="chat" />
            <span>{t('chat.launcher')}</span>
            {/* The member is here on this device, so their own dot is always the online one. */}
            <span className="chat-dot chat-dot-online" aria-hidden="true" />
            {chat.totalUnread > 0 ? <span className="chat-unread">{unreadBadge(chat.totalUnread)}</span> : null}
          </button>
        </div>
        {panelOpen ? (
          <ContactsPanel
            id={panelId}
            chat={chat}
            onPick={(id) => void show(id)}
            onClose={() => {
              setPanelOpen(false);
              launcher.current?.focus();
            }}
            onStarted={(id) => setFocusAsk({ roomId: id, where: 'composer' })}
          />
        ) : null}
      </div>
    </aside>
  );
}

function DockTab({ summary, chat, onOpen, onClose }: { summary: ChatRoomSummary; chat: ChatData; onOpen: () => void; onClose: () => void }) {
  const { t } = useLanguage();
  const title = chat.titleOf(summary.room);
  const lit = chat.highlighted.includes(summary.room.id);
  return (
    <div className={`chat-tab${lit ? ' chat-highlight' : ''}`} data-room-id={summary.room.id}>
      <button type="button" data-tab className="chat-tab-open" onClick={onOpen}>
        <span className="chat-room-name">{summary.room.kind === 'org' ? `# ${title}` : title}</span>
        {summary.unread > 0 ? <span className="chat-unread">{unreadBadge(summary.unread)}</span> : null}
      </button>
      <button type="button" className="icon-button" aria-label={`${t('chat.close')}: ${title}`} title={t('chat.close')} onClick={onClose}>
        ×
      </button>
    </div>
  );
}

function OverflowMenu({ rooms, chat, onPick }: { rooms: ChatRoomSummary[]; chat: ChatData; onPick: (roomId: string) => void }) {
  const { open, setOpen, root, onKeyDown } = useMenu<HTMLDivElement>();
  return (
    <div className="chat-overflow" ref={root} onKeyDown={onKeyDown}>
      <button type="button" className="chat-tab-open" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {`+${rooms.length}`}
      </button>
      {open ? (
        <div className="menu chat-overflow-menu" role="menu">
          {rooms.map((s) => (
            <button
              key={s.room.id}
              type="button"
              role="menuitem"
              className="menu-item"
              onClick={() => {
                setOpen(false);
                onPick(s.room.id);
              }}
            >
              <span className="chat-room-name">{chat.titleOf(s.room)}</span>
              {s.unread > 0 ? <span className="chat-unread">{unreadBadge(s.unread)}</span> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function ContactsPanel({ id, chat, onPick, onClose, onStarted }: {
  id: string;
  chat: ChatData;
  onPick: (roomId: string) => void;
  onClose: () => void;
  onStarted: (roomId: string) => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const [grouping, setGrouping] = useState(false);
  const q = fold(chat.query.trim());
  const people = chat.contacts.filter((c) => !c.isSelf && (!q || fold(c.name).includes(q)));
  const online = people.filter((c) => c.status !== 'offline');
  const offline = people.filter((c) => c.status === 'offline');
  const rooms = chat.summaries ?? [];
  const orgRoom = rooms.find((s) => s.room.kind === 'org');
  const groups = rooms.filter((s) => s.room.kind === 'group' && (!q || fold(chat.titleOf(s.room)).includes(q)));
  const directs = rooms.filter((s) => s.room.kind === 'direct');
  const directWith = (userId: string) => directs.find((s) => s.room.member_ids.includes(userId) && s.room.member_ids.length <= 2);
  const isOpen = (roomId: string) => chat.openIds.includes(roomId) && !chat.minimized.includes(roomId);

  const openContact = async (c: Contact) => {
    const existing = directWith(c.userId);
    try {
      if (existing) onPick(existing.room.id);
      else {
        if (chat.dockCollapsed) chat.toggleDock();
        onStarted(await chat.startDirect(c.userId));
      }
    } catch (e) {
      console.warn('[chat] could not open the conversation', e);
      toast.error(t('chat.send.failed'));
    }
  };

  const roomButton = (s: ChatRoomSummary, label: string, mark?: string) => (
    <li key={s.room.id}>
      <button type="button" data-roving className={`chat-room-item${isOpen(s.room.id) ? ' active' : ''}`} aria-current={isOpen(s.room.id) ? 'true' : undefined} onClick={() => onPick(s.room.id)}>
        {mark ? <span className="chat-room-mark" aria-hidden="true">{mark}</span> : null}
        <span className="chat-room-name">{label}</span>
        {s.unread > 0 ? <span className="chat-unread">{unreadBadge(s.unread)}</span> : null}
      </button>
    </li>
  );
  const contactButton = (c: Contact) => {
    const room = directWith(c.userId);
    return (
      <li key={c.userId}>
        <button type="button" data-roving className={`chat-room-item${room && isOpen(room.room.id) ? ' active' : ''}`} onClick={() => void openContact(c)}>
          <span className={`chat-dot chat-dot-${c.status}`} aria-hidden="true" />
          <span className="chat-room-name">{c.name}</span>
          <span className="sr-only">{t(`presence.status.${c.status}`)}</span>
          {room && room.unread > 0 ? <span className="chat-unread">{unreadBadge(room.unread)}</span> : null}
        </button>
      </li>
    );
  };

  return (
    <section
      id={id}
      className="chat-panel"
      aria-label={t('chat.contacts.title')}
      onKeyDown={(e) => {
        // Escape inside a dialog or the search box's own clearing is theirs.
        if (e.key === 'Escape' && !grouping && !e.defaultPrevented) {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <header className="chat-panel-head">
        <h2>{t('chat.contacts.title')}</h2>
        <div className="chat-dock-tools">
          {/* The label names what the button does, so it carries no pressed state as well. */}
          <Button size="sm" variant="ghost" onClick={() => chat.setMuted(!chat.muted)}>
            {chat.muted ? t('chat.unmute') : t('chat.mute')}
          </Button>
          <Button size="sm" onClick={() => setGrouping(true)}>
            {t('chat.newGroup')}
          </Button>
        </div>
      </header>
      {chat.roomsFailed ? <LoadFailedBanner onRetry={() => void chat.refresh()} /> : null}
      <SearchInput value={chat.query} onChange={chat.setQuery} label={t('chat.search')} />
      {chat.query.trim() ? <SearchResults chat={chat} onPick={onPick} /> : null}
      <nav aria-label={t('chat.contacts.title')} onKeyDown={rovingKeys}>
        <ul className="chat-room-list">
          {orgRoom ? roomButton(orgRoom, t('chat.room.orgChannel'), '#') : null}
          {groups.map((s) => roomButton(s, chat.titleOf(s.room)))}
        </ul>
        {people.length === 0 ? <p className="muted">{t('chat.contacts.none')}</p> : null}
        {online.length > 0 ? (
          <>
            <h3 className="chat-list-heading">{t('chat.contacts.online')}</h3>
            <ul className="chat-room-list">{online.map(contactButton)}</ul>
          </>
        ) : null}
        {offline.length > 0 ? (
          <>
            <h3 className="chat-list-heading">{t('chat.contacts.offline')}</h3>
            <ul className="chat-room-list">{offline.map(contactButton)}</ul>
          </>
        ) : null}
      </nav>
      {grouping ? <GroupDialog contacts={chat.contacts.filter((c) => !c.isSelf)} onClose={() => setGrouping(false)} onCreate={async (title, ids) => onStarted(await chat.startGroup(title, ids))} /> : null}
    </section>
  );
}

function SearchResults({ chat, onPick }: { chat: ChatData; onPick: (roomId: string) => void }) {

  const { t } = useLanguage();
  if (chat.searching || chat.hits === null) return <p className="muted" role="status">{t('chat.search.searching')}</p>;
  if (chat.hits.length === 0) return <p className="muted" role="status">{t('chat.search.noMessages')}</p>;
  const groups = new Map<string, typeof chat.hits>();
  for (const h of chat.hits) groups.set(h.room_id, [...(groups.get(h.room_id) ?? []), h]);
  const titleFor = (roomId: string, fallback: string | null) => {
    const s = chat.summaries?.find((x) => x.room.id === roomId);
    return s ? chat.titleOf(s.room) : chat.titleOf({ id: roomId, kind: 'group', title: fallback, created_by: null, member_ids: [] });
  };
  return (
    <div className="chat-search-results" onKeyDown={rovingKeys}>
      {[...groups.entries()].map(([roomId, list]) => (
        <section key={roomId}>
          <h2 className="chat-list-heading">{titleFor(roomId, list[0]!.room_title)}</h2>
          <ul className="chat-room-list">
            {list.map((h) => (
              <li key={h.message_id}>
                <button type="button" data-roving className="chat-hit" onClick={() => onPick(roomId)}>
                  <span className="chat-hit-head">
                    <strong>{chat.nameOf(h.sender_user_id)}</strong> <ClockOf at={h.sent_at} />
                  </span>
                  <span className="chat-hit-snippet">
                    {snippetParts(h.snippet, chat.nameOf).map((p, i) => {
                      const shown = p.hit ? <mark>{p.text}</mark> : p.text;
                      return <span key={i} className={p.mention ? 'chat-mention' : undefined}>{shown}</span>;
                    })}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

function ClockOf({ at }: { at: string }) {
  const { t } = useLanguage();
  const d = new Date(at);
  return <time dateTime={at} className="muted">{Number.isNaN(d.getTime()) ? '' : formatClockOf(d, t)}</time>;
}

function GroupMenu({ canAdd, onAdd, onLeave }: { canAdd: boolean; onAdd: () => void; onLeave: () => void }) {
  const { t } = useLanguage();
  const { open, setOpen, root, onKeyDown } = useMenu<HTMLDivElement>();
  const pick = (fn: () => void) => () => {
    setOpen(false);
    fn();
  };
  return (
    <div className="chat-group-menu" ref={root} onKeyDown={onKeyDown}>
      <Button size="sm" variant="ghost" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {t('chat.group.manage')}
      </Button>
      {open ? (
        <div className="menu menu-right" role="menu">
          <button type="button" role="menuitem" className="menu-item" disabled={!canAdd} onClick={pick(onAdd)}>
            {t('chat.group.addPeople')}
          </button>
          <button type="button" role="menuitem" className="menu-item danger" onClick={pick(onLeave)}>
            {t('chat.group.leave')}
          </button>
        </div>
      ) : null}
    </div>
  );
}

function ChatWindow({ summary, chat, selfId, onMinimize, onClose }: {
  summary: ChatRoomSummary;
  chat: ChatData;
  selfId: string;
  onMinimize: () => void;
  onClose: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const room = summary.room;
  const messages = chat.messagesByRoom[room.id] ?? [];
  const reactions = chat.reactionsByRoom[room.id] ?? [];
  const typing = chat.typingByRoom[room.id] ?? [];
  const [adding, setAdding] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const lastId = useRef<string | null>(null);
  // The list's height before an earlier page was put on top, so the view stays on what it showed.
  const heightBeforeOlder = useRef<number | null>(null);

  // Scrolled to the end when first shown, and when a new last message arrives near the end or is one's own.
  useLayoutEffect(() => {
    const el = list.current;
    const last = messages[messages.length - 1];
    if (el && heightBeforeOlder.current !== null) {
      el.scrollTop += el.scrollHeight - heightBeforeOlder.current;
      heightBeforeOlder.current = null;
    }
    if (!el || !last || last.id === lastId.current) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight <= 140;
    if (lastId.current === null || near || last.sender_user_id === selfId) el.scrollTop = el.scrollHeight;
    lastId.current = last.id;
  }, [messages, selfId]);

  const title = chat.titleOf(room);
  const other = room.kind === 'direct' ? chat.contacts.find((c) => c.userId !== selfId && room.member_ids.includes(c.userId)) : undefined;
  const typingLine =
    typing.length === 1
      ? fill(t('chat.typing.one'), { name: chat.nameOf(typing[0]!) })
      : typing.length > 1
        ? t('chat.typing.many')
        : room.kind === 'group'
          ? fill(t(room.member_ids.length === 1 ? 'chat.room.memberCountOne' : 'chat.room.memberCount'), { count: room.member_ids.length })
          : other
            ? t(`presence.status.${other.status}`)
            : '';
  const outside = chat.contacts.filter((c) => !room.member_ids.includes(c.userId));
  // Members this device has not reached yet: told here, so a silence is not taken for a reply.
  const unreached = (summary.unreached_member_ids ?? []).map((id) => chat.nameOf(id));

  const leave = async () => {
    try {
      await chat.leaveRoom(room.id);
    } catch (e) {
      console.warn('[chat] leave failed', e);
      toast.error(t('chat.send.failed'));
    }
  };

  return (
    <section className={`chat-window${chat.highlighted.includes(room.id) ? ' chat-highlight' : ''}`} aria-label={title} data-room-id={room.id}>
      <header className="chat-conversation-head">
        <div>
          <h2>
            {other ? <span className={`chat-dot chat-dot-${other.status}`} aria-hidden="true" /> : null}
            {room.kind === 'org' ? '# ' : ''}
            {title}
          </h2>
          <p className="muted chat-typing" aria-live="polite">{typingLine}</p>
        </div>
        <div className="chat-conversation-tools">
          <Button size="sm" disabled title={t('chat.call.comingSoon')} aria-label={`${t('chat.call')}: ${t('chat.call.comingSoon')}`}>
            {t('chat.call')}
          </Button>
          {room.kind === 'group' ? <GroupMenu canAdd={outside.length > 0} onAdd={() => setAdding(true)} onLeave={() => void leave()} /> : null}
          <Button size="sm" variant="ghost" aria-label={`${t('chat.minimize')}: ${title}`} title={t('chat.minimize')} onClick={onMinimize}>
            –
          </Button>
          <Button size="sm" variant="ghost" aria-label={`${t('chat.close')}: ${title}`} title={t('chat.close')} onClick={onClose}>
            ×
          </Button>
        </div>
      </header>
      {unreached.length > 0 ? (
        <p className="chat-unreached" role="status">
          {fill(t(unreached.length === 1 ? 'chat.room.unreachedOne' : 'chat.room.unreachedMany'), { names: conjunctionList(unreached, language) })}
        </p>
      ) : null}
      <div className="chat-messages" ref={list}>
        {chat.hasOlderByRoom[room.id] ? (
          <Button
            size="sm"
            variant="link"
            onClick={() => {
              heightBeforeOlder.current = list.current?.scrollHeight ?? null;
              void chat.loadOlder(room.id);
            }}
          >
            {t('chat.loadOlder')}
          </Button>
        ) : null}
        <ol className="chat-message-list">
          {messages.map((m, i) => (
            <MessageItem
              key={m.id}
              message={m}
              showSender={i === 0 || messages[i - 1]!.sender_user_id !== m.sender_user_id}
              own={m.sender_user_id === selfId}
              selfId={selfId}
              reactions={reactions.filter((r) => r.message_id === m.id)}
              chat={chat}
            />
          ))}
        </ol>
      </div>
      {chat.sendErrorByRoom[room.id] === 'chat.composer.keyNotReady' ? <p className="chat-key-note" role="status">{t('chat.composer.keyNotReady')}</p> : null}
      <Composer roomId={room.id} memberIds={mentionableIds(room, chat.contacts)} selfId={selfId} contacts={chat.contacts} chat={chat} />
      {adding ? <AddPeopleDialog contacts={outside} onClose={() => setAdding(false)} onAdd={(ids) => chat.addRoomMembers(room.id, ids)} /> : null}
    </section>
  );
}

/** The reactions of a message, one button per emoji with who reacted; pressing one toggles the member's own. */
function ReactionList({ reactions, selfId, chat, onReact }: { reactions: ChatReactionView[]; selfId: string; chat: ChatData; onReact: (emoji: string) => void }) {
  const grouped = new Map<string, ChatReactionView[]>();
  for (const r of reactions) grouped.set(r.emoji, [...(grouped.get(r.emoji) ?? []), r]);
  if (grouped.size === 0) return null;
  return (
    <ul className="chat-reactions">
      {[...grouped.entries()].map(([emoji, rs]) => {
        const mine = rs.some((r) => r.user_id === selfId);
        const who = rs.map((r) => chat.nameOf(r.user_id)).join(', ');
        return (
          <li key={emoji}>
            <button type="button" className={mine ? 'mine' : ''} aria-pressed={mine} title={who} aria-label={`${emoji} ${rs.length}: ${who}`} onClick={() => onReact(emoji)}>
              {emoji} {rs.length}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function MessageItem({ message: m, showSender, own, selfId, reactions, chat }: {
  message: ChatMessageView;
  showSender: boolean;
  own: boolean;
  selfId: string;
  reactions: ChatReactionView[];
  chat: ChatData;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [editing, setEditing] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const sender = chat.nameOf(m.sender_user_id);

  if (m.kind === 'system') {
    return (
      <li className="chat-message chat-system">
        <BodyText body={m.body ?? ''} chat={chat} />
      </li>
    );
  }

  const canEdit = own && m.kind === 'text' && !m.is_deleted && !m.body_unavailable;
  const saveEdit = async () => {
    const body = editing ?? '';
    if (!body.trim()) return;
    setEditing(null);
    try {
      await chat.editMessage(m.room_id, m.id, body);
    } catch (e) {
      console.warn('[chat] edit failed', e);
      toast.error(t('chat.message.editFailed'));
      setEditing(body);
    }
  };
  const askDelete = () =>
    confirm({
      title: t('chat.message.deleteTitle'),
      message: t('chat.message.deleteConfirm'),
      variant: 'danger',
      confirmText: t('chat.message.delete'),
      onConfirm: async () => {
        try {
          await chat.deleteMessage(m.room_id, m.id);
        } catch (e) {
          console.warn('[chat] delete failed', e);
          toast.error(t('chat.message.deleteFailed'));
        }
      },
    });
  const react = async (emoji: string) => {
    setPicking(false);
    try {
      await chat.toggleReaction(m.room_id, m.id, emoji);
    } catch (e) {
      console.warn('[chat] reaction failed', e);
      toast.error(t('chat.reaction.failed'));
    }
  };

  let content;
  if (m.is_deleted) content = <p className="chat-body muted">{t('chat.message.deleted')}</p>;
  else if (m.body_unavailable) content = <p className="chat-body muted">{t('chat.body.keyUnavailable')}</p>;
  else if (editing !== null)
    content = (
      <div className="chat-edit">
        <textarea
          aria-label={t('chat.message.edit')}
          value={editing}
          autoFocus
          onChange={(e) => setEditing(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void saveEdit();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              setEditing(null);
            }
          }}
        />
        <Button size="sm" variant="primary" onClick={() => void saveEdit()}>{t('chat.message.editSave')}</Button>
        <Button size="sm" onClick={() => setEditing(null)}>{t('chat.message.editCancel')}</Button>
      </div>
    );
  else
    content = (
      <>
        {m.body ? <BodyText body={m.body} chat={chat} /> : null}
        <AttachmentView message={m} />
      </>
    );

  return (
    <li className={`chat-message${own ? ' own' : ''}`} data-message-id={m.id}>
      {showSender ? <p className="chat-sender">{sender}</p> : null}
      <div className="chat-bubble">
        {content}
        <p className="chat-meta">
          <ClockOf at={m.sent_at} />
          {m.edited_at && !m.is_deleted ? <span className="muted"> · {t('chat.message.editedMarker')}</span> : null}
        </p>
      </div>
      <ReactionList reactions={reactions} selfId={selfId} chat={chat} onReact={(emoji) => void react(emoji)} />
      {!m.is_deleted && editing === null ? (
        <div className="chat-message-tools">
          <Button size="sm" variant="ghost" aria-expanded={picking} onClick={() => setPicking((p) => !p)}>
            {t('chat.reaction.add')}
          </Button>
          {canEdit ? (
            <Button size="sm" variant="ghost" onClick={() => setEditing(m.body ?? '')}>
              {t('chat.message.edit')}
            </Button>
          ) : null}
          {own ? (
            <Button size="sm" variant="ghost" onClick={askDelete}>
              {t('chat.message.delete')}
            </Button>
          ) : null}
        </div>
      ) : null}
      {picking ? (
        <div className="chat-emoji-picker" role="group" aria-label={t('chat.emojiPicker')} onKeyDown={(e) => e.key === 'Escape' && setPicking(false)}>
          {[...QUICK_REACTIONS, ...MORE_REACTIONS].map((emoji) => (
            <button type="button" key={emoji} onClick={() => void react(emoji)}>
              {emoji}
            </button>
          ))}
        </div>
      ) : null}
    </li>
  );
}

/** A body as text: mentions show as "@" and the member's name; nothing is read as markup. */
function BodyText({ body, chat }: { body: string; chat: ChatData }) {
  return (
    <p className="chat-body">
      {bodyParts(cleanBody(body)).map((p, i) =>
        'mention' in p ? (
          <span key={i} className="chat-mention">{`@${chat.nameOf(p.mention)}`}</span>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </p>
  );
}

function GroupDialog({ contacts, onClose, onCreate }: { contacts: Contact[]; onClose: () => void; onCreate: (title: string, ids: string[]) => Promise<void> }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [name, setName] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const ready = name.trim() !== '' && picked.length >= 2;
  const create = async () => {
    if (!ready || busy) return;
    setBusy(true);
    try {
      await onCreate(name, picked);
      onClose();
    } catch (e) {
      console.warn('[chat] group create failed', e);
      toast.error(t('chat.send.failed'));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('chat.newGroup')}
      onClose={onClose}
      onSubmit={() => void create()}
      actions={
        <>
          <Button onClick={onClose}>{t('chat.message.editCancel')}</Button>
          <Button type="submit" variant="primary" disabled={!ready || busy}>
            {`${t('chat.createGroup')} (${picked.length})`}
          </Button>
        </>
      }
    >
      <Field label={t('chat.groupName')}>
        {(control) => <input {...control} value={name} maxLength={120} onChange={(e) => setName(e.target.value)} />}
      </Field>
      {contacts.length === 0 ? <p className="muted">{t('chat.contacts.none')}</p> : null}
      {contacts.map((c) => (
        <CheckField key={c.userId} label={c.name} checked={picked.includes(c.userId)} onChange={(on) => setPicked((p) => (on ? [...p, c.userId] : p.filter((x) => x !== c.userId)))} />
      ))}
    </Dialog>
  );
}

function AddPeopleDialog({ contacts, onClose, onAdd }: { contacts: Contact[]; onClose: () => void; onAdd: (ids: string[]) => Promise<void> }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [picked, setPicked] = useState<string[]>([]);
  const add = async () => {
    try {
      await onAdd(picked);
      onClose();
    } catch (e) {
      console.warn('[chat] add members failed', e);
      toast.error(t('chat.send.failed'));
    }
  };
  return (
    <Dialog
      title={t('chat.group.addPeople')}
      onClose={onClose}
      onSubmit={() => void add()}
      actions={
        <>
          <Button onClick={onClose}>{t('chat.message.editCancel')}</Button>
          <Button type="submit" variant="primary" disabled={picked.length === 0}>
            {t('chat.group.addPeople')}
          </Button>
        </>
      }
    >
      {contacts.map((c) => (
        <CheckField key={c.userId} label={c.name} checked={picked.includes(c.userId)} onChange={(on) => setPicked((p) => (on ? [...p, c.userId] : p.filter((x) => x !== c.userId)))} />
      ))}
    </Dialog>
  );
}
