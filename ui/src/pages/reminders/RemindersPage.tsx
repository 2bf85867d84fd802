// The practice's reminder worklist: coming appointments and due recare schedules within a window of
// days. Each entry's message is opened in the user's own WhatsApp or copied for another channel;
// nothing is sent by the program. Staff then mark the entry as reminded.
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { getReminderWorklist, markReminded, type ReminderWorklistEntry } from '../../api/dental';
import { openExternal } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, type TextLookup } from '../../i18n/lookup';
import type { Language } from '../../i18n/catalogue';
import { formatDate, formatTime, parseDateOrDateTime } from '../../lib/dates';
import { appointmentTypeLabel } from '../../lib/labels';
import { Button } from '../../shared/Button';
import { EmptyState } from '../../shared/EmptyState';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { ListSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { useBranding } from '../../shell/providers/BrandingProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import './reminders.css';

export const WINDOWS = [1, 3, 7] as const;
const ENTITIES = new Set(['appointment', 'patient_recare', 'patient']);

/** The click-to-chat address for a phone number: its digits alone, and the message as `text`. */
export function whatsappLink(phone: string, message: string): string {
  return `https://wa.me/${phone.replace(/\D/g, '')}?text=${encodeURIComponent(message)}`;
}

/** The first word of the trimmed name (the whole trimmed name when it has no word). */
export function greetingName(name: string): string {
  const trimmed = name.trim();
  return trimmed.split(/\s+/)[0] || trimmed;
}

export function formatWhen(value: string, language: Language): { date: string; time: string | null } {
  const at = parseDateOrDateTime(value);
  if (Number.isNaN(at.getTime())) return { date: value, time: null };
  const date = formatDate(at, language);
  const time = value.includes('T') ? formatTime(`${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`, language) : null;
  return { date, time };
}

export function reminderMessage(entry: ReminderWorklistEntry, clinic: string, language: Language, t: TextLookup): string {
  const when = formatWhen(entry.datetime, language);
  const name = greetingName(entry.patient_name);
  if (entry.kind === 'appointment') return fill(t('reminders.templateAppointment'), { name, clinic, date: when.date, time: when.time ?? '' });
  return fill(t('reminders.templateRecare'), { name, clinic, date: when.date });
}

export function RemindersPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const navigate = useNavigate();
  const branding = useBranding();
  const [windowDays, setWindowDays] = useState<number>(3);
  const [marking, setMarking] = useState<string | null>(null);
  const list = usePageData(() => getReminderWorklist(windowDays), String(windowDays), {
    entities: ENTITIES,
    onError: (message) => {
      toast.error(t('common.error'), message);
    },
  });
  const clinic = branding?.branding.practice_name?.trim() || t('reminders.practiceFallback');
  const entries = list.data ?? [];
  const key = (e: ReminderWorklistEntry) => `${e.kind}:${e.id}`;

  const mark = async (e: ReminderWorklistEntry) => {
    setMarking(key(e));
    try {
      await markReminded(e.kind as 'appointment' | 'recare', e.id);
      list.reload();
    } catch (err) {
      toast.error(t('common.error'), err instanceof Error ? err.message : String(err));
    } finally {
      setMarking(null);
    }
  };

  const whatsapp = async (e: ReminderWorklistEntry) => {
    try {
      await openExternal(whatsappLink(e.patient_phone ?? '', reminderMessage(e, clinic, language, t)));
    } catch (err) {
      toast.error(t('common.error'), err instanceof Error ? err.message : String(err));
      return;
    }
    await mark(e);
  };

  const copy = async (e: ReminderWorklistEntry) => {
    try {
      await navigator.clipboard.writeText(reminderMessage(e, clinic, language, t));
      toast.success(t('reminders.copied'));
    } catch (err) {
      toast.error(t('common.error'), err instanceof Error ? err.message : String(err));
    }
  };

  // A recall type of the page's list reads in the interface language; any other as stored.
  const detail = (e: ReminderWorklistEntry) =>
    e.kind === 'appointment' ? appointmentTypeLabel(t, e.detail) : t(`dental.recareType.${e.detail}`, e.detail);

  return (
    <div className="page reminders-page">
      <header className="page-header">
        <div>
          <h1>{t('reminders.title')}</h1>
          <p className="muted">{t('reminders.subtitle')}</p>
        </div>
        <div className="page-actions reminders-window" role="group" aria-label={t('reminders.window')}>
          <span className="muted">{t('reminders.window')}</span>
          {WINDOWS.map((n) => (
            <Button key={n} size="sm" variant={windowDays === n ? 'primary' : 'secondary'} aria-pressed={windowDays === n} onClick={() => setWindowDays(n)}>
              {fill(t(n === 1 ? 'reminders.daysNOne' : 'reminders.daysN'), { n })}
            </Button>
          ))}
        </div>
      </header>

      {list.error !== null || (list.settled && list.data === undefined) ? <LoadFailedBanner onRetry={list.reload} /> : null}
      {!list.settled ? (
        <div>
          <p className="muted">{t('common.loading')}</p>
          <ListSkeleton label={t('common.loading')} rows={4} />
        </div>
      ) : null}
      {list.settled && list.data !== undefined && entries.length === 0 ? (
        <EmptyState
          title={t('reminders.emptyTitle')}
          description={t('reminders.emptyDesc')}
          action={{ label: t('reminders.scheduleAppointment'), onClick: () => navigate('/appointments?action=new') }}
        />
      ) : null}
      <ul className="reminders-list">
        {entries.map((e) => {
          const when = formatWhen(e.datetime, language);
          const moment = e.kind === 'appointment' && when.time ? `${when.date} - ${when.time}` : when.date;
          const what = detail(e);
          const busy = marking === key(e);
          const phone = e.patient_phone?.trim() ? e.patient_phone : null;
          return (
            <li key={key(e)} className="card reminder-entry" data-kind={e.kind}>
              <div className="reminder-main">
                <strong>{e.patient_name}</strong>
                <span className={`badge ${e.kind === 'appointment' ? 'kind-appointment' : 'kind-recare'}`}>
                  {t(e.kind === 'appointment' ? 'reminders.kindAppointment' : 'reminders.kindRecare')}
                </span>
                {e.reminded_at ? <span className="badge reminded">{t('reminders.reminded')}</span> : null}
                <span className="muted">{what ? `${moment} - ${what}` : moment}</span>
                <span className="muted">{phone ?? t('reminders.noPhone')}</span>
              </div>
              <div className="reminder-actions">
                <Button
                  size="sm"
                  disabled={!phone || busy}
                  title={phone ? undefined : t('reminders.noPhone')}
                  data-href={phone ? whatsappLink(phone, reminderMessage(e, clinic, language, t)) : undefined}
                  onClick={() => void whatsapp(e)}
                >
                  {t('reminders.whatsapp')}
                </Button>
                <Button size="sm" onClick={() => void copy(e)}>
                  {t('reminders.copy')}
                </Button>
                {!e.reminded_at ? (
                  <Button size="sm" variant="primary" disabled={busy} onClick={() => void mark(e)}>
                    {t('reminders.markReminded')}
                  </Button>
                ) : null}
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export default RemindersPage;
