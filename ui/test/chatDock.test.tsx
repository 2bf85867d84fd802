// The shell's chat dock against a stand-in host: text from other devices shown as text, the room list
// read on its clock, the windows, tabs and "+n" menu, mentions chosen by keyboard, the notices for
// rooms out of view, and the message actions (send, edit, delete, react, search, groups).
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessageView, ChatRoomSummary, ChatRoomView, LanPeer } from '../src/api/chat';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { emit } from '../src/shell/bridge';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { SyncHolder } from '../src/shell/providers/SyncProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { forgetFetchedAttachments, wheelZoom } from '../src/shell/chat/Attachment';
import { ChatDock } from '../src/shell/chat/ChatDock';
import { ChatProvider } from '../src/shell/chat/ChatProvider';
import { dockCollapsedKey, dockLayout, minimizedIdsKey, openIdsKey, parseCollapsed, parseOpenIds, putFirst, unreadBadge } from '../src/shell/chat/dock';
import {
  MAX_ATTACHMENT_BYTES,
  bodyParts,
  buildContacts,
  checkAttachment,
  cleanBody,
  cleanName,
  desktopAllowed,
  desktopText,
  fileSizeText,
  fileTag,
  insertMention,
  mentionAt,
  mentionableIds,
  roomTitle,
  roseRooms,
  snippetParts,
  toastText,
  waveform,
} from '../src/shell/chat/chatText';
import { MUTED_KEY } from '../src/shell/chat/ChatProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { failWith, fakeHost, type CommandHandler, type FakeHost } from './fakeHost';

const en = readCatalogue('en');
const t = (key: string) => en[key] ?? key;

const room = (over: Partial<ChatRoomView> = {}): ChatRoomView => ({ id: 'org', kind: 'org', title: null, created_by: null, member_ids: ['me', 'u2', 'u3'], ...over });
const msg = (over: Partial<ChatMessageView> = {}): ChatMessageView => ({
  id: 'm1',
  room_id: 'org',
  sender_user_id: 'u2',
  kind: 'text',
  body: 'hello',
  sent_at: '2026-12-20T09:00:00.000000000Z',
  attachment_id: null,
  file_name: null,
  mime: null,
  byte_size: null,
  sha256: null,
  duration_ms: null,
  key_epoch: 0,
  edited_at: null,
  body_unavailable: false,
  is_deleted: false,
  attachment_removed: false,
  ...over,
});
const summary = (r: ChatRoomView, unread = 0, last: ChatMessageView | null = null, unreached: string[] = []): ChatRoomSummary => ({
  room: r,
  last_message: last,
  unread,
  unreached_member_ids: unreached,
});
const peer = (device: string, user: string, away: boolean, name: string | null = null): LanPeer => ({
  device_id: device,
  ip_address: '10.0.0.2',
  ws_port: 1,
  org_hash: 'h',
  last_seen: '',
  is_leader: false,
  device_name: null,
  user_id: user,
  user_display_name: name,
  authority: 0,
  authority_proof: '',
  is_away: away,
});
const member = (id: string, display_name: string, email = `${id}@clinic.test`) => ({ qv_user_id: id, email, display_name, role: 'staff', status: 'active', last_synced_at: '' });

describe('text from other devices', () => {
  it.each([
    ['Ana\u0000Ruiz', 'Ana Ruiz'],
    ['  Ana \t\n  Ruiz  ', 'Ana Ruiz'],
    ['Eve\u202Egnp.exe', 'Eve gnp.exe'],
    ['\u001b[31mred\u009b', '[31mred'],
    [null, ''],
  ])('cleans the name %j', (raw, clean) => {
    expect(cleanName(raw)).toBe(clean);
  });

  it('keeps line breaks in bodies and marks every other control', () => {
    expect(cleanBody('one\r\ntwo\rthree\tfour')).toBe('one\ntwo\nthree\tfour');
    expect(cleanBody('a\u0007b\u202Ec')).toBe('a\uFFFDb\uFFFDc');
  });

  it('cuts mention tokens out of a body and leaves malformed ones as text', () => {
    expect(bodyParts('hi @[u2] and @[u-3_x]!')).toEqual([{ text: 'hi ' }, { mention: 'u2' }, { text: ' and ' }, { mention: 'u-3_x' }, { text: '!' }]);
    expect(bodyParts('@[bad id] @[]')).toEqual([{ text: '@[bad id] @[]' }]);
    expect(bodyParts(`@[${'a'.repeat(65)}]`)).toEqual([{ text: `@[${'a'.repeat(65)}]` }]);
  });

  it('highlights only the marked parts of a search snippet', () => {
    expect(snippetParts('la [MATCH]mañana[/MATCH] y [MATCH]tarde[/MATCH].')).toEqual([
      { text: 'la ', hit: false },
      { text: 'mañana', hit: true },
      { text: ' y ', hit: false },
      { text: 'tarde', hit: true },
      { text: '.', hit: false },
    ]);
  });

  it('names the members a snippet mentions, highlighted where the search matched their id', () => {
    const names: Record<string, string> = { usr_0004: 'Marta Rivas', u2: 'Ana\u202E Ruiz' };
    const nameOf = (id: string) => names[id] ?? id;
    expect(snippetParts('check the [MATCH]agenda[/MATCH] @[usr_0004] now', nameOf)).toEqual([
      { text: 'check the ', hit: false },
      { text: 'agenda', hit: true },
      { text: ' ', hit: false },
      { text: '@Marta Rivas', hit: false, mention: true },
      { text: ' now', hit: false },
    ]);
    // The id matched in pieces, a name with a reordering mark, a token cut off by the snippet's start.
    expect(snippetParts('@[[MATCH]usr[/MATCH]_0004]: @[u2] ... 0004] [MATCH]hola[/MATCH]', nameOf)).toEqual([
      { text: '@Marta Rivas', hit: true, mention: true },
      { text: ': ', hit: false },
      { text: '@Ana Ruiz', hit: false, mention: true },
      { text: ' ... 0004] ', hit: false },
      { text: 'hola', hit: true },
    ]);
    expect(snippetParts('@[unknown_id] and @[bad id]', nameOf)).toEqual([
      { text: '@unknown_id', hit: false, mention: true },
      { text: ' and @[bad id]', hit: false },
    ]);
  });
});

describe('mentions while typing', () => {
  it.each([
    ['hi @an', 6, { query: 'an', start: 3 }],
    ['@', 1, { query: '', start: 0 }],
    ['mail ana@clinic', 15, null],
    ['hi @an more', 11, null],
    ['@[u2]', 4, null],
    ['hi @a-b_c', 9, { query: 'a-b_c', start: 3 }],
  ])('in %j at %i', (text, cursor, found) => {
    expect(mentionAt(text, cursor)).toEqual(found);
  });

  it('puts the token in place of the typed part', () => {
    expect(insertMention('hi @an, ok', 6, 3, 'u2')).toEqual({ text: 'hi @[u2] , ok', cursor: 9 });
  });
});

