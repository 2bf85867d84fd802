// "Calendar Sync" in the Connections tab: connects this device to a Google or Microsoft calendar,
// chooses the calendar, the detail of the events and their time zone, shows the push queue, and
// takes the client id of the practice's own OAuth application for each provider.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  calendarStatus,
  connectCalendar,
  disconnectCalendar,
  listCalendars,
  setCalendarClientId,
  setCalendarConfig,
  setCalendarLanguage,
  syncCalendarNow,
  type CalendarListItem,
  type CalendarStatus,
} from '../../api/calendar';
import { openExternal } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { errorMessage as message } from '../../shared/errorMessage';
import { Field } from '../../shared/Field';
import { usePageData } from '../../shared/usePageData';
import { CommandError } from '../../shell/commands';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import {
  calendarChoices,
  calendarFailure,
  connectedCalendarName,
  isTimeZone,
  providerToConnect,
  PROVIDER_LABEL_KEYS,
  setupGuideAddress,
  type CalendarAction,
} from './calendarSync';

interface Loaded {
  status: CalendarStatus;
  calendars: CalendarListItem[];
}

async function loadCalendarSync(): Promise<Loaded> {
  const status = await calendarStatus();
  let calendars: CalendarListItem[] = [];
  if (status.connected) calendars = await listCalendars().catch(() => []);
  return { status, calendars };
}

