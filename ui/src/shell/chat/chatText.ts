// The chat's pure rules: cleaning text that other devices wrote, mention tokens, names, titles,
// sizes, the waveform and when a desktop notification may be shown.
import type { ChatMessageView, ChatRoomSummary, ChatRoomView, LanPeer, OrgMemberMirrorRow } from '../../api/chat';

export const PAGE_SIZE = 30;
export const ROOMS_EVERY_MS = 4_000;
export const TYPING_SEND_EVERY_MS = 2_500;
export const TYPING_SHOWN_MS = 5_000;
export const CONTACTS_EVERY_MS = 60_000;
export const SEARCH_AFTER_MS = 250;
export const MAX_ATTACHMENT_BYTES = 157_286_400;
export const TOAST_CHARS = 120;
export const DESKTOP_CHARS = 140;
export const MENTION_LIST_MAX = 6;
// Written as code points: the source holds no emoji characters.
export const QUICK_REACTIONS = ['\u{1F44D}', '\u{2764}\u{FE0F}', '\u{1F602}', '\u{1F62E}', '\u{1F622}', '\u{1F64F}'] as const;
export const MORE_REACTIONS = ['\u{1F600}', '\u{1F605}', '\u{1F60D}', '\u{1F914}', '\u{1F44F}', '\u{1F389}', '\u{1F525}', '\u{2705}', '\u{1F440}', '\u{1F4AF}', '\u{1F621}', '\u{1F64C}'] as const;

// C0 and C1 controls, and the marks that reorder text on screen (a name could pose as another).
const CONTROLS_EXCEPT_LINES = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const ALL_CONTROLS = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** A name written by another device: controls become blanks, runs of blanks one blank, trimmed. */
export function cleanName(text: string | null | undefined): string {
  return (text ?? '').replace(ALL_CONTROLS, ' ').replace(/\s+/g, ' ').trim();
}

/** A message body: line breaks and tabs stay, every other control shows as a visible mark. */
export function cleanBody(text: string | null | undefined): string {
  return (text ?? '').replace(/\r\n?/g, '\n').replace(CONTROLS_EXCEPT_LINES, '\uFFFD');
}

/** Lower case without accents, for matching names the way people type them. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase();
}

export type BodyPart = { text: string } | { mention: string };

const MENTION_TOKEN = /@\[([A-Za-z0-9_-]{1,64})\]/g;

/** A body cut into plain text and mention tokens, each token naming a user id. */
export function bodyParts(body: string): BodyPart[] {
  const out: BodyPart[] = [];
  let at = 0;
  for (const m of body.matchAll(MENTION_TOKEN)) {
    if (m.index! > at) out.push({ text: body.slice(at, m.index) });
    out.push({ mention: m[1]! });
    at = m.index! + m[0].length;
  }
  if (at < body.length) out.push({ text: body.slice(at) });
  return out;
}

/** The body as plain text, mentions as "@" and the member's name (for toasts and notifications). */
export function plainBody(body: string, nameOf: (userId: string) => string): string {
  return bodyParts(cleanBody(body))
    .map((p) => ('mention' in p ? `@${nameOf(p.mention)}` : p.text))
    .join('');
}

/** The mention being typed at the cursor: its text after "@" and where the "@" stands, or null. */
export function mentionAt(text: string, cursor: number): { query: string; start: number } | null {
  const before = text.slice(0, cursor);
  const m = /@([A-Za-z0-9_-]*)$/.exec(before);
  if (!m) return null;
  if (text[cursor] === ']') return null;
  const start = before.length - m[0].length;
  // "@" inside a word (an e-mail address) is not a mention.
  if (start > 0 && /[A-Za-z0-9_]/.test(before[start - 1]!)) return null;
  return { query: m[1]!, start };
}

/** The text with the typed mention replaced by the member's token; answers the text and the new cursor. */
export function insertMention(text: string, cursor: number, start: number, userId: string): { text: string; cursor: number } {
  const token = `@[${userId}] `;
  const next = text.slice(0, start) + token + text.slice(cursor);
  return { text: next, cursor: start + token.length };
}

export interface Contact {
  userId: string;
  name: string;
  status: 'online' | 'away' | 'offline';
  devices: string[];
  isSelf: boolean;
}

/** Who a mention in the room may name: the whole clinic's channel has no member rows of its own, so
 * everyone on the roster (and any peer's user) belongs to it; other rooms list their members. */
export function mentionableIds(room: Pick<ChatRoomView, 'kind' | 'member_ids'>, contacts: readonly Contact[]): string[] {
  return room.kind === 'org' ? contacts.map((c) => c.userId) : [...room.member_ids];
}