describe('contacts and presence', () => {
  it('calls a user online while one device is active, away when all are, offline without one', () => {
    const contacts = buildContacts(
      [member('u2', 'Zoe'), member('u3', ' ', 'bea@clinic.test'), member('u4', 'Álvaro')],
      [peer('d1', 'u2', true), peer('d2', 'u2', false), peer('d3', 'u3', true), peer('d4', 'u5', false, 'Pe\u0007ter  X')],
      'me',
      'Me Myself',
    );
    expect(contacts.map((c) => [c.userId, c.name, c.status, c.devices])).toEqual([
      ['me', 'Me Myself', 'offline', []],
      ['u5', 'Pe ter X', 'online', ['d4']],
      ['u2', 'Zoe', 'online', ['d1', 'd2']],
      ['u3', 'bea@clinic.test', 'away', ['d3']],
      ['u4', 'Álvaro', 'offline', []],
    ]);
  });

  it('titles rooms by kind', () => {
    const names = (id: string) => ({ u2: 'Zoe' })[id] ?? null;
    expect(roomTitle(room(), 'me', names, t)).toBe('Whole clinic');
    expect(roomTitle(room({ kind: 'group', title: ' Front\u0000desk ' }), 'me', names, t)).toBe('Front desk');
    expect(roomTitle(room({ kind: 'group', title: null }), 'me', names, t)).toBe('Group chat');
    expect(roomTitle(room({ kind: 'direct', member_ids: ['me', 'u2'] }), 'me', names, t)).toBe('Zoe');
    expect(roomTitle(room({ kind: 'direct', member_ids: ['me', 'u9'] }), 'me', names, t)).toBe('Direct message');
  });
});

describe('attachments', () => {
  it.each([
    [0, 'empty'],
    [1, 'ok'],
    [MAX_ATTACHMENT_BYTES, 'ok'],
    [MAX_ATTACHMENT_BYTES + 1, 'tooLarge'],
  ])('a file of %i bytes is %s', (size, verdict) => {
    expect(checkAttachment(size)).toBe(verdict);
  });

  it.each([
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [157_286_400, '150.0 MB'],
  ])('%i bytes read %s', (n, text) => expect(fileSizeText(n)).toBe(text));

  it.each([
    ['text/plain', 'lab-note-en.txt', 'TXT'],
    ['text/plain', 'notes', 'TXT'],
    ['application/octet-stream', 'scan.JPEG', 'JPEG'],
    ['application/octet-stream', 'backup.tar.gz', 'GZ'],
    ['application/pdf', 'report.longname', 'PDF'],
    ['application/vnd.ms-excel', null, 'XLS'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'carta', 'DOCX'],
    ['image/svg+xml', null, 'SVG'],
    ['image/webp; q=1', null, 'WEBP'],
    ['application/x-something-long', null, null],
    ['text', null, null],
    [null, null, null],
  ])('labels a file of type %s named %s as %s', (mime, name, label) => {
    expect(fileTag(mime, name)).toBe(label);
  });

  it('draws the same waveform for the same attachment, within the bar range', () => {
    const a = waveform('att-1');
    expect(a).toEqual(waveform('att-1'));
    expect(a).not.toEqual(waveform('att-2'));
    expect(a).toHaveLength(28);
    for (const h of a) expect(h >= 0.2 && h < 1.0001).toBe(true);
  });

  it('keeps the viewer zoom between 1 and 4', () => {
    expect(wheelZoom(1, 1000)).toBe(1);
    expect(wheelZoom(4, -1000)).toBe(4);
    expect(wheelZoom(2, -100)).toBeCloseTo(2.3);
  });
});

describe('notice texts and when the desktop gets one', () => {
  const nameOf = (id: string) => ({ u2: 'Zoe' })[id] ?? id;
  it('words the notice by what arrived', () => {
    const long = 'x'.repeat(200);
    expect(toastText(msg({ body: `hi @[u2]` }), nameOf, t)).toBe('hi @Zoe');
    expect(toastText(msg({ body: long }), nameOf, t)).toBe(`${'x'.repeat(120)}…`);
    expect(toastText(msg({ body_unavailable: true, body: null }), nameOf, t)).toBe("Waiting for this conversation's key");
    expect(toastText(msg({ attachment_id: 'a', kind: 'file' }), nameOf, t)).toBe('sent an attachment');
    expect(desktopText(msg({ kind: 'image', attachment_id: 'a' }), nameOf, t)).toBe('sent a photo');
    expect(desktopText(msg({ kind: 'voice', attachment_id: 'a' }), nameOf, t)).toBe('sent a voice message');
    expect(desktopText(msg({ kind: 'file', attachment_id: 'a' }), nameOf, t)).toBe('sent a file');
    expect(desktopText(msg({ body: '\n first line \nsecond' }), nameOf, t)).toBe('first line');
    expect(desktopText(msg({ body: long }), nameOf, t)).toBe(`${'x'.repeat(140)}…`);
    expect(desktopText(msg({ body: null }), nameOf, t)).toBe('New message');
  });

  it.each([
    [{ hidden: false, focused: true }, false, false],
    [{ hidden: false, focused: false }, false, true],
    [{ hidden: true, focused: true }, false, true],
    [{ hidden: true, focused: false }, true, false],
  ])('window %j muted %s: desktop %s', (w, muted, allowed) => {
    expect(desktopAllowed(w, muted)).toBe(allowed);
  });

  it('counts only rises, never the first list', () => {
    const list = [summary(room({ id: 'a' }), 2), summary(room({ id: 'b' }), 1), summary(room({ id: 'c' }), 0)];
    expect(roseRooms(null, list)).toEqual([]);
    expect(roseRooms(new Map([['a', 2], ['b', 0]]), list).map((s) => s.room.id)).toEqual(['b']);
  });
});

// ---------------------------------------------------------------------------------------------
// The page

let host: FakeHost | null = null;
const notices: Array<{ title: string; body?: string }> = [];
class FakeNotification {
  static permission: NotificationPermission = 'granted';
  static requestPermission = vi.fn(async () => FakeNotification.permission);
  constructor(title: string, options?: NotificationOptions) {
    notices.push({ title, body: options?.body });
  }
}

beforeEach(() => {
  notices.length = 0;
  FakeNotification.permission = 'granted';
  (globalThis as { Notification?: unknown }).Notification = FakeNotification;
});
afterEach(() => {
  host?.remove();
  host = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
  forgetFetchedAttachments();
  delete (globalThis as { Notification?: unknown }).Notification;
});

interface World {
  rooms: ChatRoomSummary[];
  messages: Record<string, ChatMessageView[]>;
}

function chatHost(world: World, extra: Record<string, CommandHandler> = {}) {
  host = fakeHost({
    chat_list_rooms: () => world.rooms,
    chat_list_messages: (a) => [...(world.messages[String(a.roomId)] ?? [])].reverse(),
    chat_list_reactions: () => [],
    chat_mark_read: () => null,
    chat_get_draft: () => '',
    chat_set_draft: () => null,
    chat_clear_draft: () => null,
    chat_typing: () => null,
    org_member_mirror_list: () => [member('u2', 'Ana Ruiz'), member('u3', 'Andrés Pérez'), member('u4', 'Luis Gómez')],
    // Sync running, as the contacts' presence comes from its peers.
    local_sync_start: () => null,
    local_sync_stop: () => null,
    local_sync_status: () => ({ status: 'Leader', mode: 'Local', is_leader: true, leader_device_id: 'lan-self', device_id: 'lan-self', last_error: null, peer_count: 1, admission_refusals: [], removal_refusals: [] }),
    local_sync_get_peers: () => [peer('d2', 'u2', false)],
    local_sync_stuck_changes: () => ({ notDelivered: [], notSavedHere: [], catchUpNotBuilt: false, changesNotPrepared: false }),
    local_sync_get_pending_changes: () => [],
    chat_provision_device_identity: () => null,
    ...extra,
  });
  return host;
}
const calls = (cmd: string) => host!.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

