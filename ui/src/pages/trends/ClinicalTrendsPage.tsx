import { useMemo } from 'react';
import { listTemplates, patientsWithTrendableValues } from '../../api/records';
import { useLanguage } from '../../i18n/LanguageProvider';
import { primarySpecialty } from '../../lib/specialties';
import { parseFields, trendableFields } from '../../lib/recordTemplates';
import { measurementSeries } from '../../lib/trend';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { TrendChart } from '../../shared/TrendChart';
import { usePageData } from '../../shared/usePageData';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { ChartPage, useChartPatients, usePatientNotes } from './chartPatient';
import { SEVERITY_TONE, scoreSeverity } from './scores';
import './trends.css';

const TEMPLATE_TYPES: ReadonlySet<string> = new Set(['record_template', 'record_templates']);

export function ClinicalTrendsPage() {
  const { t } = useLanguage();
  const { specialties } = useSpecialty();
  const main = primarySpecialty(specialties);
  const templates = usePageData(() => listTemplates(main === 'general' ? null : main), main, { entities: TEMPLATE_TYPES });
  const fields = useMemo(() => trendableFields((templates.data ?? []).flatMap((tpl) => parseFields(tpl.fields))), [templates.data]);
  const keys = fields.map((f) => f.key);
  const filter = usePageData(() => patientsWithTrendableValues(keys), keys.join('\n'));
  const picker = useChartPatients();
  const { patientId } = picker;
  const notes = usePatientNotes(patientId);

  // The picker offers the patients with a value to draw (and the one chosen), or everyone when that
  // list could not be read.
  const only = useMemo(
    () => (!filter.data || filter.error ? null : new Set([...filter.data, ...(patientId ? [patientId] : [])])),
    [filter.data, filter.error, patientId],
  );

  const records = useMemo(() => (patientId ? (notes.data ?? []) : []), [patientId, notes.data]);
  const charts = useMemo(
    () => fields.map((f) => ({ ...f, points: measurementSeries(records, f.key) })).filter((c) => c.points.length > 0),
    [fields, records],
  );

  return (
    <ChartPage
      titleKey="nav.clinicalTrends"
      subtitleKey="trends.subtitle"
      picker={{ ...picker, only }}
      notes={notes}
      patientId={patientId}
      noneKey="trends.noMeasurements"
      nothingToDraw={charts.length === 0}
      loading={templates.loading && !templates.data}
      banners={
        <>
          {templates.error ? <LoadFailedBanner onRetry={templates.reload} /> : null}
          {filter.error ? <LoadFailedBanner onRetry={filter.reload} /> : null}
        </>
      }
    >
      <div className="trend-grid">
        {charts.map((c) => {
          const latest = c.points[c.points.length - 1]!;
          const band = scoreSeverity(c.key, latest.value);
          const badge = band ? (
            <p className={`trend-badge severity severity-${SEVERITY_TONE[band.severity]}`}>
              {t(band.labelKey)}
              {band.caveatKey ? <span className="muted"> {t(band.caveatKey)}</span> : null}
            </p>
          ) : null;
          return <TrendChart key={c.key} title={t(`recordField.${c.key}`, c.key)} unit={c.unit} points={c.points} badge={badge} />;
        })}
      </div>
    </ChartPage>
  );
}

export default ClinicalTrendsPage;
