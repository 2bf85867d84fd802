// Every in-app notice of the signed-in member kept on this device, read and dismissed ones too,
// filtered by status and category, searchable, in pages of 15. Opening a notice marks it read and
// follows its link.
import { useMemo, useState } from 'react';
import { formatDateTime } from '../../lib/dates';
import { useNavigate } from 'react-router';
import { getNotificationHistory, markNotificationRead, type Notification } from '../../api/notifications';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { EmptyState } from '../../shared/EmptyState';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager, paginateItems } from '../../shared/pagination';
import { SearchInput } from '../../shared/SearchInput';
import { ListSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { useAuth } from '../../shell/auth/AuthProvider';
import { CATEGORIES, internalRoute, noticeMessage, notificationCategory, type NotificationCategory } from '../../shell/frame/notificationTexts';
import '../../shell/frame/notifications.css';

export const HISTORY_LIMIT = 500;
export const PAGE_SIZE = 15;

export type NotificationStatus = 'unread' | 'read' | 'dismissed';
type StatusFilter = 'all' | NotificationStatus;

export function notificationStatus(n: Pick<Notification, 'is_read' | 'is_dismissed'>): NotificationStatus {
  if (n.is_dismissed) return 'dismissed';
  return n.is_read ? 'read' : 'unread';
}

/** The notices whose title or message holds the lower-cased, trimmed text. */
export function searchNotifications<T extends Pick<Notification, 'title' | 'message'>>(list: readonly T[], text: string): T[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...list];
  return list.filter((n) => n.title.toLowerCase().includes(q) || n.message.toLowerCase().includes(q));
}

const STATUS_KEYS: Record<StatusFilter, string> = {
  all: 'notifications.filterAll',
  unread: 'notifications.statusUnread',
  read: 'notifications.statusRead',
  dismissed: 'notifications.statusDismissed',
};
const BADGE_KEYS: Record<NotificationStatus, string> = {
  unread: 'notifications.badgeUnread',
  read: 'notifications.badgeRead',
  dismissed: 'notifications.badgeDismissed',
};

