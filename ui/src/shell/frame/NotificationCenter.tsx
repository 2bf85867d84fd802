// The header's bell: the signed-in member's current notices, newest first, with reading, dismissing,
// marking all read and clearing all. It also runs the frame's background watchers: the reminder scan
// at sign-in, at each language change and every half hour while the window is visible, the purge of
// old notices, the check for failed scheduled backups, and desktop notifications for notices that
// arrive while the program runs. An appointment assignment that still waits for the member's answer
// carries Accept, Decline and Delegate.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import { getAppointment, listMirroredMembers, respondToAssignment } from '../../api/appointments';
import { getBackupSettings, onBackupEvent } from '../../api/backup';
import { onAppointmentsChanged } from '../appEvents';
import {
  cleanupOldNotifications,
  createNotification,
  dismissNotification,
  getNotificationCount,
  getNotifications,
  markAllNotificationsRead,
  markNotificationRead,
  runNotificationScans,
  type Notification,
} from '../../api/notifications';
import { listLogins } from '../../api/staff';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, lookup, pluralText } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { Icon } from '../../shared/Icon';
import { useAuth } from '../auth/AuthProvider';
import { useToast } from '../providers/ToastProvider';
import { badgeText, internalRoute, noticeMessage } from './notificationTexts';
import { BellEntryItem, ClearAllDialog, DelegateDialog } from './NotificationBellViews';
import {
  dismissRemote,
  listRemoteNotifications,
  markRemoteRead,
  remoteUnreadCount,
  RemoteNotificationError,
  type AuthFetch,
  type RemoteNotification,
} from './remoteNotifications';
import { useMenu } from './useMenu';
import './notifications.css';

export const POLL_MS = 30_000;
export const SCAN_MS = 1_800_000;
export const BELL_LIMIT = 15;
export const CLEANUP_DAYS = 30;
const CLEAR_PAGE = 100;
const CLEAR_PASSES = 10;

/** The answer the system gives when an assignment was settled elsewhere meanwhile. */
export const NO_LONGER_WAITING = 'This assignment no longer needs your answer.';

const visible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';

/** Whether an assignment notice still waits for its member's answer (then clearing keeps it). */
async function waitsForAnswer(n: Notification): Promise<boolean> {
  if (n.notification_type !== 'appointment_assignment' || !n.entity_id) return false;
  try {
    const a = await getAppointment(n.entity_id);
    if (!a) return false;
    return a.staff_id === n.user_id && a.assignment_status === 'pending' && !['completed', 'cancelled', 'no-show'].includes(a.status ?? '');
  } catch {
    return true;
  }
}

/** Who an assignment can be handed to: the local logins, then the organization's members not among them. */
async function delegateCandidates(self: string): Promise<Array<{ id: string; name: string }>> {
  const [logins, members] = await Promise.allSettled([listLogins(), listMirroredMembers()]);
  const out = (logins.status === 'fulfilled' ? logins.value : []).map((u) => ({ id: u.id, name: u.username }));
  for (const m of members.status === 'fulfilled' ? members.value : []) {
    if (!out.some((o) => o.id === m.qv_user_id)) out.push({ id: m.qv_user_id, name: m.display_name || m.email });
  }
  return out.filter((o) => o.id !== self);
}

// More new notices than this at one read are announced together.
export const ANNOUNCED_ONE_BY_ONE = 3;

/** Shows a desktop notification through the page's notification interface, which the window grants. */
function announce(title: string, body: string, tag: string): void {
  const api = (globalThis as { Notification?: typeof window.Notification }).Notification;
  if (!api) return;
  const show = () => {
    try {
      new api(title, { body, tag });
    } catch (e) {
      console.warn('[notifications] desktop notification failed:', e);
    }
  };
  if (api.permission === 'granted') show();
  else if (api.permission !== 'denied') void api.requestPermission().then((p) => (p === 'granted' ? show() : undefined));
}

