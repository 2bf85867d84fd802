// A small bar chart drawn as SVG: one group of bars per category (a month), one bar per series,
// each scaled to the largest value shown. The numbers stay readable in the table the page puts
// beside it; the chart itself is labelled for assistive technology.

export interface BarSeries {
  label: string;
  /** A CSS colour. */
  colour: string;
  values: readonly number[];
}

export interface BarChartProps {
  label: string;
  categories: readonly string[];
  series: readonly BarSeries[];
  /** Tooltip text of one bar. */
  describe?: (category: number, series: number) => string;
  height?: number;
}

const WIDTH = 320;

export function BarChart({ label, categories, series, describe, height = 140 }: BarChartProps) {
  const max = Math.max(1, ...series.flatMap((s) => s.values.map((v) => (Number.isFinite(v) ? v : 0))));
  const plot = height - 22;
  const group = WIDTH / Math.max(1, categories.length);
  const bar = Math.max(2, (group - 8) / Math.max(1, series.length));
  return (
    <figure className="bar-chart">
      <svg viewBox={`0 0 ${WIDTH} ${height}`} role="img" aria-label={label} width="100%" height={height}>
        <line x1={0} y1={plot} x2={WIDTH} y2={plot} stroke="currentColor" strokeOpacity={0.25} />
        {categories.map((c, ci) => (
          <g key={c}>
            {series.map((s, si) => {
              const v = s.values[ci] ?? 0;
              const h = Number.isFinite(v) && v > 0 ? Math.max(2, (v / max) * (plot - 4)) : 0;
              return (
                <rect key={s.label} data-testid="bar" x={ci * group + 4 + si * bar} y={plot - h} width={bar - 1} height={h} fill={s.colour} rx={1}>
                  <title>{describe ? describe(ci, si) : `${c} ${s.label}: ${v}`}</title>
                </rect>
              );
            })}
            <text x={ci * group + group / 2} y={height - 6} textAnchor="middle" fontSize={10} fill="currentColor">
              {c}
            </text>
          </g>
        ))}
      </svg>
      {series.length > 1 ? (
        <figcaption className="bar-chart-legend">
          {series.map((s) => (
            <span key={s.label}>
              <span className="bar-chart-swatch" style={{ background: s.colour }} aria-hidden="true" /> {s.label}
            </span>
          ))}
        </figcaption>
      ) : null}
    </figure>
  );
}
