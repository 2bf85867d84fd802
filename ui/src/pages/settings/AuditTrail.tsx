import { useMemo, useState } from 'react';
import { getAuditLogs, getAuditLogsByEntity, getAuditRecordLabels, getAuditStats, type AuditLogEntry } from '../../api/reports';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { listMirroredMembers } from '../../api/appointments';
import { listLogins } from '../../api/staff';
import { auditActionLabel, entityLabel as entityName, ENTITY_TYPES, lowerFirst } from '../../lib/labels';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { DateInput } from '../../shared/DateInput';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { usePageData } from '../../shared/usePageData';
import { formatDateAndTime, formatDateTime } from '../../lib/dates';

export const AUDIT_PAGE = 50;

/** The UTC instant of the start (or the last millisecond) of a local day, as the filter compares it. */
export function localDayBound(date: string, end: boolean): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const d = end ? new Date(+m[1]!, +m[2]! - 1, +m[3]!, 23, 59, 59, 999) : new Date(+m[1]!, +m[2]! - 1, +m[3]!, 0, 0, 0, 0);
  return d.toISOString();
}

/** A record's words as the trail shows them: a visit with its date and time in the language. */
export function recordWords(l: { label: string; date?: string | null; time?: string | null }, language: Language): string {
  const when = l.date ? formatDateAndTime(l.date, l.time ?? null, language) : '';
  return [l.label, when].filter(Boolean).join(' · ');
}

/** An id no words were found for, cut to its first eight characters. */
export function shortId(id: string): string {
  return id.length > 12 ? `${id.slice(0, 8)}…` : id;
}

/** Member names by every id a change can carry: the signed-in member, the organization's members, then this device's logins. */
export async function memberNames(self?: { id: string; name: string } | null): Promise<Map<string, string>> {
  const [members, logins] = await Promise.allSettled([listMirroredMembers(), listLogins()]);
  const names = new Map<string, string>();
  if (self?.id && self.name.trim()) names.set(self.id, self.name.trim());
  for (const m of members.status === 'fulfilled' ? members.value : []) {
    const name = m.display_name.trim() || m.email.trim();
    if (name && !names.has(m.qv_user_id)) names.set(m.qv_user_id, name);
  }
  for (const u of logins.status === 'fulfilled' ? logins.value : []) {
    if (!names.has(u.id) && u.username.trim()) names.set(u.id, u.username.trim());
  }
  return names;
}

