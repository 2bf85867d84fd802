import { useCallback, useMemo, useState } from 'react';
import { clearAppLogs, loadAppLogs, openLogFolder } from '../../api/logs';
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

export const LOGS_PER_PAGE = 50;
const LEVELS = ['error', 'warn', 'info', 'debug'] as const;

/** The entries of the level (or all) whose message holds the text, newest first. */
export function filterLogs(entries: readonly AppLogEntry[], level: string, query: string): AppLogEntry[] {
  const q = query.trim().toLowerCase();
  return entries
    .filter((e) => (level === 'all' || e.level === level) && (!q || e.message.toLowerCase().includes(q)))
    .slice()
    .sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0));
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The application's own log on this device, with level and text filters. */
export function LogsTab() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const load = useCallback(async () => ((await loadAppLogs()) as AppLogEntry[] | null) ?? [], []);
  const logs = usePageData(load, 'logs');
  const [level, setLevel] = useState('all');
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);
  const shown = useMemo(() => filterLogs(logs.data ?? [], level, query), [logs.data, level, query]);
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
              <option value="all">{t('common.select')}</option>
              {LEVELS.map((l) => (
                <option key={l} value={l}>
                  {l}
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
            <time dateTime={e.timestamp}>{e.timestamp}</time> <span className="log-level">{e.level}</span> <span className="log-message">{e.message}</span>
          </li>
        ))}
      </ol>
      <Pager page={current} pageCount={pageCount} onChange={setPage} label={t('settings.logsPagination')} />
      <p className="card-hint">{t('settings.logsRetentionNote')}</p>
    </section>
  );
}