const SELF = { id: 'me', name: 'Me Myself' };

/** The dock as the frame mounts it; the contacts panel opened unless asked not to. */
function mount({ panel = true } = {}) {
  const view = render(
    <MemoryRouter initialEntries={['/patients']}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <SyncHolder organizationId="org-1" organizationName="Clínica" user={{ id: SELF.id, firstName: 'Me' }} token="at-1">
              <ChatProvider self={SELF}>
                <ChatDock />
              </ChatProvider>
            </SyncHolder>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  if (panel) fireEvent.click(launcher());
  return view;
}
const launcher = () => document.querySelector<HTMLButtonElement>('button.chat-launcher')!;
const windows = () => [...document.querySelectorAll<HTMLElement>('section.chat-window')].map((w) => w.getAttribute('aria-label'));
const tabs = () => [...document.querySelectorAll<HTMLElement>('.chat-tab .chat-tab-open')].map((b) => b.textContent);

function setHidden(hidden: boolean) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
}

describe('the room list clock', () => {
  afterEach(() => setHidden(false));

  it('reads the rooms at once, every 4 s while shown, not while hidden, and again when shown', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    chatHost({ rooms: [summary(room())], messages: {} });
    mount();
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(calls('chat_list_rooms')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(3_999));
    expect(calls('chat_list_rooms')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(calls('chat_list_rooms')).toHaveLength(2);
    await act(async () => vi.advanceTimersByTimeAsync(8_000));
    expect(calls('chat_list_rooms')).toHaveLength(4);
    setHidden(true);
    await act(async () => vi.advanceTimersByTimeAsync(12_000));
    expect(calls('chat_list_rooms')).toHaveLength(4);
    setHidden(false);
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls('chat_list_rooms')).toHaveLength(5);
    // A replicated chat change reads the list at once too; other entity types do not.
    await act(async () => {
      emit('sync://data-updated', { entityType: 'patient', entityId: 'p1' });
      emit('sync://data-updated', { entityType: 'chat_message', id: 'm9' });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls('chat_list_rooms')).toHaveLength(6);
  });

  it('notifies once for a rise in a room out of view, on the desktop only when the window is not in front and not muted', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const focus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const world: World = { rooms: [summary(room(), 0, msg())], messages: {} };
    chatHost(world);
    mount();
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(notices).toEqual([]);
    world.rooms = [summary(room(), 1, msg({ id: 'm2', body: 'line one\nline two' }))];
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(notices).toEqual([{ title: 'Ana Ruiz', body: 'line one' }]);
    expect(screen.getAllByText('line one line two', { collapseWhitespace: true } as never).length).toBeGreaterThan(0);
    // The same count again raises nothing.
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(notices).toHaveLength(1);
    // In front: the toast only.
    focus.mockReturnValue(true);
    world.rooms = [summary(room(), 2, msg({ id: 'm3', body: 'two' }))];
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(notices).toHaveLength(1);
    // Muted: nothing on the desktop even when the window is behind.
    focus.mockReturnValue(false);
    localStorage.setItem(MUTED_KEY, '1');
  });

  it('keeps muted rises off the desktop and asks no permission it already has', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    localStorage.setItem(MUTED_KEY, '1');
    const world: World = { rooms: [summary(room(), 0, msg())], messages: {} };
    chatHost(world);
    mount();
    await act(async () => vi.advanceTimersByTimeAsync(0));
    world.rooms = [summary(room(), 1, msg({ id: 'm2', body: 'psst' }))];
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(notices).toEqual([]);
    expect(FakeNotification.requestPermission).not.toHaveBeenCalled();
  });
});

async function openOrg(world: World, extra: Record<string, CommandHandler> = {}, title = 'Whole clinic') {
  chatHost(world, extra);
  mount();
  const user = userEvent.setup();
  await user.click(await screen.findByRole('button', { name: new RegExp(title) }));
  await screen.findByRole('region', { name: title });
  return user;
}

