// The views of the header's bell: one notice with its answers, the delegation and the clearing asked first.
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { Icon } from '../../shared/Icon';
import type { Notification } from '../../api/notifications';
import { noticeMessage, notificationAge, notificationIcon } from './notificationTexts';
import { CLEANUP_DAYS, type BellEntry } from './NotificationCenter';

/** What the views need of the assignment answers. */
export interface AnswersView {
  pending: Set<string>;
  answering: string | null;
  setDelegating: (n: Notification | null) => void;
  candidates: Array<{ id: string; name: string }>;
  delegateTo: string;
  setDelegateTo: (id: string) => void;
  answer: (n: Notification, response: 'accepted' | 'declined' | 'delegated', to?: string) => Promise<void>;
  openDelegate: (n: Notification) => void;
}

/** One notice of the bell: opened, dismissed, and for an assignment still waiting, answered. */
export function BellEntryItem({ entry: e, now, answers, onOpen, onDismiss }: { entry: BellEntry; now: number; answers: AnswersView; onOpen: () => void; onDismiss: () => void }) {
  const { t, language } = useLanguage();
  const { pending, answering, answer, openDelegate } = answers;
  return (
    <li className={`notification-entry${e.read ? '' : ' unread'}`} data-type={e.type} data-source={e.source}>
      <span className="notification-icon" aria-hidden="true">
        <Icon name={notificationIcon(e.type)} />
      </span>
      <button
        type="button"
        className="notification-open"
        onClick={onOpen}
      >
        <span className="notification-title">{e.title}</span>
        <span className="notification-message">{noticeMessage(e.type, e.message, language)}</span>
        <span className="notification-meta muted small">
          {notificationAge(e.createdAt, now, language, t('notifications.justNow'))}
          {e.priority === 'high' ? <span className="badge urgent">{t('notifications.urgent')}</span> : null}
          {e.source === 'remote' ? <span className="badge remote">{t('notifications.sourceRemote')}</span> : null}
        </span>
      </button>
      {e.local && pending.has(e.local.id) ? (
        <span className="notification-answers" role="group" aria-label={e.title}>
          <Button size="sm" variant="primary" disabled={answering !== null} onClick={() => void answer(e.local!, 'accepted')}>
            {t('appointments.accept')}
          </Button>
          <Button size="sm" disabled={answering !== null} onClick={() => void answer(e.local!, 'declined')}>
            {t('appointments.decline')}
          </Button>
          <Button size="sm" disabled={answering !== null} onClick={() => openDelegate(e.local!)}>
            {t('appointments.delegate')}
          </Button>
        </span>
      ) : null}
      {e.read ? null : <span className="unread-dot" role="img" aria-label={t('notifications.statusUnread')} />}
      <button
        type="button"
        className="icon-button notification-dismiss"
        aria-label={t('common.dismiss')}
        title={t('common.dismiss')}
        onClick={onDismiss}
      >
        ×
      </button>
    </li>
  );
}

/** Handing an assignment to another member. */
export function DelegateDialog({ answers, notice: delegating }: { answers: AnswersView; notice: Notification }) {
  const { t } = useLanguage();
  const { setDelegating, delegateTo, setDelegateTo, answer, answering, candidates } = answers;
  return (
  <Dialog
    title={t('appointments.delegate')}
    onClose={() => setDelegating(null)}
    onSubmit={() => {
      if (delegateTo) void answer(delegating, 'delegated', delegateTo);
    }}
    actions={
      <>
        <Button onClick={() => setDelegating(null)}>{t('common.cancel')}</Button>
        <Button type="submit" variant="primary" disabled={!delegateTo || answering !== null}>
          {t('appointments.delegate')}
        </Button>
      </>
    }
  >
    <Field label={t('notifications.selectDelegatee')}>
      {(control) => (
        <select {...control} value={delegateTo} onChange={(ev) => setDelegateTo(ev.target.value)}>
          <option value="">{t('appointments.selectStaff')}</option>
          {candidates.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      )}
    </Field>
  </Dialog>
  );
}

/** Clearing every notice, asked first: what it keeps and, with an account, that its notices go too. */
export function ClearAllDialog({ withAccount, keepsPending, onClose, onClear }: { withAccount: boolean; keepsPending: boolean; onClose: () => void; onClear: () => void }) {
  const { t } = useLanguage();
  return (
  <Dialog
    role="alertdialog"
    tone="warning"
    title={t('notifications.clearAllTitle')}
    onClose={onClose}
    actions={
      <>
        <Button onClick={onClose}>{t('common.cancel')}</Button>
        <Button variant="destructive" onClick={onClear}>
          {t('notifications.clearAll')}
        </Button>
      </>
    }
  >
    <p>{fill(t(withAccount ? 'notifications.clearAllConfirmWithAccount' : 'notifications.clearAllConfirm'), { days: CLEANUP_DAYS })}</p>
    {keepsPending ? <p>{t('notifications.clearAllKeepsPending')}</p> : null}
  </Dialog>
  );
}
