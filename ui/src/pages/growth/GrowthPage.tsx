import { useMemo } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { measurementSeries } from '../../lib/trend';
import { TrendChart } from '../../shared/TrendChart';
import { ChartPage, useChartPatients, usePatientNotes } from '../trends/chartPatient';
import { GROWTH_FIELD_KEYS, GROWTH_UNITS, WHO_TABLES, ageInDays, growthPercentile, growthSex, percentileText } from './growth';
import '../trends/trends.css';

export function GrowthPage() {
  const { t } = useLanguage();
  const picker = useChartPatients();
  const { patientId } = picker;
  const notes = usePatientNotes(patientId);
  const patient = picker.patient.data?.id === patientId ? picker.patient.data : null;
  const records = useMemo(() => (patientId ? (notes.data ?? []) : []), [patientId, notes.data]);
  const series = useMemo(() => GROWTH_FIELD_KEYS.map((key) => ({ key, points: measurementSeries(records, key) })), [records]);
  const sex = growthSex(patient?.gender);

  const badge = (key: (typeof GROWTH_FIELD_KEYS)[number], points: { date: string; value: number }[]) => {
    const latest = points[points.length - 1];
    if (!latest || !sex) return null;
    const age = ageInDays(patient?.date_of_birth, latest.date);
    if (age === null) return null;
    const p = growthPercentile(WHO_TABLES, key, sex, age, latest.value);
    if (p === null) return null;
    return <p className="badge badge-info trend-badge">{`${t('growth.percentile')}: ${percentileText(p)}`}</p>;
  };

  return (
    <ChartPage
      titleKey="nav.growth"
      subtitleKey="pediatrics.growthSubtitle"
      picker={picker}
      notes={notes}
      patientId={patientId}
      noneKey="pediatrics.noGrowthMeasurements"
      nothingToDraw={records.length > 0 && series.every((s) => s.points.length === 0)}
    >
      <div className="trend-grid">
        {series.map((s) => (
          <TrendChart key={s.key} title={t(`recordField.${s.key}`, s.key)} unit={GROWTH_UNITS[s.key]} points={s.points} badge={badge(s.key, s.points)} />
        ))}
      </div>
    </ChartPage>
  );
}

export default GrowthPage;