describe('the conversation', () => {
  it('shows peer text as text, names mentions, and marks the room read', async () => {
    const hostile = '<img src=x onerror="alert(1)"> @[u2] \u202Egnp';
    const world: World = { rooms: [summary(room(), 1, msg({ body: hostile }))], messages: { org: [msg({ body: hostile }), msg({ id: 'm2', body_unavailable: true, body: null, sent_at: '2026-12-20T09:01:00Z' })] } };
    await openOrg(world);
    const region = screen.getByRole('region', { name: 'Whole clinic' });
    await within(region).findByText('<img src=x onerror="alert(1)">', { exact: false });
    expect(region.querySelector('img')).toBeNull();
    expect(within(region).getByText('@Ana Ruiz')).toBeTruthy();
    expect(region.textContent).not.toContain('\u202E');
    expect(within(region).getByText("Waiting for a device to share this conversation's key")).toBeTruthy();
    // Only one's own readable text messages can be edited.
    expect(within(region).queryByRole('button', { name: 'Edit' })).toBeNull();
    await waitFor(() => expect(calls('chat_mark_read')).toEqual([{ roomId: 'org', upToSentAt: '2026-12-20T09:01:00Z' }]));
  });

  it('chooses a mention by keyboard, sends on Enter and keeps Shift+Enter as a new line', async () => {
    const world: World = { rooms: [summary(room())], messages: { org: [] } };
    let n = 0;
    const user = await openOrg(world, {
      chat_send_message: (a) => msg({ id: `s${++n}`, sender_user_id: 'me', body: String(a.body), sent_at: `2026-12-20T10:00:0${n}Z` }),
    });
    const box = screen.getByRole('textbox', { name: 'Write a message...' });
    await user.click(box);
    await user.keyboard('hi @an');
    const list = await screen.findByRole('listbox');
    // Ana and Andrés match (accents aside); the member's own user never does.
    expect(within(list).getAllByRole('option').map((o) => o.textContent)).toEqual(['Ana Ruiz', 'Andrés Pérez']);
    expect(within(list).getByRole('option', { name: 'Ana Ruiz' }).getAttribute('aria-selected')).toBe('true');
    await user.keyboard('{ArrowDown}');
    expect(within(list).getByRole('option', { name: 'Andrés Pérez' }).getAttribute('aria-selected')).toBe('true');
    expect(box.getAttribute('aria-activedescendant')).toBe(within(list).getByRole('option', { name: 'Andrés Pérez' }).id);
    await user.keyboard('{ArrowDown}');
    expect(within(list).getByRole('option', { name: 'Ana Ruiz' }).getAttribute('aria-selected')).toBe('true');
    await user.keyboard('{Enter}');
    expect((box as HTMLTextAreaElement).value).toBe('hi @[u2] ');
    expect(screen.queryByRole('listbox')).toBeNull();
    await user.keyboard('@zz');
    expect(await screen.findByText('No matching people')).toBeTruthy();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    await user.keyboard('{Backspace}{Backspace}{Backspace}{Shift>}{Enter}{/Shift}there');
    expect((box as HTMLTextAreaElement).value).toBe('hi @[u2] \nthere');
    expect(calls('chat_send_message')).toEqual([]);
    await user.keyboard('{Enter}');
    await waitFor(() => expect(calls('chat_send_message')).toEqual([{ roomId: 'org', kind: 'text', body: 'hi @[u2] \nthere', attachment: null }]));
    expect((box as HTMLTextAreaElement).value).toBe('');
    expect(calls('chat_clear_draft')).toEqual([{ roomId: 'org' }]);
    expect(calls('chat_typing')).toEqual([{ roomId: 'org' }]);
    expect(await screen.findByText('@Ana Ruiz')).toBeTruthy();
    // Blank text is not sent.
    await user.keyboard('   {Enter}');
    expect(calls('chat_send_message')).toHaveLength(1);
  });

  it('offers the whole clinic for a mention in its channel, which lists no members of its own', async () => {
    // The system sends the clinic's channel without member rows: everyone on the roster belongs to it.
    const world: World = { rooms: [summary(room({ member_ids: [] }))], messages: { org: [] } };
    const user = await openOrg(world);
    await user.click(screen.getByRole('textbox', { name: 'Write a message...' }));
    await user.keyboard('@');
    const list = await screen.findByRole('listbox');
    expect(within(list).getAllByRole('option').map((o) => o.textContent)).toEqual(['Ana Ruiz', 'Andrés Pérez', 'Luis Gómez']);
    // A group still offers its own members only.
    expect(mentionableIds(room({ id: 'g1', kind: 'group', member_ids: ['me', 'u3'] }), [])).toEqual(['me', 'u3']);
  });

  it('names the members this device has not reached in the room\'s window, and nobody once they are', async () => {
    const g = room({ id: 'g1', kind: 'group', title: 'Front desk', member_ids: ['me', 'u2', 'u3', 'u4'] });
    const world: World = { rooms: [summary(room()), summary(g, 0, null, ['u2', 'u4'])], messages: { g1: [] } };
    chatHost(world);
    mount();
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: /Front desk/ }));
    const win = await screen.findByRole('region', { name: 'Front desk' });
    const note = await within(win).findByRole('status');
    expect(note.textContent).toBe(
      'Ana Ruiz and Luis Gómez cannot receive this conversation yet: no device of theirs has been reached. What is written here goes to them as soon as one connects.',
    );
    world.rooms = [summary(room()), summary(g, 0, null, ['u4'])];
    await waitFor(() => expect(within(win).getByRole('status').textContent).toMatch(/^Luis Gómez cannot receive/), { timeout: 6_000 });
    world.rooms = [summary(room()), summary(g)];
    await waitFor(() => expect(within(win).queryByRole('status')).toBeNull(), { timeout: 6_000 });
  });

  it('shows the key-missing text under the messages instead of a toast', async () => {
    const world: World = { rooms: [summary(room({ id: 'g1', kind: 'group', title: 'Front desk', member_ids: ['me', 'u2'] }))], messages: { g1: [] } };
    chatHost(world, { chat_send_message: failWith("This conversation's key has not reached this device yet.") });
    mount();
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: /Front desk/ }));
    await user.type(screen.getByRole('textbox', { name: 'Write a message...' }), 'hello{Enter}');
    expect(await screen.findByText("This conversation's key is not here yet, so messages cannot be sent.")).toBeTruthy();
    expect(screen.queryByText('The message could not be sent. Try again.')).toBeNull();
    expect((screen.getByRole('textbox', { name: 'Write a message...' }) as HTMLTextAreaElement).value).toBe('hello');
    expect(screen.getByText('2 members')).toBeTruthy();
  });

  it('edits in place, deletes after the confirmation and toggles a reaction', async () => {
    const own = msg({ id: 'o1', sender_user_id: 'me', body: 'first draft' });
    const world: World = { rooms: [summary(room())], messages: { org: [own] } };
    const user = await openOrg(world, {
      chat_edit_message: (a) => ({ ...own, body: String(a.body), edited_at: '2026-12-20T11:00:00Z' }),
      chat_delete_message: () => null,
      chat_toggle_reaction: () => true,
    });
    await user.click(await screen.findByRole('button', { name: 'Edit' }));
    const editor = screen.getByRole('textbox', { name: 'Edit' });
    await user.clear(editor);
    await user.type(editor, 'second{Enter}');
    expect(await screen.findByText('second')).toBeTruthy();
    expect(screen.getByText('edited', { exact: false })).toBeTruthy();
    expect(calls('chat_edit_message')).toEqual([{ roomId: 'org', messageId: 'o1', body: 'second' }]);

    await user.click(screen.getByRole('button', { name: 'Add reaction' }));
    await user.click(within(screen.getByRole('group', { name: 'Choose an emoji' })).getByRole('button', { name: '\u{1F44D}' }));
    expect(calls('chat_toggle_reaction')).toEqual([{ roomId: 'org', messageId: 'o1', emoji: '\u{1F44D}' }]);

    await user.click(screen.getByRole('button', { name: 'Delete' }));
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.textContent).toContain('Everyone in the conversation will see that it was deleted.');
    expect(calls('chat_delete_message')).toEqual([]);
    await user.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText('This message was deleted')).toBeTruthy();
    expect(calls('chat_delete_message')).toEqual([{ roomId: 'org', messageId: 'o1' }]);
  });

  it('refuses empty and over-size files before any upload', async () => {
    const world: World = { rooms: [summary(room())], messages: { org: [] } };
    await openOrg(world, { chat_attach_upload: () => ({ attachmentId: 'a1', byteSize: 1, sha256: 'x' }) });
    const input = document.querySelector<HTMLInputElement>('.chat-composer input[type=file]')!;
    const big = new File(['x'], 'big.bin');
    Object.defineProperty(big, 'size', { value: MAX_ATTACHMENT_BYTES + 1 });
    fireEvent.change(input, { target: { files: [new File([], 'empty.txt'), big] } });
    expect(await screen.findByText('That file is empty.')).toBeTruthy();
    expect(await screen.findByText('That file is over the 150 MB limit.')).toBeTruthy();
    expect(document.querySelectorAll('.chat-staged li')).toHaveLength(0);
    expect(calls('chat_attach_upload')).toEqual([]);
  });

  it('sends a staged file with the typed caption, then opens and saves a received one', async () => {
    const file = msg({ id: 'f1', kind: 'file', body: null, attachment_id: 'att-9', file_name: 'report.pdf', mime: 'application/pdf', byte_size: 2048 });
    const world: World = { rooms: [summary(room())], messages: { org: [file] } };
    const user = await openOrg(world, {
      chat_attach_upload: () => ({ attachmentId: 'up-1', byteSize: 3, sha256: 'abc' }),
      chat_send_message: (a) => msg({ id: 's1', sender_user_id: 'me', kind: String(a.kind), body: (a.body as string | null) ?? null, sent_at: '2026-12-20T12:00:00Z' }),
      chat_attachment_save_for_open: () => '/tmp/kalvoro-attachments-1000/report.pdf',
      'plugin:shell|open': () => null,
      'plugin:dialog|save': () => '/home/me/report.pdf',
      chat_attachment_save_as: () => null,
    });
    const input = document.querySelector<HTMLInputElement>('.chat-composer input[type=file]')!;
    fireEvent.change(input, { target: { files: [new File(['abc'], 'notes.txt', { type: 'text/plain' })] } });
    expect(await screen.findByText('notes.txt')).toBeTruthy();
    await user.type(screen.getByRole('textbox', { name: 'Write a message...' }), 'see this{Enter}');
    await waitFor(() => expect(calls('chat_send_message')).toHaveLength(1));
    expect(calls('chat_send_message')[0]).toEqual({
      roomId: 'org',
      kind: 'file',
      body: 'see this',
      attachment: { attachmentId: 'up-1', fileName: 'notes.txt', mime: 'text/plain', byteSize: 3, sha256: 'abc', durationMs: null },
    });
    const upload = host!.calls.find((c) => c.cmd === 'chat_attach_upload')!;
    expect(JSON.stringify(upload.envelope)).toContain('x-room-id');

    expect(screen.getByText('report.pdf')).toBeTruthy();
    expect(screen.getByText('2 KB')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Open' }));
    await waitFor(() => expect(calls('chat_attachment_save_for_open')).toEqual([{ attachmentId: 'att-9', fileName: 'report.pdf' }]));
    await user.click(screen.getByRole('button', { name: 'Save as...' }));
    await waitFor(() => expect(calls('chat_attachment_save_as')).toEqual([{ attachmentId: 'att-9', destPath: '/home/me/report.pdf' }]));
    expect(calls('plugin:shell|open')).toEqual([{ path: '/tmp/kalvoro-attachments-1000/report.pdf' }]);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('paging', () => {
  it('asks for the page before the oldest shown message and stops offering more after a short page', async () => {
    const all = Array.from({ length: 45 }, (_, i) => msg({ id: `m${i}`, body: `note ${i}`, sent_at: `2026-12-20T09:${String(i).padStart(2, '0')}:00Z` }));
    const page: CommandHandler = (a) => {
      const older = all.filter((m) => a.before === null || m.sent_at < String(a.before));
      return older.slice(-Number(a.limit)).reverse();
    };
    const user = await openOrg({ rooms: [summary(room())], messages: {} }, { chat_list_messages: page });
    expect(await screen.findByText('note 44')).toBeTruthy();
    expect(screen.queryByText('note 14')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Load earlier messages' }));
    expect(await screen.findByText('note 0')).toBeTruthy();
    expect(calls('chat_list_messages').map((a) => [a.before, a.limit])).toEqual([
      [null, 30],
      ['2026-12-20T09:15:00Z', 30],
    ]);
    expect(document.querySelectorAll('.chat-message')).toHaveLength(45);
    expect(screen.queryByRole('button', { name: 'Load earlier messages' })).toBeNull();
    // Each message once, oldest first.
    const order = [...document.querySelectorAll('.chat-message')].map((li) => li.getAttribute('data-message-id'));
    expect(order).toEqual(all.map((m) => m.id));
  });
});

describe('people, groups and search', () => {
  it('opens a search hit in its room after the pause in typing', async () => {
    const g = room({ id: 'g1', kind: 'group', title: 'Front desk', member_ids: ['me', 'u2', 'u3'] });
    const world: World = { rooms: [summary(room()), summary(g)], messages: { org: [], g1: [msg({ id: 'h1', room_id: 'g1', body: 'see you mañana' })] } };
    chatHost(world, {
      chat_search: () => [{ message_id: 'h1', room_id: 'g1', room_title: 'Front desk', sender_user_id: 'u2', sent_at: '2026-12-20T09:00:00Z', snippet: 'see you [MATCH]mañana[/MATCH] @[u4]' }],
    });
    mount();
    const user = userEvent.setup();
    await screen.findByRole('button', { name: /Whole clinic/ });
    await user.type(screen.getByRole('searchbox', { name: 'Search people...' }), 'ma');
    const hit = await screen.findByRole('button', { name: /Ana Ruiz.*see you mañana @Luis Gómez/ });
    expect(hit.querySelector('mark')?.textContent).toBe('mañana');
    expect(hit.querySelector('.chat-mention')?.textContent).toBe('@Luis Gómez');
    expect(hit.textContent).not.toContain('@[');
    expect(calls('chat_search')).toEqual([{ query: 'ma', roomId: null }]);
    await user.click(hit);
    expect(await screen.findByRole('region', { name: 'Front desk' })).toBeTruthy();
  });

  it('creates a group only with a name and two people, adds people and leaves it', async () => {
    const g = room({ id: 'g2', kind: 'group', title: 'Lab', member_ids: ['me', 'u2', 'u3'] });
    const world: World = { rooms: [summary(room())], messages: { g2: [] } };
    chatHost(world, {
      chat_create_group_room: () => {
        world.rooms = [summary(room()), summary(g)];
        return g;
      },
      chat_add_room_members: () => null,
      chat_leave_room: () => {
        world.rooms = [summary(room())];
        return null;
      },
    });
    mount();
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'New group' }));
    const dialog = screen.getByRole('dialog', { name: 'New group' });
    const create = within(dialog).getByRole('button', { name: /Create group/ });
    await user.type(within(dialog).getByLabelText('Group name'), 'Lab');
    await user.click(within(dialog).getByLabelText('Ana Ruiz'));
    expect(create).toHaveProperty('disabled', true);
    await user.click(within(dialog).getByLabelText('Andrés Pérez'));
    expect(create.textContent).toBe('Create group (2)');
    await user.click(create);
    expect(await screen.findByRole('region', { name: 'Lab' })).toBeTruthy();
    expect(calls('chat_create_group_room')).toEqual([{ title: 'Lab', memberUserIds: ['u2', 'u3'] }]);

    await user.click(screen.getByRole('button', { name: 'Manage group' }));
    await user.click(screen.getByRole('menuitem', { name: 'Add people' }));
    const add = screen.getByRole('dialog', { name: 'Add people' });
    expect(within(add).queryByLabelText('Ana Ruiz')).toBeNull();
    await user.click(within(add).getByLabelText('Luis Gómez'));
    await user.click(within(add).getByRole('button', { name: 'Add people' }));
    await waitFor(() => expect(calls('chat_add_room_members')).toEqual([{ roomId: 'g2', newUserIds: ['u4'] }]));

    await user.click(screen.getByRole('button', { name: 'Manage group' }));
    await user.click(screen.getByRole('menuitem', { name: 'Leave group' }));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Lab' })).toBeNull());
    expect(calls('chat_leave_room')).toEqual([{ roomId: 'g2' }]);
  });

  it('moves through rooms and people with the arrow keys and shows who is typing', async () => {
    const world: World = { rooms: [summary(room()), summary(room({ id: 'd1', kind: 'direct', member_ids: ['me', 'u2'] }))], messages: { org: [], d1: [] } };
    chatHost(world, { chat_get_or_create_direct_room: () => room({ id: 'd1', kind: 'direct', member_ids: ['me', 'u2'] }) });
    mount();
    const user = userEvent.setup();
    const first = await screen.findByRole('button', { name: /Whole clinic/ });
    await screen.findByRole('button', { name: /Ana Ruiz/ });
    first.focus();
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement?.textContent).toContain('Ana Ruiz');
    await user.keyboard('{End}');
    expect(document.activeElement?.textContent).toContain('Luis Gómez');
    await user.keyboard('{Home}');
    expect(document.activeElement).toBe(first);
    await user.keyboard('{ArrowDown}{Enter}');
    const region = await screen.findByRole('region', { name: 'Ana Ruiz' });
    // Once the sync holder has read its peers (every two seconds while sync runs).
    expect(await within(region).findByText('Online', {}, { timeout: 4000 })).toBeTruthy();
    act(() => {
      emit('chat://typing', { roomId: 'd1', userId: 'me' });
      emit('chat://typing', { roomId: 'd1', userId: 'u2' });
    });
    expect(await within(region).findByText('Ana Ruiz is typing...')).toBeTruthy();
  });
});

