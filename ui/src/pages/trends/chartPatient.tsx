// What the growth, progress and trends pages share: the patient picker (following the address's
// "patient", searching the register page by page on the system's side), the chosen patient, and
// that patient's notes, an answer for an earlier patient dropped.
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { patientNotes, type ClinicalRecord } from '../../api/records';
import { findPatients, getPatient, patientsById } from '../../api/patients';
import type { Patient } from '../../shell/generated/commands';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { ReactNode } from 'react';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { PatientSelect } from '../../shared/PatientSelect';
import { usePageData } from '../../shared/usePageData';

const NOTE_TYPES: ReadonlySet<string> = new Set(['record', 'records']);
const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);
const NO_PATIENTS: readonly Patient[] = [];
/** Up to this many offered patients are read by id and matched here; more are searched page by page. */
export const FEW_PICKABLE = 200;

export function useChartPatients() {
  const [params, setParams] = useSearchParams();
  const fromAddress = params.get('patient') ?? '';
  const [patientId, setPatientId] = useState(fromAddress);
  useEffect(() => setPatientId(fromAddress), [fromAddress]);
  const patient = usePageData<Patient | null>(() => (patientId ? getPatient(patientId) : Promise.resolve(null)), patientId, {
    entities: PATIENT_TYPES,
  });
  const choose = (id: string) => {
    setPatientId(id);
    const next = new URLSearchParams(params);
    if (id) next.set('patient', id);
    else next.delete('patient');
    setParams(next, { replace: true });
  };
  return { patient, patientId, choose };
}

export function usePatientNotes(patientId: string) {
  return usePageData<ClinicalRecord[]>(() => (patientId ? patientNotes(patientId) : Promise.resolve([])), patientId, {
    entities: NOTE_TYPES,
  });
}

export function ChartPatientPicker({
  selected,
  only,
  value,
  onChange,
  onRetry,
  failed,
}: {
  selected: Patient | null;
  /** Only these patients are offered; all when null. */
  only?: ReadonlySet<string> | null;
  value: string;
  onChange: (id: string) => void;
  onRetry: () => void;
  failed: boolean;
}) {
  const { t } = useLanguage();
  const few = only && only.size <= FEW_PICKABLE ? [...only].sort() : null;
  const fewKey = few ? few.join('\n') : '';
  const offered = usePageData<Patient[]>(
    () => (few ? patientsById(few).then((found) => [...found.values()]) : Promise.resolve([])),
    fewKey,
    { entities: PATIENT_TYPES },
  );
  return (
    <>
      {failed || (few && offered.error) ? <LoadFailedBanner onRetry={few && offered.error ? offered.reload : onRetry} /> : null}
      <div className="chart-patient">
        <PatientSelect<Patient>
          patients={few ? (offered.data ?? NO_PATIENTS) : NO_PATIENTS}
          search={few ? undefined : findPatients}
          selected={selected}
          only={few ? null : only}
          value={value}
          onChange={onChange}
          label={t('clinical.selectPatient')}
          emptyOptionLabel={t('clinical.selectPatient')}
        />
      </div>
    </>
  );
}

/**
 * A chart page: its header, the patient picker, and below either the hint to choose a patient, the
 * notes' load failure, a placeholder while they load, the notice when none of them holds what the
 * page draws, or the page's charts.
 */
export function ChartPage({
  titleKey,
  subtitleKey,
  picker,
  notes,
  patientId,
  noneKey,
  nothingToDraw,
  banners,
  loading,
  children,
}: {
  titleKey: string;
  subtitleKey: string;
  picker: ReturnType<typeof useChartPatients> & { only?: ReadonlySet<string> | null };
  notes: ReturnType<typeof usePatientNotes>;
  patientId: string;
  noneKey: string;
  nothingToDraw: boolean;
  banners?: ReactNode;
  loading?: boolean;
  children: ReactNode;
}) {
  const { t } = useLanguage();
  const { patient, choose } = picker;
  let body: ReactNode = children;
  if (!patientId) body = <p className="muted chart-hint">{t('clinical.selectPatientHint')}</p>;
  else if (notes.error) body = <LoadFailedBanner onRetry={notes.reload} />;
  else if ((notes.loading && !notes.data) || loading) body = <LoadingView />;
  else if (nothingToDraw) body = <p role="status" className="notice">{t(noneKey)}</p>;
  return (
    <div className="page trends-page">
      <header className="page-header">
        <div>
          <h1>{t(titleKey)}</h1>
          <p className="muted">{t(subtitleKey)}</p>
        </div>
      </header>
      {banners}
      <ChartPatientPicker
        selected={patient.data ?? null}
        only={picker.only}
        value={patientId}
        onChange={choose}
        onRetry={patient.reload}
        failed={patient.error !== null}
      />
      {body}
    </div>
  );
}