/** One line of the bell: a notice of this device or of the member's cloud account. */
export interface BellEntry {
  source: 'local' | 'remote';
  key: string;
  type: string;
  title: string;
  message: string;
  createdAt: string;
  read: boolean;
  priority: string | null;
  local?: Notification;
  remote?: RemoteNotification;
}

/** Both kinds in one list, newest first. */
export function mergeEntries(local: readonly Notification[], remote: readonly RemoteNotification[]): BellEntry[] {
  const all: BellEntry[] = [
    ...local.map((n): BellEntry => ({
      source: 'local', key: `local:${n.id}`, type: n.notification_type, title: n.title, message: n.message,
      createdAt: n.created_at, read: n.is_read !== 0, priority: n.priority, local: n,
    })),
    ...remote.map((n): BellEntry => ({
      source: 'remote', key: `remote:${n.id}`, type: n.type, title: n.title, message: n.body,
      createdAt: n.createdAt, read: n.readAt !== null, priority: null, remote: n,
    })),
  ];
  const at = (e: BellEntry) => {
    const v = Date.parse(e.createdAt);
    return Number.isNaN(v) ? 0 : v;
  };
  return all.sort((a, b) => at(b) - at(a));
}

/** The cloud account's notices: the first failure pauses the reads until the bell is opened. */
function useRemoteNotices(userId: string | null, signedIn: boolean, authFetch: { current: AuthFetch }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [remote, setRemote] = useState<RemoteNotification[]>([]);
  const [remoteUnread, setRemoteUnread] = useState(0);
  const remotePaused = useRef(false);
  const refreshRemote = useCallback(
    async (force = false) => {
      if (!userId || !signedIn) return;
      if (remotePaused.current && !force) return;
      remotePaused.current = false;
      try {
        const [list, count] = await Promise.all([listRemoteNotifications(authFetch.current), remoteUnreadCount(authFetch.current)]);
        setRemote(list);
        setRemoteUnread(count);
      } catch (e) {
        remotePaused.current = true;
        if (e instanceof RemoteNotificationError && e.status === 401) console.warn('[NotificationCenter] Remote notifications unauthorized; pausing poll');
        else console.warn('[NotificationCenter] Remote notifications unreachable; pausing poll:', e);
      }
    },
    [userId, signedIn],
  );
  useEffect(() => {
    if (userId && signedIn) return;
    setRemote([]);
    setRemoteUnread(0);
    remotePaused.current = false;
  }, [userId, signedIn]);

  /** Marks one read; a failure is the caller's. */
  const readRemote = async (n: RemoteNotification) => {
    await markRemoteRead(authFetch.current, n.id);
    const now = new Date().toISOString();
    setRemote((list) => list.map((x) => (x.id === n.id ? { ...x, readAt: now } : x)));
    setRemoteUnread((u) => Math.max(0, u - 1));
  };

  const openRemote = async (n: RemoteNotification) => {
    if (n.readAt !== null) return;
    try {
      await readRemote(n);
    } catch (e) {
      console.warn('[notifications] could not mark the account notification read:', e);
    }
  };

  const dismissRemoteEntry = async (n: RemoteNotification) => {
    try {
      await dismissRemote(authFetch.current, n.id);
      setRemote((list) => list.filter((x) => x.id !== n.id));
      if (n.readAt === null) setRemoteUnread((u) => Math.max(0, u - 1));
    } catch (e) {
      toast.error(t('notifications.actionFailed'), e instanceof Error ? e.message : String(e));
    }
  };

  return { remote, remoteUnread, refreshRemote, readRemote, openRemote, dismissRemoteEntry };
}

/** The member's notices on this device, read again on demand; those that arrive after the first read
 * are announced on the desktop once each. */