describe('pictures, mentions, drafts and languages', () => {
  it('opens a picture in the viewer, zooms by buttons and double click, and closes on Escape', async () => {
    // The test window has no object addresses; the webview does.
    Object.assign(URL, { createObjectURL: () => 'blob:picture', revokeObjectURL: () => undefined });
    const pic = msg({ id: 'p1', kind: 'image', body: null, attachment_id: 'att-p', file_name: 'xray.png', mime: 'image/png', byte_size: 4 });
    let fetches = 0;
    const user = await openOrg(
      { rooms: [summary(room())], messages: { org: [pic] } },
      { chat_attachment_data: () => (++fetches === 1 ? failWith('not here yet')({}, {}) : { bytesBase64: 'AQID' }) },
    );
    // The first fetch fails while the file is on its way; choosing the note tries again.
    await user.click(await screen.findByRole('button', { name: 'Receiving from another device - tap to retry' }));
    await user.click(await screen.findByRole('button', { name: 'xray.png' }));
    const viewer = await screen.findByRole('dialog', { name: 'xray.png' });
    const img = viewer.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('blob:picture');
    expect(within(viewer).getByRole('button', { name: 'Zoom out' })).toHaveProperty('disabled', true);
    await user.click(within(viewer).getByRole('button', { name: 'Zoom in' }));
    expect(img.dataset.scale).toBe('1.5');
    await user.dblClick(img);
    expect(img.dataset.scale).toBe('1');
    await user.dblClick(img);
    expect(img.dataset.scale).toBe('2.5');
    await user.click(within(viewer).getByRole('button', { name: 'Zoom in' }));
    await user.click(within(viewer).getByRole('button', { name: 'Zoom in' }));
    expect(img.dataset.scale).toBe('3.5');
    await user.click(within(viewer).getByRole('button', { name: 'Zoom in' }));
    expect(img.dataset.scale).toBe('4');
    expect(within(viewer).getByRole('button', { name: 'Zoom in' })).toHaveProperty('disabled', true);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fetches).toBe(2);
  });

  it('raises a mention notice only for a room out of view', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const g = room({ id: 'g1', kind: 'group', title: 'Front desk', member_ids: ['me', 'u2'] });
    await openOrg({ rooms: [summary(room()), summary(g)], messages: { org: [], g1: [] } });
    act(() => emit('chat://mention', { roomId: 'org', messageId: 'x', roomTitle: null, senderUserId: 'u2' }));
    expect(notices).toEqual([]);
    act(() => emit('chat://mention', { roomId: 'g1', messageId: 'y', roomTitle: null, senderUserId: 'u2' }));
    expect(await screen.findByText('Ana Ruiz mentioned you in Front desk')).toBeTruthy();
    expect(screen.getByText('You were mentioned')).toBeTruthy();
    expect(notices).toEqual([{ title: 'You were mentioned', body: 'mentioned you' }]);
  });

  it('fills an empty composer with the stored draft and stores each change', async () => {
    const user = await openOrg({ rooms: [summary(room())], messages: { org: [] } }, { chat_get_draft: () => 'half a thought' });
    const box = screen.getByRole('textbox', { name: 'Write a message...' }) as HTMLTextAreaElement;
    await waitFor(() => expect(box.value).toBe('half a thought'));
    await user.type(box, '!');
    expect(calls('chat_set_draft').at(-1)).toEqual({ roomId: 'org', body: 'half a thought!' });
  });

  it('speaks Spanish and passes the accessibility checker', async () => {
    localStorage.setItem('language', 'es');
    const { default: axe } = await import('axe-core');
    const pic = msg({ id: 'f1', kind: 'file', body: null, attachment_id: 'att-f', file_name: 'a.pdf', mime: 'application/pdf', byte_size: 10 });
    await openOrg({ rooms: [summary(room())], messages: { org: [msg({ body_unavailable: true, body: null }), pic] } }, {}, 'Toda la clínica');
    expect(await screen.findByText('Esperando a que un dispositivo comparta la clave de esta conversación')).toBeTruthy();
    expect(screen.getByRole('textbox', { name: 'Escriba un mensaje...' })).toBeTruthy();
    const result = await axe.run(document.body, { rules: { 'color-contrast': { enabled: false }, region: { enabled: false } } });
    expect(result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
  });
});