/** The clinical audit trail: who changed which record when, filtered and paged in the database. */
export function AuditTrail({ self = null }: { self?: { id: string; name: string } | null } = {}) {
  const { t, language } = useLanguage();
  const [entityType, setEntityType] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [page, setPage] = useState(0);
  const [opened, setOpened] = useState<{ type: string; id: string } | null>(null);
  const filter = {
    entity_type: entityType || null,
    start_date: from ? localDayBound(from, false) : null,
    end_date: to ? localDayBound(to, true) : null,
    // One more than a page tells whether another page follows.
    limit: AUDIT_PAGE + 1,
    offset: page * AUDIT_PAGE,
  };
  const key = JSON.stringify(filter);
  const logs = usePageData(() => getAuditLogs(filter), key);
  const stats = usePageData(getAuditStats, 'stats');
  const rows = (logs.data ?? []).slice(0, AUDIT_PAGE);
  const more = (logs.data ?? []).length > AUDIT_PAGE;
  const names = usePageData(() => memberNames(self), `members|${self?.id ?? ''}`);
  // The records of the page by their own words (a patient's name, an invoice's number), not their ids.
  const refs = useMemo(() => {
    const seen = new Map<string, { entity_type: string; entity_id: string }>();
    for (const e of rows) if (e.entity_id) seen.set(`${e.entity_type}|${e.entity_id}`, { entity_type: e.entity_type, entity_id: e.entity_id });
    return [...seen.values()];
  }, [rows]);
  const labels = usePageData(
    () =>
      refs.length === 0
        ? Promise.resolve(new Map<string, string>())
        : getAuditRecordLabels(refs).then(
            (found) => new Map(found.map((l) => [`${l.entity_type}|${l.entity_id}`, recordWords(l, language)])),
            () => new Map<string, string>(),
          ),
    refs.map((r) => `${r.entity_type}|${r.entity_id}`).join(','),
  );
  const recordName = (type: string, id: string) => labels.data?.get(`${type}|${id}`) ?? shortId(id);
  // Record kinds in words, whether the row names the table or the record.
  const entityLabel = (type: string) => entityName(t, type);
  // The member by name; an id no member list knows stays unnamed rather than shown raw.
  const whoText = (e: AuditLogEntry) => {
    const known = (e.user_id && names.data?.get(e.user_id)) || (e.actor_account_id && names.data?.get(e.actor_account_id));
    if (known) return known;
    if (e.username && e.username !== e.user_id && e.username !== e.actor_account_id) return e.username;
    return e.user_id || e.actor_account_id ? t('audit.unknownMember') : t('audit.automatic');
  };
  const columns: Column<AuditLogEntry>[] = [
    { key: 'when', header: t('audit.when'), cell: (e) => formatDateTime(e.created_at, language, { utc: true }) },
    { key: 'action', header: t('audit.action'), cell: (e) => auditActionLabel(t, e.action) },
    { key: 'type', header: t('audit.entityType'), cell: (e) => entityLabel(e.entity_type) },
    { key: 'record', header: t('audit.record'), cell: (e) => (e.entity_id ? recordName(e.entity_type, e.entity_id) : '') },
    { key: 'who', header: t('audit.who'), cell: (e) => whoText(e) },
    {
      key: 'history',
      header: t('audit.recordHistory'),
      cell: (e) =>
        e.entity_id ? (
          <Button
            variant="link"
            size="sm"
            aria-label={`${t('audit.history')}: ${entityLabel(e.entity_type)} ${recordName(e.entity_type, e.entity_id)}`}
            onClick={() => setOpened({ type: e.entity_type, id: e.entity_id! })}
          >
            {t('audit.history')}
          </Button>
        ) : null,
    },
  ];
  const change = (f: () => void) => {
    f();
    setPage(0);
  };
  return (
    <section className="card settings-card" data-testid="audit-trail">
      <h2>{t('audit.title')}</h2>
      <p className="muted small">
        {t('audit.actorCaveat')} {t('audit.timesUtc')}
      </p>
      {stats.data ? (
        <div className="insight-grid">
          <div>
            <div className="insight-label">{t('audit.totalEntries')}</div>
            <div className="insight-value">{stats.data.total_entries}</div>
          </div>
          <div>
            <div className="insight-label">{t('audit.todayEntries')}</div>
            <div className="insight-value">{stats.data.today_entries}</div>
          </div>
          <div>
            <div className="insight-label">{t('audit.topActions')}</div>
            <div className="small">{stats.data.actions_breakdown.slice(0, 3).map((a) => `${auditActionLabel(t, a.action)} (${a.count})`).join(', ')}</div>
          </div>
          <div>
            <div className="insight-label">{t('audit.topEntities')}</div>
            <div className="small">{stats.data.entity_breakdown.slice(0, 3).map((a) => `${entityLabel(a.entity)} (${a.count})`).join(', ')}</div>
          </div>
        </div>
      ) : stats.error ? (
        <p className="muted">{t('audit.summaryUnavailable')}</p>
      ) : null}
      <div className="row-between audit-filters">
        <Field label={t('audit.entityType')}>
          {(c) => (
            <select {...c} value={entityType} onChange={(e) => change(() => setEntityType(e.target.value))}>
              <option value="">—</option>
              {ENTITY_TYPES.map(([singular]) => (
                <option key={singular} value={singular}>
                  {entityLabel(singular)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t('audit.changesFrom')}>{(c) => <DateInput {...c} value={from} max={to || undefined} onChange={(v) => change(() => setFrom(v))} />}</Field>
        <Field label={t('audit.changesUntil')}>{(c) => <DateInput {...c} value={to} min={from || undefined} onChange={(v) => change(() => setTo(v))} />}</Field>
      </div>
      {logs.error ? <LoadFailedBanner message={logs.error} onRetry={logs.reload} /> : null}
      {rows.length === 0 && logs.settled && !logs.error ? (
        <p className="muted">{t('audit.empty')}</p>
      ) : (
        <DataTable label={t('audit.title')} columns={columns} rows={rows} rowKey={(e) => e.id} busy={logs.loading} />
      )}
      <div className="row-between">
        <Button variant="secondary" size="sm" disabled={page === 0} onClick={() => setPage((p) => p - 1)}>
          {t('common.previous')}
        </Button>
        <span className="muted small">{fill(t('audit.pageN'), { n: page + 1 })}</span>
        <Button variant="secondary" size="sm" disabled={!more} onClick={() => setPage((p) => p + 1)}>
          {t('common.next')}
        </Button>
      </div>
      {opened ? (
        <RecordHistory
          entityType={opened.type}
          entityId={opened.id}
          title={fill(t('audit.historyForRecord'), { name: `${lowerFirst(entityLabel(opened.type))} ${recordName(opened.type, opened.id)}` })}
          who={whoText}
          onClose={() => setOpened(null)}
        />
      ) : null}
    </section>
  );
}

/** One record's changes, newest first, read when the dialog opens. */
function RecordHistory(props: { entityType: string; entityId: string; title: string; who: (e: AuditLogEntry) => string; onClose: () => void }) {
  const { t, language } = useLanguage();
  const { entityType, entityId } = props;
  const history = usePageData(() => getAuditLogsByEntity(entityType, entityId), `${entityType}|${entityId}`);
  const rows = history.data ?? [];
  const columns: Column<AuditLogEntry>[] = [
    { key: 'when', header: t('audit.when'), cell: (e) => formatDateTime(e.created_at, language, { utc: true }) },
    { key: 'action', header: t('audit.action'), cell: (e) => auditActionLabel(t, e.action) },
    { key: 'who', header: t('audit.who'), cell: props.who },
  ];
  return (
    <Dialog title={props.title} size="wide" onClose={props.onClose} actions={<Button onClick={props.onClose}>{t('common.close')}</Button>}>
      <div data-testid="record-history">
        {history.error ? (
          <LoadFailedBanner message={`${t('audit.historyFailed')}: ${history.error}`} onRetry={history.reload} />
        ) : !history.settled ? (
          <p className="muted">{t('common.loading')}</p>
        ) : rows.length === 0 ? (
          <p className="muted">{t('audit.historyEmpty')}</p>
        ) : (
          <>
            <p className="muted small">{fill(t(rows.length === 1 ? 'audit.historyCountOne' : 'audit.historyCount'), { count: rows.length })}</p>
            <DataTable label={props.title} columns={columns} rows={rows} rowKey={(e) => e.id} busy={history.loading} />
          </>
        )}
      </div>
    </Dialog>
  );
}
