import { useCallback, useMemo, useState } from 'react';
import { writeTextFileToPath } from '../../api/files';
import { clearAppLogs, loadAppLogs, openLogFolder } from '../../api/logs';
import { pickSavePath } from '../../api/window';
import { DateInput } from '../../shared/DateInput';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager } from '../../shared/pagination';
import { SearchInput } from '../../shared/SearchInput';
import { usePageData } from '../../shared/usePageData';
import type { AppLogEntry } from '../../shell/generated/commands';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { errorMessage as message } from '../../shared/errorMessage';
import { formatDateTime } from '../../lib/dates';

export const LOGS_PER_PAGE = 50;
const LEVELS = ['error', 'warn', 'info', 'debug'] as const;
const LEVEL_KEYS: Record<string, string> = {
  error: 'settings.logsLevelError',
  warn: 'settings.logsLevelWarn',
  info: 'settings.logsLevelInfo',
  debug: 'settings.logsLevelDebug',
};

function dataText(data: unknown): string {
  if (data === undefined || data === null) return '';
  if (typeof data === 'string') return data;
  try {
    return JSON.stringify(data);
  } catch {
    return '';
  }
}

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Local midnight (or, with `end`, 23:59:59.999 local time) of a YYYY-MM-DD day, in ms; null for anything else. */
export function localDayBound(day: string, end: boolean): number | null {
  const m = DAY.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  const at = end ? new Date(y, mo, d, 23, 59, 59, 999) : new Date(y, mo, d, 0, 0, 0, 0);
  if (at.getFullYear() !== y || at.getMonth() !== mo || at.getDate() !== d) return null;
  return at.getTime();
}

export interface LogDates {
  from?: string;
  to?: string;
}

/**
 * The entries of the level (or all) whose message or data holds the text and whose time lies within
 * the days given, newest first.
 */
export function filterLogs(entries: readonly AppLogEntry[], level: string, query: string, dates: LogDates = {}): AppLogEntry[] {
  const q = query.trim().toLowerCase();
  const from = dates.from ? localDayBound(dates.from, false) : null;
  const to = dates.to ? localDayBound(dates.to, true) : null;
  const inDays = (e: AppLogEntry) => {
    if (from === null && to === null) return true;
    const at = Date.parse(e.timestamp);
    if (Number.isNaN(at)) return false;
    return (from === null || at >= from) && (to === null || at <= to);
  };
  const matches = (e: AppLogEntry) => !q || e.message.toLowerCase().includes(q) || dataText((e as { data?: unknown }).data).toLowerCase().includes(q);
  return entries
    .filter((e) => (level === 'all' || e.level === level) && matches(e) && inDays(e))
    .slice()
    .sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0));
}

/** The file name the export proposes: today's date in UTC. */
export function exportFileName(now: Date = new Date()): string {
  return `kalvoro-logs-${now.toISOString().slice(0, 10)}.json`;
}

/** The application's own log on this device, with level and text filters. */
export function LogsTab() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const levelText = (l: string) => (LEVEL_KEYS[l] ? t(LEVEL_KEYS[l]) : l);
  const load = useCallback(async () => ((await loadAppLogs()) as AppLogEntry[] | null) ?? [], []);
  const logs = usePageData(load, 'logs');
  const [level, setLevel] = useState('all');
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const shown = useMemo(() => filterLogs(logs.data ?? [], level, query, { from, to }), [logs.data, level, query, from, to]);

  async function exportLogs() {
    try {
      const path = await pickSavePath({ defaultPath: exportFileName(), filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      await writeTextFileToPath(path, JSON.stringify(logs.data ?? [], null, 2));
      toast.success(t('common.export'), t('settings.logsExportSuccess'));
    } catch (e) {
      toast.error(t('settings.logsExportFailed'), message(e));
    }
  }
  const pageCount = Math.max(1, Math.ceil(shown.length / LOGS_PER_PAGE));
  const current = Math.min(page, pageCount - 1);

  return (
    <section className="card settings-card">
      <h2>{t('settings.logsTitle')}</h2>
      <p className="card-hint">
        {t('settings.logsDesc')} {t('settings.logsWhenToUse')}
      </p>
      <div className="settings-choices">
        <Field label={t('settings.logsLevel')}>
          {(c) => (
            <select
              {...c}
              value={level}
              onChange={(e) => {
                setLevel(e.target.value);
                setPage(0);
              }}
            >
              <option value="all">{t('settings.logsLevelAll')}</option>
              {LEVELS.map((l) => (
                <option key={l} value={l}>
                  {levelText(l)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <SearchInput
          value={query}
          onChange={(v) => {
            setQuery(v);
            setPage(0);
          }}
          label={t('settings.logsSearchPlaceholder')}
          placeholder={t('settings.logsSearchPlaceholder')}
        />
        <Field label={t('settings.logsFrom')}>
          {(c) => (
            <DateInput
              {...c}
              value={from}
              max={DAY.test(to) ? to : undefined}
              onChange={(v) => {
                // A day after "To" is refused by the field and not applied.
                if (DAY.test(v) && DAY.test(to) && v > to) return;
                setFrom(v);
                setPage(0);
              }}
            />
          )}
        </Field>
        <Field label={t('settings.logsTo')}>
          {(c) => (
            <DateInput
              {...c}
              value={to}
              min={DAY.test(from) ? from : undefined}
              onChange={(v) => {
                if (DAY.test(v) && DAY.test(from) && v < from) return;
                setTo(v);
                setPage(0);
              }}
            />
          )}
        </Field>
        {from || to ? (
          <Button
            onClick={() => {
              setFrom('');
              setTo('');
              setPage(0);
            }}
          >
            {t('settings.logsClearDates')}
          </Button>
        ) : null}
        <Button onClick={() => void exportLogs()}>{t('common.export')}</Button>
        <Button onClick={() => void openLogFolder().catch((e: unknown) => toast.error(t('common.error'), message(e)))}>{t('settings.openLogFolder')}</Button>
        <Button
          variant="destructive"
          onClick={() =>
            confirm({
              title: t('settings.logsClearTitle'),
              message: t('settings.logsClearMessage'),
              variant: 'danger',
              confirmText: t('common.clear'),
              onConfirm: async () => {
                try {
                  await clearAppLogs();
                  logs.reload();
                } catch (e) {
                  toast.error(t('common.error'), message(e));
                }
              },
            })
          }
        >
          {t('common.clear')}
        </Button>
      </div>
      {logs.error ? <LoadFailedBanner message={logs.error} onRetry={logs.reload} /> : null}
      <p>{fill(t(shown.length === 1 ? 'settings.logsEntriesCountOne' : 'settings.logsEntriesCount'), { count: shown.length })}</p>
      {logs.settled && shown.length === 0 ? <p>{(logs.data ?? []).length === 0 ? t('settings.logsEmpty') : t('settings.logsNoMatch')}</p> : null}
      <ol className="log-list">
        {shown.slice(current * LOGS_PER_PAGE, (current + 1) * LOGS_PER_PAGE).map((e, i) => (
          <li key={`${e.timestamp}-${i}`} className={`log-entry log-${e.level}`}>
            <time dateTime={e.timestamp}>{formatDateTime(e.timestamp, language, { seconds: true })}</time> <span className="log-level">{levelText(e.level)}</span> <span className="log-message">{e.message}</span>
          </li>
        ))}
      </ol>
      <Pager page={current} pageCount={pageCount} onChange={setPage} label={t('settings.logsPagination')} />
      <p className="card-hint">{t('settings.logsRetentionNote')}</p>
    </section>
  );
}
