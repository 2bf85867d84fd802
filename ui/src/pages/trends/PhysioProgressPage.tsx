import { useEffect, useMemo, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { parseFieldValues } from '../../lib/recordTemplates';
import { measurementSeries } from '../../lib/trend';
import { Pager } from '../../shared/pagination';
import { TrendChart, measurementDate } from '../../shared/TrendChart';
import { ChartPage, useChartPatients, usePatientNotes } from './chartPatient';
import './trends.css';

export const PHYSIO_FIELD_KEYS = ['pain', 'rom', 'region'] as const;
export const SESSIONS_PER_PAGE = 20;

/** A session is a note whose values hold one of the physiotherapy keys, whatever its value. */
export function isSession(fieldValues: string | null | undefined): boolean {
  const values = parseFieldValues(fieldValues);
  return PHYSIO_FIELD_KEYS.some((k) => Object.prototype.hasOwnProperty.call(values, k));
}

export function PhysioProgressPage() {
  const { t, language } = useLanguage();
  const picker = useChartPatients();
  const { patientId } = picker;
  const notes = usePatientNotes(patientId);
  const [page, setPage] = useState(0);
  useEffect(() => setPage(0), [patientId]);
  const records = useMemo(() => (patientId ? (notes.data ?? []) : []), [patientId, notes.data]);
  const sessions = useMemo(() => records.filter((r) => isSession(r.field_values)), [records]);
  const pain = useMemo(() => measurementSeries(records, 'pain'), [records]);
  const pageCount = Math.ceil(sessions.length / SESSIONS_PER_PAGE);
  const shown = sessions.slice(page * SESSIONS_PER_PAGE, (page + 1) * SESSIONS_PER_PAGE);

  return (
    <ChartPage
      titleKey="nav.physioProgress"
      subtitleKey="physiotherapy.progressSubtitle"
      picker={picker}
      notes={notes}
      patientId={patientId}
      noneKey="physiotherapy.noPhysioMeasurements"
      nothingToDraw={records.length > 0 && sessions.length === 0}
    >
      <div className="trend-grid trend-grid-two">
        <TrendChart title={t('recordField.pain')} points={pain} />
        <div className="card trend-card">
          <h2 className="trend-title">{t('physiotherapy.sessionLog')}</h2>
          {sessions.length === 0 ? (
            <p className="muted">{t('physiotherapy.noSessions')}</p>
          ) : (
            <ul className="session-log">
              {shown.map((s) => (
                <li key={s.id}>
                  <span className="session-date">{measurementDate(s.created_at, language)}</span>
                  <p className="note-content">{s.content}</p>
                </li>
              ))}
            </ul>
          )}
          <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('physiotherapy.sessionsPagination')} />
        </div>
      </div>
    </ChartPage>
  );
}

export default PhysioProgressPage;
