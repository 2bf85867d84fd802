// The dental chart of one patient: the patient picker (charted patients first), the dentition
// switch, the tooth chart and the periodontal exams.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { getPatientsWithOdontograms } from '../../api/dental';
import { findPatients, getPatient, patientsById } from '../../api/patients';
import { useLanguage } from '../../i18n/LanguageProvider';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { PatientSelect, displayName } from '../../shared/PatientSelect';
import { usePageData } from '../../shared/usePageData';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import type { DentalCondition, Patient } from '../../shell/generated/commands';
import { DENTITIONS, dentitionForAge, patientAge, type Dentition } from './helpers';
import { ImagingSection } from './ImagingSection';
import { LabRecallSection } from './LabRecallSection';
import { PerioSection } from './PerioSection';
import { ToothChart } from './ToothChart';
import { TreatmentSection, type TreatmentPrefill } from './TreatmentSection';
import { linkedTeeth } from './treatment';
import { numberingOf } from './toothNames';
import './odontogram.css';

const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);
const FINDING_TYPES: ReadonlySet<string> = new Set(['dental_condition', 'dental_conditions']);
const GROUP_ORDER = ['charted', 'uncharted'] as const;
const NO_PATIENTS: readonly Patient[] = [];
/** Up to this many charted patients are read by id and offered first; more are found by searching. */
export const FEW_CHARTED = 200;
const DENTITION_KEYS: Record<Dentition, string> = {
  permanent: 'dental.dentitionPermanent',
  mixed: 'dental.dentitionMixed',
  primary: 'dental.dentitionPrimary',
};

export function OdontogramPage() {
  const { t } = useLanguage();
  const { toothNumbering, refresh: refreshSpecialty } = useSpecialty();
  // The numbering may have been changed in the settings since the profile was read.
  useEffect(() => {
    void refreshSpecialty();
  }, [refreshSpecialty]);
  const numbering = numberingOf(toothNumbering);
  const [params, setParams] = useSearchParams();
  const fromAddress = params.get('patient') ?? '';
  const [patientId, setPatientId] = useState(fromAddress);
  useEffect(() => {
    if (fromAddress) setPatientId(fromAddress);
  }, [fromAddress]);

  const charted = usePageData(getPatientsWithOdontograms, 'charted', { entities: FINDING_TYPES });
  const chartedSet = useMemo(() => (charted.error ? null : new Set(charted.data ?? [])), [charted.data, charted.error]);
  // The charted patients head the list when they are few; the register itself is searched page by page.
  const chartedIds = useMemo(() => (chartedSet && chartedSet.size <= FEW_CHARTED ? [...chartedSet].sort() : []), [chartedSet]);
  const chartedPatients = usePageData(
    async () => [...(await patientsById(chartedIds)).values()].sort((a, b) => displayName(a).localeCompare(displayName(b))),
    chartedIds.join('\n'),
    { entities: PATIENT_TYPES },
  );
  const chosen = usePageData(async () => ({ id: patientId, patient: patientId ? await getPatient(patientId) : null }), patientId, { entities: PATIENT_TYPES });
  const groupOf = useCallback((p: Patient) => (chartedSet?.has(p.id) ? 'charted' : 'uncharted'), [chartedSet]);
  const groupLabel = useCallback((g: string) => t(g === 'charted' ? 'dental.groupCharted' : 'dental.groupUncharted'), [t]);

  const patient = chosen.data?.id === patientId ? chosen.data.patient : null;
  const birth = patient?.date_of_birth ?? null;
  const [mode, setMode] = useState<Dentition>('permanent');
  useEffect(() => setMode(dentitionForAge(patientAge(birth))), [patientId, birth]);

  const choose = (id: string) => {
    setPatientId(id);
    const next = new URLSearchParams(params);
    if (id) next.set('patient', id);
    else next.delete('patient');
    setParams(next, { replace: true });
  };

  // A first finding moves the patient into the charted group.
  const reloadCharted = charted.reload;
  const [findings, setFindings] = useState<DentalCondition[]>([]);
  const onFindings = useCallback(
    (list: DentalCondition[]) => {
      setFindings(list);
      reloadCharted();
    },
    [reloadCharted],
  );
  const linked = useMemo(() => linkedTeeth(findings), [findings]);
  // A finding handed from the chart to the plan, so that the next plan item is linked to it.
  const [prefill, setPrefill] = useState<TreatmentPrefill | null>(null);
  useEffect(() => {
    setPrefill(null);
    setFindings([]);
  }, [patientId]);
  const planFromFinding = useCallback((f: DentalCondition) => {
    setPrefill({ conditionId: f.id, toothFdi: f.tooth_fdi, surface: f.surface });
    document.getElementById('treatment-heading')?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }, []);
  // The finding is now linked: the chart reads it again to show the link.
  const [chartKey, setChartKey] = useState(0);
  const prefillUsed = useCallback(() => {
    setPrefill(null);
    setChartKey((k) => k + 1);
  }, []);

  return (
    <div className="page odontogram-page">
      <header className="page-header">
        <div>
          <h1>{t('nav.odontogram')}</h1>
          <p className="muted">{t('dental.odontogramSubtitle')}</p>
        </div>
      </header>
      {chosen.error || chartedPatients.error ? (
        <LoadFailedBanner
          onRetry={() => {
            chosen.reload();
            chartedPatients.reload();
          }}
        />
      ) : null}
      <div className="odontogram-bar">
        <PatientSelect
          patients={NO_PATIENTS}
          search={findPatients}
          first={chartedPatients.data ?? NO_PATIENTS}
          selected={patient}
          value={patientId}
          onChange={choose}
          label={t('dental.selectPatient')}
          emptyOptionLabel={t('dental.selectPatient')}
          groupOf={chartedSet ? groupOf : undefined}
          groupOrder={chartedSet ? GROUP_ORDER : undefined}
          groupLabel={chartedSet ? groupLabel : undefined}
        />
        {patientId ? (
          <div className="odontogram-dentition" role="group" aria-label={t('dental.dentitionModeLabel')}>
            <span className="field-label">{t('dental.dentitionModeLabel')}</span>
            {DENTITIONS.map((d) => (
              <button key={d} type="button" className={`odontogram-mode${mode === d ? ' is-on' : ''}`} aria-pressed={mode === d} onClick={() => setMode(d)}>
                {t(DENTITION_KEYS[d])}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      {patientId ? (
        <>
          <ToothChart
            patientId={patientId}
            mode={mode}
            onModeChange={setMode}
            numbering={numbering}
            onFindings={onFindings}
            onPlanTreatment={planFromFinding}
            reloadKey={chartKey}
          />
          <PerioSection patientId={patientId} numbering={numbering} />
          <TreatmentSection
            key={patientId}
            patientId={patientId}
            numbering={numbering}
            prefill={prefill}
            onPrefillUsed={prefillUsed}
            linkedTeeth={linked}
          />
          <LabRecallSection key={patientId} patientId={patientId} />
          <ImagingSection patientId={patientId} />
        </>
      ) : (
        <p className="muted chart-hint">{t('dental.selectPatientHint')}</p>
      )}
    </div>
  );
}

export default OdontogramPage;