function useLocalNotices(userId: string | null) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [items, setItems] = useState<Notification[] | null>(null);
  const [unread, setUnread] = useState(0);
  const [total, setTotal] = useState(0);
  const [failed, setFailed] = useState(false);
  const seen = useRef<Set<string> | null>(null);
  // Desktop notices of a later read speak the language chosen by then.
  const languageNow = useRef(language);
  languageNow.current = language;

  const refresh = useCallback(async () => {
    if (!userId) return;
    try {
      const [list, counts] = await Promise.all([getNotifications(userId), getNotificationCount(userId)]);
      setItems(list);
      setUnread(counts.unread);
      setTotal(counts.total);
      setFailed(false);
      // Notices that arrive after the first read are announced on the desktop once each.
      if (seen.current) {
        const fresh = list.filter((n) => !seen.current!.has(n.id) && n.is_read === 0);
        const language = languageNow.current;
        // A few notices are each announced; a burst (a scan after sample data, a day's reminders at
        // once) is one desktop notification that counts them, not a stack of them.
        if (fresh.length <= ANNOUNCED_ONE_BY_ONE) {
          for (const n of fresh) announce(n.title, noticeMessage(n.notification_type, n.message, language), n.id);
        } else {
          announce(lookup(language, 'notifications.title'), pluralText((k, f) => lookup(language, k, f), 'notifications.newCount', fresh.length), 'kalvoro-new-notices');
        }
      } else {
        seen.current = new Set();
      }
      for (const n of list) seen.current.add(n.id);
    } catch (e) {
      console.error('Failed to fetch notifications:', e);
      setFailed(true);
    }
  }, [userId]);

  // Another member starts from nothing read.
  useEffect(() => {
    seen.current = null;
    setItems(null);
  }, [userId]);

  /** Marks one read; a failure is only logged. */
  const markRead = async (n: Notification) => {
    if (n.is_read !== 0) return;
    try {
      await markNotificationRead(n.id);
      setItems((list) => list?.map((x) => (x.id === n.id ? { ...x, is_read: 1 } : x)) ?? list);
      setUnread((u) => Math.max(0, u - 1));
    } catch (e) {
      console.warn('[notifications] could not mark read:', e);
    }
  };

  const dismiss = async (n: Notification) => {
    try {
      await dismissNotification(n.id);
      setItems((list) => list?.filter((x) => x.id !== n.id) ?? list);
      setTotal((c) => Math.max(0, c - 1));
      if (n.is_read === 0) setUnread((u) => Math.max(0, u - 1));
    } catch (e) {
      toast.error(t('notifications.actionFailed'), e instanceof Error ? e.message : String(e));
    }
  };

  return { items, unread, total, failed, refresh, markRead, dismiss };
}