export function CalendarSection() {
  const { t, language } = useLanguage();
  const { confirm } = useConfirm();
  const page = usePageData(loadCalendarSync, 'calendar-sync');
  const [patch, setPatch] = useState<Partial<CalendarStatus>>({});
  const [setupRequired, setSetupRequired] = useState(false);
  const running = useRef<CalendarAction | null>(null);
  const [busy, setBusy] = useState<CalendarAction | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [justSaved, setJustSaved] = useState<string | null>(null);
  const [tzDraft, setTzDraft] = useState<string | null>(null);
  const [tzInvalid, setTzInvalid] = useState(false);

  useEffect(() => {
    setPatch({});
    if (page.data && page.data.status.available_providers.length > 0) setSetupRequired(false);
  }, [page.data]);

  const status: CalendarStatus | null = page.data ? { ...page.data.status, ...patch } : null;
  const calendars = page.data?.calendars ?? [];
  const label = (provider: string) => t(PROVIDER_LABEL_KEYS[provider] ?? provider, provider);

  const failed = (e: unknown) => {
    const raw = e instanceof CommandError ? e.raw : message(e);
    switch (calendarFailure(raw)) {
      case 'setupRequired':
        return setSetupRequired(true);
      case 'reconnectRequired':
        return page.reload();
      case 'rateLimited':
        return setError(t('calendarSync.rateLimited'));
      case 'alreadyConnected':
        return setError(t('calendarSync.alreadyConnected'));
      case 'clientIdLocked':
        return setError(t('calendarSync.clientIdLocked'));
      case 'keychainUnavailable':
        return setError(t('calendarSync.keychainUnavailable'));
      default:
        return setError(message(e));
    }
  };

  // One action at a time: a second one started meanwhile is ignored.
  const act = async (action: CalendarAction, work: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = action;
    setBusy(action);
    setError(null);
    try {
      await work();
    } catch (e) {
      failed(e);
    } finally {
      running.current = null;
      setBusy(null);
    }
  };
  const configure = async (input: Parameters<typeof setCalendarConfig>[0], shown: Partial<CalendarStatus>) => {
    setError(null);
    try {
      await setCalendarConfig(input);
      setPatch((p) => ({ ...p, ...shown }));
    } catch (e) {
      failed(e);
    }
  };

  // The events are written in the words of this device's interface language: stored before a
  // connection sends its first events, and again whenever the language differs from the stored one.
  const storedLanguage = page.data?.status.language ?? null;
  const connectedNow = status?.connected ?? false;
  useEffect(() => {
    if (connectedNow && storedLanguage !== language) void setCalendarLanguage(language).catch(() => undefined);
  }, [connectedNow, storedLanguage, language]);

  const connect = () =>
    act('connect', async () => {
      await setCalendarLanguage(language);
      await connectCalendar(providerToConnect(chosen, status));
      setChosen(null);
      page.reload();
    });
  const sync = () =>
    act('sync', async () => {
      try {
        await syncCalendarNow();
      } finally {
        page.reload();
      }
    });
  const disconnect = () => {
    if (running.current) return;
    const name = status ? connectedCalendarName(status, calendars) : '';
    confirm({
      title: t('calendarSync.disconnectTitle'),
      message: t('calendarSync.disconnectMessage'),
      objectName: name || undefined,
      variant: 'danger',
      confirmText: t('calendarSync.disconnect'),
      awaitConfirm: true,
      onConfirm: () =>
        act('disconnect', async () => {
          await disconnectCalendar();
          page.reload();
        }),
    });
  };
  const saveClientId = (provider: string, stored: string) =>
    act('clientId', async () => {
      await setCalendarClientId(provider, drafts[provider] ?? stored);
      setDrafts(({ [provider]: _, ...rest }) => rest);
      setJustSaved(provider);
      page.reload();
    });
  const commitTimeZone = () => {
    if (tzDraft === null || !status) return;
    const zone = tzDraft.trim();
    if (!zone || zone === status.tz) return setTzDraft(null);
    if (!isTimeZone(zone)) return setTzInvalid(true);
    setTzDraft(null);
    void configure({ tz: zone }, { tz: zone });
  };

  const heading = (
    <>
      <h2>{t('calendarSync.title')}</h2>
      <p className="card-hint">{t('calendarSync.subtitle')}</p>
    </>
  );
  const errorLine = error ? (
    <p role="alert" className="form-error-box">
      {error}
    </p>
  ) : null;

  const ownApplication = (open: boolean): ReactNode => {
    if (!status) return null;
    const unconnected = status.provider_setup.filter((p) => !p.connected);
    if (unconnected.length === 0) return null;
    return (
      <details className="disclosure calendar-own-app" open={open || undefined}>
        <summary>{t('calendarSync.ownApp')}</summary>
        <p>{t('calendarSync.ownAppIntro')}</p>
        <p>{t('calendarSync.ownAppGuide')}</p>
        <Button variant="link" onClick={() => void openExternal(setupGuideAddress(language)).catch(failed)}>
          {t('calendarSync.openGuide')}
        </Button>
        {unconnected.map((p) => (
          <div key={p.provider} className="calendar-client-id">
            <Field label={label(p.provider)} hint={justSaved === p.provider ? t('calendarSync.clientIdSaved') : undefined}>
              {(control) => (
                <input
                  {...control}
                  value={drafts[p.provider] ?? p.stored_client_id}
                  placeholder={t('calendarSync.clientIdPlaceholder')}
                  onChange={(e) => {
                    const value = e.target.value;
                    setJustSaved(null);
                    setDrafts((d) => ({ ...d, [p.provider]: value }));
                  }}
                />
              )}
            </Field>
            <Button disabled={busy !== null} onClick={() => void saveClientId(p.provider, p.stored_client_id)}>
              {t('calendarSync.save')}
            </Button>
          </div>
        ))}
      </details>
    );
  };

  if (setupRequired || (status && status.available_providers.length === 0)) {
    return (
      <section className="card settings-card calendar-sync">
        {heading}
        {errorLine}
        <p>{t('calendarSync.notSetUp')}</p>
        {ownApplication(!status || status.available_providers.length === 0)}
      </section>
    );
  }

  let notice: ReactNode = null;
  if (status?.needs_reconnect) notice = <p className="notice" role="status">{t('calendarSync.sessionExpired')}</p>;
  else if (status?.drain_status === 'rate_limited') notice = <p className="notice" role="status">{t('calendarSync.rateLimited')}</p>;
  else if (status?.drain_status === 'deferred') notice = <p className="notice" role="status">{t('calendarSync.deferred')}</p>;

  let body: ReactNode = null;
  if (status && !status.connected) {
    const available = status.available_providers;
    body = (
      <>
        {available.length > 1 ? (
          <Field label={t('calendarSync.provider')}>
            {(control) => (
              <select {...control} value={providerToConnect(chosen, status)} onChange={(e) => setChosen(e.target.value)}>
                {available.map((p) => (
                  <option key={p} value={p}>
                    {label(p)}
                  </option>
                ))}
              </select>
            )}
          </Field>
        ) : (
          <p>{fill(t('calendarSync.providerLine'), { label: label(providerToConnect(chosen, status)) })}</p>
        )}
        <p className="field-hint">{t('calendarSync.oneAtATime')}</p>
        <div className="settings-choices">
          <Button variant="primary" disabled={busy !== null} busyText={busy === 'connect' ? t('calendarSync.connecting') : null} onClick={() => void connect()}>
            {t('calendarSync.connect')}
          </Button>
        </div>
        {ownApplication(false)}
      </>
    );
  } else if (status) {
    const choices = calendarChoices(status, calendars);
    const lastError =
      !status.needs_reconnect && status.last_error ? (
        <p className="notice" title={status.last_error}>
          {status.drain_status === 'rate_limited' ? t('calendarSync.rateLimited') : t('calendarSync.lastErrorRetry')}
        </p>
      ) : null;
    const full = status.detail_level === 'full';
    body = (
      <>
        <dl className="settings-facts">
          <dt>{t('calendarSync.provider')}</dt>
          <dd>{label(status.provider)}</dd>
          <dt>{t('calendarSync.connected')}</dt>
          <dd>{connectedCalendarName(status, calendars)}</dd>
          <dt>{t('calendarSync.pending')}</dt>
          <dd>{status.pending_count}</dd>
          <dt>{t('calendarSync.errors')}</dt>
          <dd>{status.error_count}</dd>
        </dl>
        {lastError}
        <div className="settings-choices calendar-actions">
          <Button disabled={busy !== null} busyText={busy === 'sync' ? t('calendarSync.syncing') : null} onClick={() => void sync()}>
            {t('calendarSync.syncNow')}
          </Button>
          {status.needs_reconnect ? (
            <Button variant="primary" disabled={busy !== null} busyText={busy === 'connect' ? t('calendarSync.connecting') : null} onClick={() => void connect()}>
              {t('calendarSync.connect')}
            </Button>
          ) : null}
          <Button variant="destructive" disabled={busy !== null} onClick={disconnect}>
            {t('calendarSync.disconnect')}
          </Button>
        </div>
        <div className="settings-grid">
          <Field label={t('calendarSync.calendar')}>
            {(control) => (
              <select
                {...control}
                value={status.calendar_id ?? ''}
                onChange={(e) => {
                  const picked = choices.find((c) => c.id === e.target.value);
                  if (picked) void configure({ calendar_id: picked.id, calendar_name: picked.name }, { calendar_id: picked.id, calendar_name: picked.name });
                }}
              >
                {status.calendar_id ? null : <option value="">{t('calendarSync.selectCalendar')}</option>}
                {choices.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field
            label={t('calendarSync.detail')}
            hint={full ? t(status.provider === 'google' ? 'calendarSync.fullWarningGoogle' : 'calendarSync.fullWarningMicrosoft') : undefined}
          >
            {(control) => (
              <select
                {...control}
                value={full ? 'full' : 'busy'}
                onChange={(e) => void configure({ detail_level: e.target.value }, { detail_level: e.target.value })}
              >
                <option value="busy">{t('calendarSync.detailBusy')}</option>
                <option value="full">{t('calendarSync.detailFull')}</option>
              </select>
            )}
          </Field>
          <Field label={t('calendarSync.timeZone')} error={tzInvalid ? t('calendarSync.tzInvalid') : null}>
            {(control) => (
              <input
                {...control}
                value={tzDraft ?? status.tz}
                onChange={(e) => {
                  setTzDraft(e.target.value);
                  setTzInvalid(false);
                }}
                onBlur={commitTimeZone}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') e.currentTarget.blur();
                }}
              />
            )}
          </Field>
        </div>
        {ownApplication(false)}
      </>
    );
  }

  return (
    <section className="card settings-card calendar-sync">
      {heading}
      {page.error ? (
        <div role="alert" className="form-error-box">
          <p>{t('calendarSync.statusFailed')}</p>
          <Button onClick={page.reload}>{t('common.retry')}</Button>
        </div>
      ) : null}
      {errorLine}
      {notice}
      {!status && !page.error ? <p>{t('calendarSync.loading')}</p> : null}
      {body}
    </section>
  );
}
