import { useState } from 'react';
import { getDentalConditions } from '../../api/dental';
import { findPatients, getPatient } from '../../api/patients';
import type { Patient } from '../../shell/generated/commands';
import { useLanguage } from '../../i18n/LanguageProvider';
import { dmftOf } from '../../lib/dmft';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { PatientSelect } from '../../shared/PatientSelect';
import { usePageData } from '../../shared/usePageData';

const NO_PATIENTS: readonly Patient[] = [];

/**
 * One patient's DMFT index, read from the patient's chart when a patient is chosen. The picker
 * searches the register page by page; only the chosen patient's findings are read.
 */
export function DmftSection() {
  const { t } = useLanguage();
  const [patientId, setPatientId] = useState('');
  const chart = usePageData(
    async () => {
      if (!patientId) return null;
      const [findings, patient] = await Promise.all([getDentalConditions(patientId), getPatient(patientId).catch(() => null)]);
      return { patientId, patient, dmft: dmftOf(findings) };
    },
    `dmft:${patientId}`,
    { entities: new Set(['dental_condition', 'dental_conditions', 'patient']) },
  );
  // An answer for an earlier choice is never shown as this patient's.
  const shown = chart.data && chart.data.patientId === patientId ? chart.data : null;

  const card = (label: string, value: number, testId: string) => (
    <div className="card report-card">
      <div className="insight-label">{label}</div>
      <div className="insight-value" data-testid={testId}>
        {value}
      </div>
    </div>
  );

  return (
    <section className="card dmft-section" aria-label={t('reports.dmft')} data-testid="dmft">
      <h2>{t('reports.dmft')}</h2>
      <PatientSelect<Patient>
        patients={NO_PATIENTS}
        search={findPatients}
        selected={shown?.patient ?? null}
        value={patientId}
        onChange={setPatientId}
        label={t('reports.dmftPatient')}
        emptyOptionLabel={t('reports.dmftSelectPatient')}
      />
      {!patientId ? (
        <p className="muted">{t('reports.dmftChoose')}</p>
      ) : chart.error ? (
        <LoadFailedBanner message={`${t('reports.loadFailed')}: ${chart.error}`} onRetry={chart.reload} />
      ) : !shown ? (
        <p className="muted">{t('common.loading')}</p>
      ) : (
        <>
          <div className="insight-grid">
            {card(t('reports.dmftTotal'), shown.dmft.total, 'dmft-total')}
            {card(t('reports.dmftDecayed'), shown.dmft.decayed, 'dmft-decayed')}
            {card(t('reports.dmftMissing'), shown.dmft.missing, 'dmft-missing')}
            {card(t('reports.dmftFilled'), shown.dmft.filled, 'dmft-filled')}
          </div>
          <p className="muted small">{t('reports.dmftPermanentOnly')}</p>
          <p className="muted small">{t('reports.dmftMissingNote')}</p>
        </>
      )}
    </section>
  );
}