/** The list: at start, every 30 seconds while visible, and when the window becomes visible. */
function useBellPolling(userId: string | null, refresh: () => Promise<void>, refreshRemote: () => Promise<void>) {
  useEffect(() => {
    if (!userId) return;
    void refresh();
    void refreshRemote();
    const timer = setInterval(() => {
      if (!visible()) return;
      void refresh();
      void refreshRemote();
    }, POLL_MS);
    const onVisible = () => {
      if (!visible()) return;
      void refresh();
      void refreshRemote();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [userId, refresh, refreshRemote]);
}

/**
 * The reminder scan and the purge: at sign-in and each language change, the scan again every half
 * hour while visible. Failures are the scan's own business.
 */
function useReminderScan(userId: string | null, language: string, refresh: () => Promise<void>) {
  useEffect(() => {
    if (!userId) return;
    const scan = () =>
      runNotificationScans(userId, language).then(
        () => refresh(),
        () => undefined,
      );
    void scan();
    void cleanupOldNotifications(CLEANUP_DAYS).catch(() => undefined);
    const timer = setInterval(() => {
      if (visible()) void scan();
    }, SCAN_MS);
    // A booked, moved or cancelled visit: its reminder follows now. Bursts (a series) scan once.
    let soon: ReturnType<typeof setTimeout> | null = null;
    const stop = onAppointmentsChanged(() => {
      if (soon) clearTimeout(soon);
      soon = setTimeout(() => void scan(), 300);
    });
    return () => {
      clearInterval(timer);
      if (soon) clearTimeout(soon);
      stop();
    };
  }, [userId, language, refresh]);
}

/** Failed scheduled backups: the last result at sign-in and every failure event, once per key. */
function useBackupFailureNotices(userId: string | null, refresh: () => Promise<void>) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const reported = useRef(new Set<string>());
  useEffect(() => {
    if (!userId) return;
    let gone = false;
    const report = (key: string, error: string | null | undefined) => {
      if (gone || reported.current.has(key)) return;
      reported.current.add(key);
      const title = t('backup.failedTitle');
      const message = error ? `${t('backup.failedMessage')} ${translateError(error, language)}` : t('backup.failedMessage');
      toast.error(title, message);
      createNotification({
        user_id: userId,
        notification_type: 'backup_failed',
        title,
        message,
        entity_type: 'backup',
        entity_id: key,
        action_url: '/settings',
        priority: 'high',
      }).then(
        () => refresh(),
        (e: unknown) => console.error('[backup] could not record the failure notification:', e),
      );
    };
    getBackupSettings().then(
      (s) => {
        if (s.last_backup_result && s.last_backup_result !== 'success') report(s.last_attempt_at ?? 'unknown-attempt', s.last_backup_error);
      },
      () => undefined,
    );
    let stop: (() => void) | null = null;
    onBackupEvent((e) => {
      if (e.kind === 'failure') report(`${e.kind}-${Date.now()}`, e.error);
    }).then(
      (s) => (gone ? s() : (stop = s)),
      () => undefined,
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [userId, t, toast, refresh, language]);
}

/** Assignments answered from the bell: which still wait (read when the bell opens), and the answer. */
function useAssignmentAnswers(open: boolean, items: Notification[] | null, dismiss: (n: Notification) => Promise<void>) {
  const { t, language } = useLanguage();
  const auth = useAuth();
  const toast = useToast();
  const [pending, setPending] = useState<Set<string>>(() => new Set());
  const [answering, setAnswering] = useState<string | null>(null);
  const [delegating, setDelegating] = useState<Notification | null>(null);
  const [candidates, setCandidates] = useState<Array<{ id: string; name: string }>>([]);
  const [delegateTo, setDelegateTo] = useState('');
  useEffect(() => {
    if (!open || !items) return;
    let gone = false;
    void Promise.all(items.map(async (n) => ((await waitsForAnswer(n)) ? n.id : null))).then((ids) => {
      if (!gone) setPending(new Set(ids.filter((id): id is string => id !== null)));
    });
    return () => {
      gone = true;
    };
  }, [open, items]);


  const noLongerWaiting = () => toast.info(t('notifications.assignmentNoLongerWaiting'), t('notifications.assignmentNoLongerWaitingDesc'));

  // Answers an assignment from the bell: the appointment is read again first, so that an answer
  // settled meanwhile on another device or by another member changes nothing.
  const answer = async (n: Notification, response: 'accepted' | 'declined' | 'delegated', to?: string) => {
    if (answering || !n.entity_id) return;
    setAnswering(n.id);
    try {
      if (!(await waitsForAnswer(n))) {
        noLongerWaiting();
        setPending((p) => {
          const next = new Set(p);
          next.delete(n.id);
          return next;
        });
        return;
      }
      await respondToAssignment(n.entity_id, response, n.user_id, language, response === 'delegated' ? to : undefined);
      setDelegating(null);
      if (response === 'delegated' && to) {
        const self = auth.user;
        const who = (self ? `${self.firstName} ${self.lastName}`.trim() || self.email : '') || 'Someone';
        try {
          await createNotification({
            user_id: to,
            notification_type: 'appointment_assignment',
            title: t('notifications.appointmentAssigned'),
            message: `${who} ${t('notifications.delegatedToYou')}`,
            entity_type: 'appointment',
            entity_id: n.entity_id,
            action_url: '/appointments',
            priority: 'normal',
          });
        } catch (e) {
          console.warn('[notifications] could not tell the delegate:', e);
        }
      }
      await dismiss(n);
    } catch (e) {
      const raw = e instanceof Error ? e.message : String(e);
      if (raw === NO_LONGER_WAITING) noLongerWaiting();
      else toast.error(t('notifications.actionFailed'), translateError(raw, language));
    } finally {
      setAnswering(null);
    }
  };

  const openDelegate = (n: Notification) => {
    setDelegating(n);
    setDelegateTo('');
    setCandidates([]);
    void delegateCandidates(n.user_id).then(setCandidates);
  };

  return { pending, answering, delegating, setDelegating, candidates, delegateTo, setDelegateTo, answer, openDelegate };
}

/** Marks every notice read, here and on the account; false when any could not be. */
async function markEverythingRead(userId: string, remote: RemoteNotification[], readRemote: (n: RemoteNotification) => Promise<void>): Promise<boolean> {
  let ok = true;
  try {
    await markAllNotificationsRead(userId);
  } catch {
    ok = false;
  }
  for (const n of remote.filter((x) => x.readAt === null)) {
    try {
      await readRemote(n);
    } catch {
      ok = false;
    }
  }
  return ok;
}

/** Dismisses every notice but the assignments still waiting, here and (when signed in) on the account; false when any stayed. */
async function clearEverything(userId: string, alsoRemote: boolean, authFetch: AuthFetch): Promise<boolean> {
  let ok = true;
  for (let pass = 0; pass < CLEAR_PASSES; pass++) {
    let list: Notification[];
    try {
      list = await getNotifications(userId);
    } catch {
      ok = false;
      break;
    }
    const keep = await Promise.all(list.map(waitsForAnswer));
    const targets = list.filter((_, i) => !keep[i]);
    if (targets.length === 0) break;
    const results = await Promise.allSettled(targets.map((n) => dismissNotification(n.id)));
    if (results.some((r) => r.status === 'rejected')) {
      ok = false;
      break;
    }
    if (list.length < CLEAR_PAGE) break;
  }
  if (alsoRemote) {
    for (let pass = 0; pass < CLEAR_PASSES && ok; pass++) {
      let list: RemoteNotification[];
      try {
        list = await listRemoteNotifications(authFetch, CLEAR_PAGE);
      } catch {
        ok = false;
        break;
      }
      if (list.length === 0) break;
      const results = await Promise.allSettled(list.map((n) => dismissRemote(authFetch, n.id)));
      if (results.some((r) => r.status === 'rejected')) ok = false;
      if (list.length < CLEAR_PAGE) break;
    }
  }
  return ok;
}

export function NotificationCenter() {
  const { t, language } = useLanguage();
  const auth = useAuth();
  const toast = useToast();
  const navigate = useNavigate();
  const userId = auth.user?.id ?? null;
  const { open, setOpen, root } = useMenu<HTMLDivElement>();
  const { pathname } = useLocation();
  // Moving to another page closes the panel, whichever way the move came.
  useEffect(() => setOpen(false), [pathname, setOpen]);
  const [confirmClear, setConfirmClear] = useState(false);
  const authFetch = useRef(auth.authFetch);
  authFetch.current = auth.authFetch;
  const signedIn = auth.isAuthenticated;
  const { remote, remoteUnread, refreshRemote, readRemote, openRemote, dismissRemoteEntry } = useRemoteNotices(userId, signedIn, authFetch);
  const { items, unread, total, failed, refresh, markRead, dismiss } = useLocalNotices(userId);
  useBellPolling(userId, refresh, refreshRemote);
  useReminderScan(userId, language, refresh);
  useBackupFailureNotices(userId, refresh);

  // Opening the bell reads again and finds which assignments still wait for an answer.
  useEffect(() => {
    if (!open) return;
    void refresh();
    void refreshRemote(true);
  }, [open, refresh, refreshRemote]);
  const answers = useAssignmentAnswers(open, items, dismiss);
  const { pending } = answers;

  const openEntry = async (n: Notification) => {
    await markRead(n);
    const route = internalRoute(n.action_url);
    if (route) {
      setOpen(false);
      navigate(route);
    }
  };

  const markAll = async () => {
    if (!userId) return;
    const ok = await markEverythingRead(userId, remote, readRemote);
    if (!ok) toast.error(t('notifications.actionFailed'), t('notifications.markAllPartial'));
    await refresh();
  };

  const clearAll = async () => {
    setConfirmClear(false);
    if (!userId) return;
    const ok = await clearEverything(userId, signedIn && remote.length > 0, authFetch.current);
    if (!ok) toast.error(t('notifications.actionFailed'), t('notifications.clearAllPartial'));
    await Promise.all([refresh(), refreshRemote(true)]);
  };

  if (!userId) return null;
  const entries = mergeEntries(items ?? [], remote);
  const shown = entries.slice(0, BELL_LIMIT);
  const more = Math.max(0, Math.max(total, items?.length ?? 0) + remote.length - shown.length);
  const badge = unread + remoteUnread;
  const label = badge > 0 ? `${t('notifications.title')} (${badge})` : t('notifications.title');
  const clearable = entries.some((e) => e.source === 'remote' || !pending.has(e.local!.id));
  const anyUnread = badge > 0 || entries.some((e) => !e.read);
  const now = Date.now();

  return (
    <div className="notification-center" ref={root}>
      <button type="button" className="icon-button bell-button" aria-haspopup="true" aria-expanded={open} title={label} onClick={() => setOpen(!open)}>
        <Icon name="bell" />
        <span className="sr-only">{label}</span>
        {badge > 0 ? (
          <span className="bell-badge" aria-hidden="true">
            {badgeText(badge)}
          </span>
        ) : null}
      </button>
      {open ? (
        <div className="menu menu-right notification-panel" role="region" aria-label={t('notifications.bellPanel')}>
          <div className="notification-panel-header">
            <strong>{t('notifications.title')}</strong>
            <span className="header-spacer" />
            {anyUnread ? (
              <Button size="sm" variant="ghost" onClick={() => void markAll()}>
                {t('notifications.markAllRead')}
              </Button>
            ) : null}
            {clearable ? (
              <Button size="sm" variant="ghost" onClick={() => setConfirmClear(true)}>
                {t('notifications.clearAll')}
              </Button>
            ) : null}
          </div>
          {failed ? (
            <div className="notification-failed" role="alert">
              <span>{t('notifications.loadFailed')}</span>
              <Button size="sm" onClick={() => void refresh()}>
                {t('common.retry')}
              </Button>
            </div>
          ) : null}
          {items === null && !failed ? <p className="muted notification-empty">{t('common.loading')}</p> : null}
          {items !== null && entries.length === 0 ? <p className="muted notification-empty">{t('notifications.empty')}</p> : null}
          <ul className="notification-list">
            {shown.map((e) => (
              <BellEntryItem
                key={e.key}
                entry={e}
                now={now}
                answers={answers}
                onOpen={() => void (e.local ? openEntry(e.local) : e.remote ? openRemote(e.remote) : undefined)}
                onDismiss={() => void (e.local ? dismiss(e.local) : e.remote ? dismissRemoteEntry(e.remote) : undefined)}
              />
            ))}
          </ul>
          <Link to="/notifications" className="notification-view-all" onClick={() => setOpen(false)}>
            {more > 0 ? fill(t('notifications.viewAllWithMore'), { n: more }) : t('notifications.viewAll')}
          </Link>
        </div>
      ) : null}
      {answers.delegating ? <DelegateDialog answers={answers} notice={answers.delegating} /> : null}
      {confirmClear ? <ClearAllDialog withAccount={remote.length > 0} keepsPending={pending.size > 0} onClose={() => setConfirmClear(false)} onClear={() => void clearAll()} /> : null}
    </div>
  );
}
