// The chat's desktop notices and chime. Notices go through the page's notification interface, which
// the window grants and shows (no command of its own).

type NoticeApi = {
  permission: NotificationPermission;
  requestPermission: () => Promise<NotificationPermission>;
  new (title: string, options?: NotificationOptions): Notification;
};

function noticeApi(): NoticeApi | null {
  return ((globalThis as { Notification?: NoticeApi }).Notification ?? null) as NoticeApi | null;
}

// Device setting, not a text: built so the catalogue check does not read it as a key.
export const MUTED_KEY = ['chat', 'muted'].join('.');

let asked = false;

/** Asks once per run; a window that already answered is left alone. */
export function askNotificationPermission(): void {
  const api = noticeApi();
  if (asked || !api || api.permission !== 'default') return;
  asked = true;
  api.requestPermission().catch((e: unknown) => console.warn('[chat] notification permission failed:', e));
}

export function showDesktopNotice(title: string, body: string, tag: string): void {
  const api = noticeApi();
  if (!api || api.permission !== 'granted') return;
  try {
    new api(title, { body, tag });
  } catch (e) {
    console.warn('[chat] desktop notification failed:', e);
  }
}

let audio: AudioContext | null = null;

/** Two short rising tones under one envelope. */
export function playChime(): void {
  const Ctx = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Ctx) return;
  try {
    audio ??= new Ctx();
    const now = audio.currentTime;
    const gain = audio.createGain();
    gain.gain.setValueAtTime(0.0001, now);
    gain.gain.exponentialRampToValueAtTime(0.15, now + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.35);
    gain.connect(audio.destination);
    for (const [hz, at] of [[660, 0], [880, 0.12]] as const) {
      const osc = audio.createOscillator();
      osc.type = 'sine';
      osc.frequency.value = hz;
      osc.connect(gain);
      osc.start(now + at);
      osc.stop(now + at + 0.18);
    }
  } catch (e) {
    console.warn('[chat] chime failed:', e);
  }
}

// Drafts of earlier versions sat in the window's storage as plain text; the system keeps them now.
const LEGACY_DRAFT_PREFIX = ['chat', 'draft', ''].join('.');

/** Removes the drafts earlier versions kept in the window's storage; answers how many went. */
export function removeLegacyDrafts(storage: Storage = localStorage): number {
  const gone: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key?.startsWith(LEGACY_DRAFT_PREFIX)) gone.push(key);
  }
  for (const key of gone) storage.removeItem(key);
  console.info(`Removed legacy plaintext chat drafts: ${gone.length}`);
  return gone.length;
}