describe('voice messages', () => {
  afterEach(() => {
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
    delete (globalThis as { MediaRecorder?: unknown }).MediaRecorder;
  });

  it('picks the first voice format the recorder takes', async () => {
    const { voiceMime } = await import('../src/shell/chat/Composer');
    expect(voiceMime(() => true)).toBe('audio/webm;codecs=opus');
    expect(voiceMime((m) => m === 'audio/ogg;codecs=opus')).toBe('audio/ogg;codecs=opus');
    expect(voiceMime(() => false)).toBe('');
  });

  it('tells the member when the microphone is refused', async () => {
    Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getUserMedia: () => Promise.reject(new Error('NotAllowedError')) } });
    const user = await openOrg({ rooms: [summary(room())], messages: { org: [] } });
    await user.click(screen.getByRole('button', { name: 'Record a voice message' }));
    expect(await screen.findByText('Kalvoro needs permission to use the microphone.')).toBeTruthy();
  });

  it('records, shows the timer and sends the note as a voice message; discarding sends nothing', async () => {
    const stops: number[] = [];
    const track = { stop: () => stops.push(1) };
    Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getUserMedia: async () => ({ getTracks: () => [track] }) } });
    class FakeRecorder {
      static isTypeSupported = (m: string) => m === 'audio/webm';
      state = 'inactive';
      mimeType: string;
      ondataavailable: ((e: { data: Blob }) => void) | null = null;
      onstop: (() => void) | null = null;
      constructor(_s: unknown, o?: { mimeType?: string }) {
        this.mimeType = o?.mimeType ?? '';
      }
      start() {
        this.state = 'recording';
      }
      stop() {
        this.state = 'inactive';
        this.ondataavailable?.({ data: new Blob(['opus!'], { type: this.mimeType }) });
        this.onstop?.();
      }
    }
    (globalThis as { MediaRecorder?: unknown }).MediaRecorder = FakeRecorder;
    const user = await openOrg(
      { rooms: [summary(room())], messages: { org: [] } },
      {
        chat_attach_upload: () => ({ attachmentId: 'v1', byteSize: 5, sha256: 'h' }),
        chat_send_message: (a) => msg({ id: 'v', sender_user_id: 'me', kind: String(a.kind), body: null, attachment_id: 'v1', duration_ms: 1000 }),
      },
    );
    await user.click(screen.getByRole('button', { name: 'Record a voice message' }));
    expect(await screen.findByRole('timer')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Discard recording' }));
    expect(stops).toHaveLength(1);
    expect(calls('chat_attach_upload')).toEqual([]);

    await user.click(screen.getByRole('button', { name: 'Record a voice message' }));
    await user.click(await screen.findByRole('button', { name: 'Send voice message' }));
    await waitFor(() => expect(calls('chat_send_message')).toHaveLength(1));
    const sentArgs = calls('chat_send_message')[0] as { kind: string; body: unknown; attachment: Record<string, unknown> };
    expect([sentArgs.kind, sentArgs.body, sentArgs.attachment.fileName, sentArgs.attachment.mime]).toEqual(['voice', null, 'voice-message.webm', 'audio/webm']);
    expect(typeof sentArgs.attachment.durationMs).toBe('number');
    expect(stops).toHaveLength(2);
    expect(screen.getByRole('textbox', { name: 'Write a message...' })).toBeTruthy();
  });
});