/** The room's other members whose names hold the typed text (case and accents aside), at most six. */
export function mentionCandidates(contacts: readonly Contact[], memberIds: readonly string[], selfId: string | null, query: string): Contact[] {
  const q = fold(query);
  const members = new Set(memberIds);
  return contacts.filter((c) => members.has(c.userId) && c.userId !== selfId && fold(c.name).includes(q)).slice(0, MENTION_LIST_MAX);
}

const STATUS_ORDER = { online: 0, away: 1, offline: 2 } as const;

/** Members, peers' users and the member's own user, with presence from the peers' devices. */
export function buildContacts(members: readonly OrgMemberMirrorRow[], peers: readonly LanPeer[], selfId: string | null, selfName: string | null): Contact[] {
  const byUser = new Map<string, { name: string; devices: Map<string, boolean> }>();
  const entry = (id: string) => {
    let e = byUser.get(id);
    if (!e) byUser.set(id, (e = { name: '', devices: new Map() }));
    return e;
  };
  for (const m of members) {
    const id = m.qv_user_id.trim();
    if (!id) continue;
    entry(id).name = cleanName(m.display_name) || cleanName(m.email);
  }
  for (const p of peers) {
    const id = (p.user_id ?? '').trim();
    if (!id) continue;
    const e = entry(id);
    if (!e.name) e.name = cleanName(p.user_display_name);
    e.devices.set(p.device_id, p.is_away);
  }
  if (selfId) {
    const e = entry(selfId);
    if (!e.name) e.name = cleanName(selfName);
  }
  const out: Contact[] = [];
  for (const [userId, e] of byUser) {
    const devices = [...e.devices.keys()].sort();
    const away = [...e.devices.values()];
    const status = devices.length === 0 ? 'offline' : away.every(Boolean) ? 'away' : 'online';
    out.push({ userId, name: e.name || userId, status, devices, isSelf: userId === selfId });
  }
  return out.sort(
    (a, b) =>
      Number(b.isSelf) - Number(a.isSelf) ||
      STATUS_ORDER[a.status] - STATUS_ORDER[b.status] ||
      fold(a.name).localeCompare(fold(b.name)),
  );
}

type T = (key: string) => string;

/** The title people see for a room. */
export function roomTitle(room: ChatRoomView, selfId: string | null, nameOf: (userId: string) => string | null, t: T): string {
  if (room.kind === 'org') return t('chat.room.orgChannel');
  if (room.kind === 'group') return cleanName(room.title) || t('chat.room.untitledGroup');
  const other = room.member_ids.find((id) => id !== selfId);
  return (other && nameOf(other)) || t('chat.room.directChat');
}