export function NotificationsHistoryPage() {
  const { t, language } = useLanguage();
  const auth = useAuth();
  const navigate = useNavigate();
  const userId = auth.user?.id ?? null;
  const [status, setStatus] = useState<StatusFilter>('all');
  const [category, setCategory] = useState<'all' | NotificationCategory>('all');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [readHere, setReadHere] = useState<Set<string>>(() => new Set());
  const history = usePageData<Notification[]>(
    () => (userId ? getNotificationHistory(userId, HISTORY_LIMIT) : Promise.resolve([])),
    userId ?? '',
  );
  const failed = history.error !== null;
  const all = useMemo(
    () => (history.data ?? []).map((n) => (readHere.has(n.id) ? { ...n, is_read: 1 } : n)),
    [history.data, readHere],
  );

  const counts = { all: all.length, unread: 0, read: 0, dismissed: 0 };
  for (const n of all) counts[notificationStatus(n)] += 1;
  const byStatus = status === 'all' ? all : all.filter((n) => notificationStatus(n) === status);
  const searched = searchNotifications(byStatus, search);
  const perCategory = new Map<NotificationCategory, number>();
  for (const n of searched) perCategory.set(notificationCategory(n.notification_type), (perCategory.get(notificationCategory(n.notification_type)) ?? 0) + 1);
  const listed = category === 'all' ? searched : searched.filter((n) => notificationCategory(n.notification_type) === category);
  const shown = paginateItems(listed, PAGE_SIZE, page);

  const chooseStatus = (s: StatusFilter) => {
    setStatus(s);
    setPage(0);
  };
  const chooseCategory = (c: 'all' | NotificationCategory) => {
    setCategory(c);
    setPage(0);
  };

  const open = async (n: Notification) => {
    if (notificationStatus(n) === 'unread') {
      try {
        await markNotificationRead(n.id);
        setReadHere((s) => new Set(s).add(n.id));
      } catch (e) {
        console.warn('[notifications] could not mark read:', e);
      }
    }
    const route = internalRoute(n.action_url);
    if (route) navigate(route);
  };

  const when = (n: Notification) => {
    return formatDateTime(n.created_at, language);
  };

  return (
    <div className="page notifications-history-page">
      <header className="page-header">
        <div>
          <h1>{t('notifications.historyTitle')}</h1>
          <p className="muted">{t('notifications.historySubtitle')}</p>
        </div>
      </header>
      {failed ? <LoadFailedBanner message={t('notifications.historyLoadFailed')} onRetry={history.reload} /> : null}
      <div className="history-filters" role="group" aria-label={t('notifications.title')}>
        {(['all', 'unread', 'read', 'dismissed'] as const).map((s) => (
          <Button key={s} size="sm" variant={status === s ? 'primary' : 'secondary'} aria-pressed={status === s} onClick={() => chooseStatus(s)}>
            {`${t(STATUS_KEYS[s])} (${counts[s]})`}
          </Button>
        ))}
      </div>
      <SearchInput
        value={search}
        onChange={(v) => {
          setSearch(v);
          setPage(0);
        }}
        label={t('notifications.searchHistory')}
        placeholder={t('notifications.searchHistory')}
        shown={listed.length}
        total={all.length}
      />
      <div className="history-filters" role="group" aria-label={t('notifications.allTypes')}>
        <Button size="sm" variant={category === 'all' ? 'primary' : 'secondary'} aria-pressed={category === 'all'} onClick={() => chooseCategory('all')}>
          {`${t('notifications.allTypes')} (${searched.length})`}
        </Button>
        {CATEGORIES.filter((c) => (perCategory.get(c) ?? 0) > 0).map((c) => (
          <Button key={c} size="sm" variant={category === c ? 'primary' : 'secondary'} aria-pressed={category === c} onClick={() => chooseCategory(c)}>
            {`${t(`notifications.category.${c}`)} (${perCategory.get(c) ?? 0})`}
          </Button>
        ))}
      </div>
      {failed ? <p className="muted">{t('notifications.historyLoadFailed')}</p> : null}
      {!failed && !history.settled ? <ListSkeleton label={t('common.loading')} rows={5} /> : null}
      {!failed && history.settled && listed.length === 0 ? (
        status === 'all' && category === 'all' ? (
          <EmptyState
            title={t('notifications.empty')}
            description={t('notifications.historyEmptyDesc')}
            action={{ label: t('notifications.emptyGoToReminders'), onClick: () => navigate('/reminders') }}
          />
        ) : (
          <EmptyState
            title={t('notifications.historyNoneInFilter')}
            description={t('notifications.historyNoneInFilterDesc')}
            action={{
              label: t('notifications.clearFilters'),
              onClick: () => {
                chooseStatus('all');
                chooseCategory('all');
              },
            }}
          />
        )
      ) : null}
      {!failed && history.settled ? (
        <ul className="history-list">
          {shown.items.map((n) => {
            const s = notificationStatus(n);
            return (
              <li key={n.id}>
                <button type="button" className={`card history-entry${s === 'unread' ? ' unread' : ''}`} data-status={s} onClick={() => void open(n)}>
                  <span className="history-entry-head">
                    <strong>{n.title}</strong>
                    {n.priority === 'high' ? <span className="badge urgent">{t('notifications.urgent')}</span> : null}
                    <span className="badge">{t(BADGE_KEYS[s])}</span>
                  </span>
                  <span>{noticeMessage(n.notification_type, n.message, language)}</span>
                  <span className="muted small">{when(n)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      {!failed && history.settled ? <Pager page={shown.page} pageCount={shown.pageCount} onChange={setPage} label={t('notifications.pagination')} /> : null}
    </div>
  );
}

export default NotificationsHistoryPage;
