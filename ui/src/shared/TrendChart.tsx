import type { ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import type { Language } from '../i18n/catalogue';
import { formatDate, parseDateOrDateTime } from '../lib/dates';
import { CHART, chartPositions, type SeriesPoint } from '../lib/trend';

/** A measurement's date in the interface language, as every list writes dates. */
export function measurementDate(text: string, language: Language): string {
  const d = parseDateOrDateTime(text);
  return Number.isNaN(d.getTime()) ? text : formatDate(d, language);
}

function withUnit(value: number, unit: string): string {
  return unit ? `${value} ${unit}` : String(value);
}

export interface TrendChartProps {
  title: string;
  unit?: string;
  points: readonly SeriesPoint[];
  formatDate?: (text: string) => string;
  /** Shown above the chart (a percentile or severity badge). */
  badge?: ReactNode;
}

/** A small line chart of one measurement over time, with the values listed newest first beneath. */
export function TrendChart({ title, unit = '', points, formatDate, badge }: TrendChartProps) {
  const { t, language } = useLanguage();
  const shownDate = formatDate ?? ((text: string) => measurementDate(text, language));
  if (points.length === 0) {
    return (
      <div className="card trend-card">
        <h2 className="trend-title">{title}</h2>
        <p className="muted">{t('trend.noData')}</p>
      </div>
    );
  }
  const at = chartPositions(points);
  const latest = points[points.length - 1]!;
  return (
    <div className="card trend-card">
      <header className="trend-header">
        <h2 className="trend-title">{title}</h2>
        <span className="trend-latest">{withUnit(latest.value, unit)}</span>
      </header>
      {badge}
      <svg
        className="trend-svg"
        viewBox={`0 0 ${CHART.width} ${CHART.height}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={`${title} ${t('trend.overTime')}`}
      >
        {at.length > 1 ? <polyline className="trend-line" fill="none" points={at.map((p) => `${p.x},${p.y}`).join(' ')} /> : null}
        {at.map((p, i) => (
          <circle key={i} className="trend-dot" cx={p.x} cy={p.y} r={2.5} />
        ))}
      </svg>
      <div className="table-scroll" role="region" aria-label={title} tabIndex={0}>
        <table className="trend-table">
          <thead>
            <tr>
              <th scope="col">{t('trend.date')}</th>
              <th scope="col">{t('trend.value')}</th>
            </tr>
          </thead>
          <tbody>
            {[...points].reverse().map((p, i) => (
              <tr key={i}>
                <td>{shownDate(p.date)}</td>
                <td>{withUnit(p.value, unit)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
