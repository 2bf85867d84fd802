// What the growth, progress and trends pages share: the patient picker (following the address's
// "patient"), and the chosen patient's notes, an answer for an earlier patient dropped.
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { patientNotes, type ClinicalRecord } from '../../api/records';
import { allPatients } from '../../api/patients';
import type { Patient } from '../../shell/generated/commands';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { ReactNode } from 'react';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { PatientSelect } from '../../shared/PatientSelect';
import { usePageData } from '../../shared/usePageData';

const NOTE_TYPES: ReadonlySet<string> = new Set(['record', 'records']);
const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);

export function useChartPatients() {
  const patients = usePageData(allPatients, 'patients', { entities: PATIENT_TYPES });
  const [params, setParams] = useSearchParams();
  const fromAddress = params.get('patient') ?? '';
  const [patientId, setPatientId] = useState(fromAddress);
  useEffect(() => setPatientId(fromAddress), [fromAddress]);
  const choose = (id: string) => {
    setPatientId(id);
    const next = new URLSearchParams(params);
    if (id) next.set('patient', id);
    else next.delete('patient');
    setParams(next, { replace: true });
  };
  return { patients, patientId, choose };
}

export function usePatientNotes(patientId: string) {
  return usePageData<ClinicalRecord[]>(() => (patientId ? patientNotes(patientId) : Promise.resolve([])), patientId, {
    entities: NOTE_TYPES,
  });
}

export function ChartPatientPicker({
  patients,
  value,
  onChange,
  onRetry,
  failed,
}: {
  patients: readonly Patient[];
  value: string;
  onChange: (id: string) => void;
  onRetry: () => void;
  failed: boolean;
}) {
  const { t } = useLanguage();
  return (
    <>
      {failed ? <LoadFailedBanner onRetry={onRetry} /> : null}
      <div className="chart-patient">
        <PatientSelect
          patients={patients}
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
  picker: ReturnType<typeof useChartPatients> & { shown?: readonly Patient[] };
  notes: ReturnType<typeof usePatientNotes>;
  patientId: string;
  noneKey: string;
  nothingToDraw: boolean;
  banners?: ReactNode;
  loading?: boolean;
  children: ReactNode;
}) {
  const { t } = useLanguage();
  const { patients, choose } = picker;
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
      <ChartPatientPicker patients={picker.shown ?? patients.data ?? []} value={patientId} onChange={choose} onRetry={patients.reload} failed={patients.error !== null} />
      {body}
    </div>
  );
}
