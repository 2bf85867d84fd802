// What the growth, progress and trends pages share: the patient picker (following the address's
// "patient"), and the chosen patient's notes, an answer for an earlier patient dropped.
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { patientNotes, type ClinicalRecord } from '../../api/records';
import { allPatients } from '../../api/patients';
import type { Patient } from '../../shell/generated/commands';
import { useLanguage } from '../../i18n/LanguageProvider';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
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

export function ChooseHint() {
  const { t } = useLanguage();
  return <p className="muted chart-hint">{t('clinical.selectPatientHint')}</p>;
}