/** "<n> B", "<n> KB" or "<n.n> MB". */
export function fileSizeText(bytes: number): string {
  if (bytes < 1_024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1_024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

// The usual names of file types whose media type says them poorly.
const TYPE_NAMES: Record<string, string> = {
  'text/plain': 'TXT',
  'text/csv': 'CSV',
  'text/html': 'HTML',
  'application/pdf': 'PDF',
  'application/rtf': 'RTF',
  'application/json': 'JSON',
  'application/zip': 'ZIP',
  'application/msword': 'DOC',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document': 'DOCX',
  'application/vnd.ms-excel': 'XLS',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet': 'XLSX',
  'application/vnd.ms-powerpoint': 'PPT',
  'application/vnd.openxmlformats-officedocument.presentationml.presentation': 'PPTX',
  'application/vnd.oasis.opendocument.text': 'ODT',
  'application/vnd.oasis.opendocument.spreadsheet': 'ODS',
  'image/jpeg': 'JPG',
  'image/svg+xml': 'SVG',
  'audio/mpeg': 'MP3',
};

/**
 * The type label of a file: its name's extension (one to five letters or digits), else the usual name
 * of its media type, else a short subtype as it is; null when none of them says anything, for the
 * caller's own word.
 */
export function fileTag(mime: string | null, fileName?: string | null): string | null {
  const ext = /\.([A-Za-z0-9]{1,5})$/.exec(cleanName(fileName))?.[1];
  if (ext) return ext.toUpperCase();
  const type = (mime ?? '').split(';')[0]!.trim().toLowerCase();
  if (TYPE_NAMES[type]) return TYPE_NAMES[type]!;
  const sub = type.split('/')[1] ?? '';
  return /^[a-z0-9]{1,4}$/.test(sub) ? sub.toUpperCase() : null;
}

/** Minutes and two-digit seconds. */
export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The voice message's bar heights (0.2 .. 1), fixed by its attachment id. */
export function waveform(attachmentId: string, bars = 28): number[] {
  let h = 2166136261;
  for (let i = 0; i < attachmentId.length; i++) {
    h ^= attachmentId.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  const out: number[] = [];
  let state = h | 0;
  for (let i = 0; i < bars; i++) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    out.push(0.2 + 0.8 * (((state >>> 0) % 100) / 100));
  }
  return out;
}

export type StagedCheck = 'ok' | 'empty' | 'tooLarge';

/** Whether a file may be sent: refused before any upload when empty or over 150 MB. */
export function checkAttachment(size: number): StagedCheck {
  if (size <= 0) return 'empty';
  if (size > MAX_ATTACHMENT_BYTES) return 'tooLarge';
  return 'ok';
}

export function attachmentKind(mime: string): 'image' | 'file' {
  return mime.startsWith('image/') ? 'image' : 'file';
}

/** Whether the error says the room's key has not reached this device. */
export function isKeyNotReady(raw: string): boolean {
  return raw.toLowerCase().includes('key has not reached');
}

/** The first `max` characters, by code point, with an ellipsis when cut. */
export function clip(text: string, max: number): string {
  const chars = [...text];
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : text;
}

/** A toast's text for a room's newest message. */
export function toastText(m: ChatMessageView, nameOf: (userId: string) => string, t: T): string {
  if (m.body_unavailable) return t('chat.notification.keyUnavailable');
  if (m.attachment_id) return t('chat.sentAttachment');
  if (m.body) return clip(plainBody(m.body, nameOf), TOAST_CHARS);
  return t('chat.newMessage');
}

/** A desktop notification's text for a room's newest message. */
export function desktopText(m: ChatMessageView, nameOf: (userId: string) => string, t: T): string {
  if (m.body_unavailable) return t('chat.notification.keyUnavailable');
  if (m.kind === 'image') return t('chat.os.sentPhoto');
  if (m.kind === 'voice') return t('chat.os.sentVoice');
  if (m.attachment_id || m.kind === 'file') return t('chat.os.sentFile');
  const first = m.body ? plainBody(m.body, nameOf).split('\n').find((l) => l.trim() !== '') ?? '' : '';
  return first ? clip(first.trim(), DESKTOP_CHARS) : t('chat.newMessage');
}

export interface WindowState {
  hidden: boolean;
  focused: boolean;
}

/** A desktop notification only when the window is not in front and the sound is not muted. */
export function desktopAllowed(w: WindowState, muted: boolean): boolean {
  return !muted && (w.hidden || !w.focused);
}

/** The rooms whose unread count rose since the previous list, the first list giving none. */
export function roseRooms(previous: ReadonlyMap<string, number> | null, next: readonly ChatRoomSummary[]): ChatRoomSummary[] {
  if (!previous) return [];
  return next.filter((s) => s.unread > (previous.get(s.room.id) ?? 0));
}

const MATCH_MARK = /\[\/?MATCH\]/g;
// A mention token in a snippet, whose id the search may have highlighted in pieces.
const SNIPPET_MENTION = /@\[((?:\[\/?MATCH\]|[A-Za-z0-9_-])+)\]/g;

function markedParts(text: string, out: Array<{ text: string; hit: boolean; mention?: boolean }>): void {
  const re = /\[MATCH\]([\s\S]*?)\[\/MATCH\]/g;
  let at = 0;
  const plain = (t: string) => {
    const shown = cleanBody(t.replace(MATCH_MARK, ''));
    if (shown) out.push({ text: shown, hit: false });
  };
  for (const m of text.matchAll(re)) {
    if (m.index! > at) plain(text.slice(at, m.index));
    out.push({ text: cleanBody(m[1]), hit: true });
    at = m.index! + m[0].length;
  }
  if (at < text.length) plain(text.slice(at));
}

/**
 * The text of a search snippet with its highlighted parts; a mention shows as "@" and the member's
 * name, highlighted when the search matched any of its id.
 */
export function snippetParts(snippet: string, nameOf: (userId: string) => string = (id) => id): Array<{ text: string; hit: boolean; mention?: boolean }> {
  const out: Array<{ text: string; hit: boolean; mention?: boolean }> = [];
  let at = 0;
  for (const m of snippet.matchAll(SNIPPET_MENTION)) {
    const id = m[1]!.replace(MATCH_MARK, '');
    if (id.length > 64) continue;
    if (m.index! > at) markedParts(snippet.slice(at, m.index), out);
    out.push({ text: `@${cleanName(nameOf(id))}`, hit: m[1]!.includes('[MATCH]'), mention: true });
    at = m.index! + m[0].length;
  }
  if (at < snippet.length) markedParts(snippet.slice(at), out);
  return out;
}
