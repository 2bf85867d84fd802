import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { deleteNote, listNotes, visitHistory } from '../../api/records';
import { appointmentStatusLabel, appointmentTypeLabel } from '../../lib/labels';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, pluralText } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { EmptyState } from '../../shared/EmptyState';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { PatientSelect, displayName } from '../../shared/PatientSelect';
import { Pager } from '../../shared/pagination';
import { SearchInput } from '../../shared/SearchInput';
import { measurementDate } from '../../shared/TrendChart';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { findPatients, patientsById } from '../../api/patients';
import type { Patient } from '../../shell/generated/commands';
import { NoteEditor, type EditorTarget } from './NoteEditor';
import { searchEntries, visitEntries, type VisitEntry } from './visits';
import './records.css';
import { errorMessage as message } from '../../shared/errorMessage';

export const VISITS_PER_PAGE = 25;
const NOTE_TYPES: ReadonlySet<string> = new Set(['record', 'records']);
const VISIT_TYPES: ReadonlySet<string> = new Set(['appointment', 'appointments', 'record', 'records']);
const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);
const NO_PATIENTS: readonly Patient[] = [];

export function RecordsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const { specialties } = useSpecialty();
  const [params, setParams] = useSearchParams();
  const patientId = params.get('patient') ?? '';
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorTarget | null>(null);

  const history = usePageData(() => listNotes(patientId || null), patientId, { entities: NOTE_TYPES });
  // The visits themselves, so a visit with no note yet is on the timeline too; a member who may not
  // see the schedule gets the notes alone.
  const visits = usePageData(() => visitHistory(patientId || null).catch(() => []), `visits|${patientId}`, { entities: VISIT_TYPES });
  // Only the patients the history names (and the one chosen) are read, never the whole register.
  const patientIds = useMemo(
    () => [...new Set([...(history.data?.records ?? []).map((r) => r.patient_id), ...(visits.data ?? []).map((v) => v.patient_id), ...(patientId ? [patientId] : [])])].sort(),
    [history.data, visits.data, patientId],
  );
  const patients = usePageData(
    () => patientsById(patientIds).catch(() => new Map<string, Patient>()),
    patientIds.join('\n'),
    { entities: PATIENT_TYPES },
  );
  const names = useMemo(() => new Map([...(patients.data?.values() ?? [])].map((p) => [p.id, displayName(p)])), [patients.data]);
  const nameOf = (id: string) => names.get(id) ?? t('records.unknownPatient');
  const entries = useMemo(() => visitEntries(history.data?.records ?? [], visits.data ?? []), [history.data, visits.data]);
  const found = useMemo(() => searchEntries(entries, search, nameOf), [entries, search, names]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => setPage(0), [found.length, search, patientId]);
  const pageCount = Math.ceil(found.length / VISITS_PER_PAGE);
  const shown = found.slice(page * VISITS_PER_PAGE, (page + 1) * VISITS_PER_PAGE);
  const noteCount = found.reduce((n, e) => n + e.notes.length, 0);
  const specialty = specialties[0] ?? 'general';
  const canCreate = hasPermission('records:create');
  const unknownPatient = patientId !== '' && patients.settled && !patients.loading && !names.has(patientId);

  const choosePatient = (id: string) => {
    const next = new URLSearchParams(params);
    if (id) next.set('patient', id);
    else next.delete('patient');
    setParams(next, { replace: true });
  };

  const removeNote = (entry: VisitEntry, id: string, title: string) =>
    confirm({
      title: t('records.deleteNoteTitle'),
      message: t('records.deleteNoteConfirm'),
      objectName: title,
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        try {
          await deleteNote(id);
          toast.success(t('records.noteDeleted'), title);
          history.reload();
        } catch (e) {
          toast.error(t('common.error'), message(e));
        }
        void entry;
      },
    });

  const newNoteFor = (pid: string, appointmentId: string | null) =>
    setEditor({ patientId: pid, patientName: nameOf(pid), appointmentId, noteId: null });

  return (
    <div className="page records-page">
      <header className="page-header">
        <div>
          <h1>{t('records.title')}</h1>
          <p className="muted">{t('records.subtitle')}</p>
        </div>
        {canCreate && patientId && !unknownPatient ? (
          <Button variant="primary" onClick={() => newNoteFor(patientId, null)}>
            {t('records.addNote')}
          </Button>
        ) : null}
      </header>

      <div className="records-filters">
        <PatientSelect<Patient>
          patients={NO_PATIENTS}
          search={findPatients}
          selected={patients.data?.get(patientId) ?? null}
          value={patientId}
          onChange={choosePatient}
          label={t('records.filterPatient')}
          emptyOptionLabel={t('records.allPatients')}
        />
        <SearchInput value={search} onChange={setSearch} placeholder={t('records.searchHistory')} label={t('records.searchHistory')} />
      </div>
      {unknownPatient ? <p role="status" className="notice">{t('records.unknownPatientFilter')}</p> : null}
      {history.error ? <LoadFailedBanner message={t('records.historyLoadFailed')} onRetry={history.reload} /> : null}

      {history.loading && !history.data ? (
        <LoadingView text={t('records.loading')} />
      ) : (
        <>
          <p className="records-totals">
            {fill(t('records.totalsLine'), { visits: pluralText(t, 'records.visitCount', found.length), notes: pluralText(t, 'records.chipNotes', noteCount) })}
          </p>
          {found.length === 0 && !history.error ? (
            <EmptyState
              icon="calendar"
              title={search ? t('records.emptyFiltered') : t('records.empty')}
              description={patientId ? t('records.noRecordsDesc') : t('records.noRecordsDescAll')}
              {...(canCreate && patientId && !unknownPatient ? { action: { label: t('records.addNote'), onClick: () => newNoteFor(patientId, null) } } : {})}
            />
          ) : (
            <ol className="visit-list">
              {shown.map((entry) => {
                const open = expanded === entry.key;
                return (
                  <li key={entry.key} className="card visit-card">
                    <button type="button" className="visit-summary" aria-expanded={open} onClick={() => setExpanded(open ? null : entry.key)}>
                      <span className="visit-patient">{nameOf(entry.patientId)}</span>
                      <span className="visit-date">{measurementDate(entry.date, language)}</span>
                      {entry.type ? <span className="visit-type">{appointmentTypeLabel(t, entry.type)}</span> : null}
                      {entry.status ? <span className={`badge status-${entry.status}`}>{appointmentStatusLabel(t, entry.status)}</span> : null}
                      {entry.notes.length > 0 ? (
                        <span className="chip">{pluralText(t, 'records.chipNotes', entry.notes.length)}</span>
                      ) : (
                        <span className="muted">{t(entry.status === 'scheduled' || entry.status === 'confirmed' ? 'records.upcomingNothingRecorded' : 'records.nothingRecorded')}</span>
                      )}
                      <span className="visit-titles">{entry.notes.map((n) => n.title).join(' · ')}</span>
                    </button>
                    {open ? (
                      <div className="visit-detail">
                        <h2 className="visit-section-title">{t('records.notesSection')}</h2>
                        <ul className="note-list">
                          {entry.notes.map((n) => (
                            <li key={n.id} className="note">
                              <div className="note-head">
                                <span className={`badge record-type record-type-${n.record_type}`}>{t(`records.${n.record_type}`, n.record_type)}</span>
                                <strong className="note-title">{n.title}</strong>
                                {hasPermission('records:edit') ? (
                                  <Button size="sm" onClick={() => setEditor({ patientId: n.patient_id, patientName: nameOf(n.patient_id), appointmentId: n.appointment_id ?? null, noteId: n.id })}>
                                    {t('common.edit')}
                                  </Button>
                                ) : null}
                                {hasPermission('records:delete') ? (
                                  <Button size="sm" variant="destructive" onClick={() => removeNote(entry, n.id, n.title)}>
                                    {t('common.delete')}
                                  </Button>
                                ) : null}
                              </div>
                              <p className="note-content">{n.content}</p>
                            </li>
                          ))}
                        </ul>
                        {canCreate ? (
                          <Button size="sm" onClick={() => newNoteFor(entry.patientId, entry.appointmentId)}>
                            {t('records.addNote')}
                          </Button>
                        ) : null}
                      </div>
                    ) : null}
                  </li>
                );
              })}
            </ol>
          )}
          <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('records.pagination')} />
        </>
      )}

      {editor ? (
        <NoteEditor
          target={editor}
          specialty={specialty}
          onClose={() => setEditor(null)}
          onSaved={() => {
            setEditor(null);
            history.reload();
          }}
        />
      ) : null}
    </div>
  );
}

export default RecordsPage;