describe('notices from the shell', () => {
  it('raises a toast whose action shows the room in the dock, and a desktop notice when the window is behind', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const world: World = { rooms: [summary(room(), 0, msg())], messages: { org: [msg({ id: 'm2', body: 'are you free?' })] } };
    chatHost(world);
    mount({ panel: false });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    world.rooms = [summary(room(), 1, msg({ id: 'm2', body: 'are you free?' }))];
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(notices).toEqual([{ title: 'Ana Ruiz', body: 'are you free?' }]);
    // The room came to the dock minimized, so it is not read yet.
    expect(tabs()).toEqual(['# Whole clinic1']);
    expect(calls('chat_mark_read')).toEqual([]);
    const action = screen.getAllByRole('button', { name: 'Messages' }).find((b) => b !== launcher())!;
    await act(async () => {
      fireEvent.click(action);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(windows()).toEqual(['Whole clinic']);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(calls('chat_mark_read')).toEqual([{ roomId: 'org', upToSentAt: '2026-12-20T09:00:00.000000000Z' }]);
  });

  it('removes the plain-text drafts of earlier versions and nothing else', async () => {
    const { removeLegacyDrafts } = await import('../src/shell/chat/notify');
    const prefix = ['chat', 'draft', ''].join('.');
    localStorage.setItem(`${prefix}org`, 'secret');
    localStorage.setItem(`${prefix}g1`, 'more');
    localStorage.setItem(MUTED_KEY, '1');
    expect(removeLegacyDrafts()).toBe(2);
    expect(Object.keys(localStorage)).toEqual([MUTED_KEY]);
    expect(removeLegacyDrafts()).toBe(0);
  });
});

describe('the dock rules', () => {
  const rooms = ['a', 'b', 'c', 'd', 'e'].map((id) => summary(room({ id, kind: 'group', title: id.toUpperCase() })));
  const shape = (l: ReturnType<typeof dockLayout>) => [l.drawn.map((d) => `${d.summary.room.id}${d.tab ? ':tab' : ''}`), l.overflow.map((s) => s.room.id)];

  it.each([
    { open: ['e', 'd', 'c', 'b', 'a'], minimized: [], collapsed: false, want: [['e', 'd', 'c', 'b'], ['a']] },
    { open: ['a', 'gone', 'b'], minimized: [], collapsed: false, want: [['a', 'b'], []] },
    { open: ['a', 'b'], minimized: ['b'], collapsed: false, want: [['a', 'b:tab'], []] },
    { open: ['a', 'b'], minimized: [], collapsed: true, want: [['a:tab', 'b:tab'], []] },
    { open: [], minimized: [], collapsed: false, want: [[], []] },
  ])('open $open, minimized $minimized, collapsed $collapsed', ({ open, minimized, collapsed, want }) => {
    expect(shape(dockLayout(open, rooms, minimized, collapsed))).toEqual(want);
  });

  it.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['["a", 3, "", "a", null, "b"]', ['a', 'b']],
    [JSON.stringify(['x'.repeat(201), 'ok']), ['ok']],
    [JSON.stringify(Array.from({ length: 80 }, (_, i) => `r${i}`)), Array.from({ length: 50 }, (_, i) => `r${i}`)],
  ])('reads the stored open list %s as %j', (raw, want) => {
    expect(parseOpenIds(raw)).toEqual(want);
  });

  it('reads the collapse flag only as a JSON true, puts a room first once, and caps the badge', () => {
    expect([parseCollapsed('true'), parseCollapsed('false'), parseCollapsed('"true"'), parseCollapsed('{'), parseCollapsed(null)]).toEqual([true, false, false, false, false]);
    expect(putFirst(['a', 'b', 'c'], 'c')).toEqual(['c', 'a', 'b']);
    expect(putFirst(['a'], 'z')).toEqual(['z', 'a']);
    expect([unreadBadge(1), unreadBadge(99), unreadBadge(100)]).toEqual(['1', '99', '99+']);
    expect([openIdsKey('me'), minimizedIdsKey('me'), dockCollapsedKey('me')]).toEqual(['chat.openIds:me', 'chat.minimizedIds:me', 'chat.dockCollapsed:me']);
  });
});

describe('the dock', () => {
  const groups = ['g1', 'g2', 'g3', 'g4', 'g5'].map((id, i) => room({ id, kind: 'group', title: `Team ${i + 1}`, member_ids: ['me', 'u2'] }));
  const groupWorld = (): World => ({ rooms: [summary(room()), ...groups.map((g) => summary(g))], messages: {} });
  const pick = async (user: ReturnType<typeof userEvent.setup>, name: string) =>
    user.click(within(screen.getByRole('region', { name: 'Messages' })).getByRole('button', { name: new RegExp(`^#?${name}`) }));

  it('opening a fifth room keeps four windows and lists the oldest under "+1"', async () => {
    chatHost(groupWorld());
    mount();
    const user = userEvent.setup();
    await screen.findByRole('button', { name: /Team 5/ });
    for (const n of [1, 2, 3, 4]) await pick(user, `Team ${n}`);
    expect(windows()).toEqual(['Team 4', 'Team 3', 'Team 2', 'Team 1']);
    expect(screen.queryByRole('button', { name: /^\+/ })).toBeNull();
    await pick(user, 'Team 5');
    expect(windows()).toEqual(['Team 5', 'Team 4', 'Team 3', 'Team 2']);
    await user.click(screen.getByRole('button', { name: '+1' }));
    const more = screen.getByRole('menu');
    expect(within(more).getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Team 1']);
    // Chosen from the menu it comes back first; the oldest drawn one takes its place.
    await user.click(within(more).getByRole('menuitem', { name: 'Team 1' }));
    expect(windows()).toEqual(['Team 1', 'Team 5', 'Team 4', 'Team 3']);
    expect(JSON.parse(sessionStorage.getItem(openIdsKey('me'))!)).toEqual(['g1', 'g5', 'g4', 'g3', 'g2']);
    expect(localStorage.getItem(openIdsKey('me'))).toBeNull();
    // Closing a window lets the next one in.
    await user.click(screen.getByRole('button', { name: 'Close: Team 4' }));
    expect(windows()).toEqual(['Team 1', 'Team 5', 'Team 3', 'Team 2']);
    expect(screen.queryByRole('button', { name: /^\+/ })).toBeNull();
  });

  it('minimizes to a tab, restores from it and collapses the whole dock, each by keyboard, remembered per member', async () => {
    const world: World = { rooms: [summary(room()), summary(groups[0]!, 2, msg({ room_id: 'g1' }))], messages: { g1: [msg({ room_id: 'g1' })] } };
    chatHost(world);
    mount({ panel: false });
    const user = userEvent.setup();
    await waitFor(() => expect(calls('chat_list_rooms')).toHaveLength(1));
    // The launcher opens the panel; Escape closes it and the focus goes back.
    launcher().focus();
    await user.keyboard('{Enter}');
    expect(launcher().getAttribute('aria-expanded')).toBe('true');
    const panel = screen.getByRole('region', { name: 'Messages' });
    await user.tab();
    expect(panel.contains(document.activeElement)).toBe(true);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('region', { name: 'Messages' })).toBeNull();
    expect(document.activeElement).toBe(launcher());

    // A room chosen by keyboard opens with its composer focused and is read.
    await user.keyboard('{Enter}');
    within(screen.getByRole('region', { name: 'Messages' })).getByRole('button', { name: /Team 1/ }).focus();
    await user.keyboard('{Enter}');
    const win = await screen.findByRole('region', { name: 'Team 1' });
    await waitFor(() => expect(document.activeElement).toBe(within(win).getByRole('textbox', { name: 'Write a message...' })));
    await waitFor(() => expect(calls('chat_mark_read')).toHaveLength(1));

    // Minimized: a tab with the focus on it; Enter restores it.
    within(win).getByRole('button', { name: 'Minimize: Team 1' }).focus();
    await user.keyboard('{Enter}');
    expect(windows()).toEqual([]);
    expect(tabs()).toEqual(['Team 1']);
    expect(document.activeElement?.textContent).toBe('Team 1');
    await user.keyboard('{Enter}');
    expect(windows()).toEqual(['Team 1']);

    // "Minimize all" collapses every room to a tab and is stored for this member.
    await user.click(screen.getByRole('button', { name: 'Minimize all' }));
    expect(tabs()).toEqual(['Team 1']);
    expect(localStorage.getItem(dockCollapsedKey('me'))).toBe('true');
    await user.click(screen.getByRole('button', { name: 'Show conversations' }));
    expect(windows()).toEqual(['Team 1']);
    expect(localStorage.getItem(dockCollapsedKey('me'))).toBe('false');
    // Closing by keyboard hands the focus to the launcher.
    screen.getByRole('button', { name: 'Close: Team 1' }).focus();
    await user.keyboard('{Enter}');
    expect(windows()).toEqual([]);
    expect(document.activeElement).toBe(launcher());
    expect(JSON.parse(sessionStorage.getItem(openIdsKey('me'))!)).toEqual([]);
  });

  it('mutes and unmutes the sound on this device from the contacts panel', async () => {
    chatHost(groupWorld());
    mount();
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Mute notification sound' }));
    expect(localStorage.getItem(MUTED_KEY)).toBe('1');
    await user.click(screen.getByRole('button', { name: 'Turn notification sound on' }));
    expect(localStorage.getItem(MUTED_KEY)).toBeNull();
    expect(screen.getByRole('button', { name: 'Mute notification sound' })).toBeTruthy();
  });

  it('brings back the windows this member had open in this run, collapsed as they were, and reads nothing while collapsed', async () => {
    sessionStorage.setItem(openIdsKey('me'), JSON.stringify(['g2', 'gone', 'org']));
    sessionStorage.setItem(openIdsKey('someone-else'), JSON.stringify(['g1']));
    localStorage.setItem(dockCollapsedKey('me'), 'true');
    const world = groupWorld();
    world.rooms = [summary(room(), 3, msg()), ...groups.map((g) => summary(g))];
    world.messages = { org: [msg()] };
    chatHost(world);
    mount({ panel: false });
    const user = userEvent.setup();
    await waitFor(() => expect(tabs()).toEqual(['Team 2', '# Whole clinic3']));
    expect(calls('chat_mark_read')).toEqual([]);
    await user.click(screen.getByRole('button', { name: 'Show conversations' }));
    expect(windows()).toEqual(['Team 2', 'Whole clinic']);
    await waitFor(() => expect(calls('chat_mark_read')).toEqual([{ roomId: 'org', upToSentAt: msg().sent_at }]));
    expect(tabs()).toEqual([]);
  });

  it('opens no window at a new start, whatever an earlier run or version left open', async () => {
    // What an earlier version kept across starts, and nothing for this run.
    localStorage.setItem(openIdsKey('me'), JSON.stringify(['g1', 'g2', 'org']));
    const world = groupWorld();
    world.messages = { g1: [msg({ room_id: 'g1' })] };
    chatHost(world);
    mount({ panel: false });
    await waitFor(() => expect(calls('chat_list_rooms').length).toBeGreaterThan(0));
    await act(async () => undefined);
    expect(windows()).toEqual([]);
    expect(tabs()).toEqual([]);
    expect(calls('chat_list_messages')).toEqual([]);
    expect(localStorage.getItem(openIdsKey('me'))).toBeNull();
  });

  it('keeps a room that came in minimized a tab when the page loads again in the same run', async () => {
    const world: World = { rooms: [summary(room()), summary(groups[0]!)], messages: { g1: [msg({ id: 'n1', room_id: 'g1', body: 'ping' })] } };
    chatHost(world);
    const first = mount({ panel: false });
    await waitFor(() => expect(calls('chat_list_rooms')).toHaveLength(1));
    world.rooms = [summary(room()), summary(groups[0]!, 1, msg({ id: 'n1', room_id: 'g1', body: 'ping' }))];
    // The next read of the list (every four seconds) brings the room in as a tab.
    await waitFor(() => expect(tabs()).toEqual(['Team 11']), { timeout: 6_000 });
    first.unmount();
    mount({ panel: false });
    await waitFor(() => expect(tabs()).toEqual(['Team 11']));
    expect(windows()).toEqual([]);
  });

  it('brings a room that is not open in minimized with its count, with one toast and one chime, and reads it only once shown', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const tones: number[] = [];
    // The chime's oscillators, by the pitch each starts with.
    (globalThis as { AudioContext?: unknown }).AudioContext = class {
      currentTime = 0;
      destination = {};
      createGain = () => ({ gain: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined }, connect: () => undefined });
      createOscillator = () => {
        const o = { type: '', frequency: { value: 0 }, connect: () => undefined, start: () => tones.push(o.frequency.value), stop: () => undefined };
        return o;
      };
    };
    try {
      const world: World = { rooms: [summary(room()), summary(groups[0]!)], messages: { g1: [msg({ id: 'n1', room_id: 'g1', body: 'ping' })] } };
      chatHost(world);
      mount({ panel: false });
      await act(async () => vi.advanceTimersByTimeAsync(0));
      world.rooms = [summary(room()), summary(groups[0]!, 1, msg({ id: 'n1', room_id: 'g1', body: 'ping' }))];
      await act(async () => vi.advanceTimersByTimeAsync(4_000));
      expect(tabs()).toEqual(['Team 11']);
      expect(document.querySelector('.chat-tab')?.classList.contains('chat-highlight')).toBe(true);
      expect(screen.getAllByText('ping')).toHaveLength(1);
      expect(tones).toEqual([660, 880]);
      expect(calls('chat_mark_read')).toEqual([]);
      // The same count again raises nothing; the highlight fades.
      await act(async () => vi.advanceTimersByTimeAsync(4_000));
      expect(tones).toHaveLength(2);
      expect(document.querySelector('.chat-tab')?.classList.contains('chat-highlight')).toBe(false);
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: /^Team 1/ }));
        await vi.advanceTimersByTimeAsync(0);
      });
      await act(async () => vi.advanceTimersByTimeAsync(0));
      expect(windows()).toEqual(['Team 1']);
      expect(calls('chat_mark_read')).toEqual([{ roomId: 'g1', upToSentAt: msg().sent_at }]);
    } finally {
      delete (globalThis as { AudioContext?: unknown }).AudioContext;
    }
  });
});
