// The tooth chart: both arches drawn as teeth (roots and a five-surface crown), each tooth a
// keyboard-operable control; the panel of the selected tooth charts and clears findings.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { deleteDentalCondition, getDentalConditions, setDentalCondition, type DentalCondition, type SetDentalConditionInput } from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { contrastTextColor } from '../../lib/colours';
import { Button } from '../../shared/Button';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import {
  CONDITION_CODES,
  SURFACES,
  conditionColour,
  conflictingTeeth,
  dentitionRows,
  drawnTeeth,
  isChartTooth,
  openFindings,
  surfaceFindings,
  teethOutsideDentition,
  type ChartRow,
  type ConditionCode,
  type Dentition,
} from './helpers';
import { parseFdiTooth, toothLabel, toothName } from './toothNames';
import { errorMessage as message } from '../../shared/errorMessage';
import { useBusyAction } from '../../shared/useBusyAction';

const CELL_W = 46;
const CELL_H = 132;
const ROW_GAP = 10;
const MARGIN = 8;
const FINDING_TYPES: ReadonlySet<string> = new Set(['dental_condition', 'dental_conditions']);

export interface ToothChartProps {
  patientId: string;
  mode: Dentition;
  onModeChange: (mode: Dentition) => void;
  numbering: string;
  onFindings?: (findings: DentalCondition[]) => void;
  /** Hands an open finding to the treatment plan, which links its next item to it. */
  onPlanTreatment?: (finding: DentalCondition) => void;
  /** Changing it reads the findings again. */
  reloadKey?: number;
}

export function ToothChart({ patientId, mode, onModeChange, numbering, onFindings, onPlanTreatment, reloadKey = 0 }: ToothChartProps) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const canChart = hasPermission('records:create');
  const canClear = hasPermission('records:delete');

  const findings = usePageData(() => getDentalConditions(patientId), patientId, { entities: FINDING_TYPES });
  const list = useMemo(() => (findings.error ? [] : (findings.data ?? [])), [findings.data, findings.error]);
  useEffect(() => {
    if (findings.data) onFindings?.(findings.data);
  }, [findings.data, onFindings]);
  const reloadFindings = findings.reload;
  const seenKey = useRef(reloadKey);
  useEffect(() => {
    if (seenKey.current === reloadKey) return;
    seenKey.current = reloadKey;
    reloadFindings();
  }, [reloadKey, reloadFindings]);
  const canPlan = Boolean(onPlanTreatment) && hasPermission('records:create');

  const [selected, setSelected] = useState<number | null>(null);
  const [surfaces, setSurfaces] = useState<string[]>([]);
  const [note, setNote] = useState('');
  const [lossCode, setLossCode] = useState<ConditionCode | null>(null);
  const { busy, run } = useBusyAction((e) => toast.error(t('common.error'), message(e)));
  const cellRefs = useRef(new Map<number, SVGGElement>());

  useEffect(() => {
    setSelected(null);
    setSurfaces([]);
    setNote('');
    setLossCode(null);
  }, [patientId]);
  useEffect(() => {
    setSelected(null);
    setLossCode(null);
  }, [mode]);

  const rows = dentitionRows(mode);
  const drawn = useMemo(() => drawnTeeth(mode), [mode]);
  const outside = useMemo(() => teethOutsideDentition(list, drawn), [list, drawn]);
  const conflicts = useMemo(() => conflictingTeeth(list, drawn), [list, drawn]);
  const conditionName = (code: string) => t(`dental.condition.${code}`, code);
  const mark = (code: string) => t(`dental.conditionMark.${code}`, code);
  const label = (tooth: number) => toothLabel(tooth, numbering);

  const selectTooth = (tooth: number) => {
    setLossCode(null);
    if (selected === tooth) {
      setSelected(null);
      return;
    }
    setSelected(tooth);
    setSurfaces([]);
    setNote('');
  };

  const focusTooth = (tooth: number) => requestAnimationFrame(() => cellRefs.current.get(tooth)?.focus());

  const chart = async (code: ConditionCode, indication?: 'caries' | 'other') => {
    if (selected === null) return;
    const tooth = selected;
    const lost = code === 'missing' || code === 'extract';
    const input: SetDentalConditionInput = { patient_id: patientId, tooth_fdi: tooth, condition_code: code };
    if (lost && indication) input.indication = indication;
    if (!lost && surfaces.length > 0) input.surface = surfaces.join('');
    if (note.trim() !== '') input.note = note.trim();
    await run(async () => {
      await setDentalCondition(input);
      setSelected(null);
      setLossCode(null);
      findings.reload();
      focusTooth(tooth);
      toast.success(fill(t('dental.conditionSaved'), { condition: conditionName(code), tooth: label(tooth) }));
    });
  };

  const pick = (code: ConditionCode) => {
    if (code === 'missing' || code === 'extract') {
      setSurfaces([]);
      setLossCode(code);
      return;
    }
    void chart(code);
  };

  const clearFinding = (finding: DentalCondition) => {
    const tooth = finding.tooth_fdi;
    const othersOpen = openFindings(list, tooth).length > 1;
    confirm({
      title: t('dental.clearTooth'),
      message: fill(t('dental.clearToothConfirm'), { condition: conditionName(finding.condition_code), tooth }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteDentalCondition(finding.id);
          if (!othersOpen) setSelected(null);
          findings.reload();
          focusTooth(tooth);
          toast.success(fill(t('dental.conditionCleared'), { tooth }));
        }),
    });
  };

  const toggleSurface = (letter: string) =>
    setSurfaces((cur) => (cur.includes(letter) ? cur.filter((s) => s !== letter) : [...cur, letter]));

  // Arrow keys move between teeth: along a row, or to the nearest tooth of the row above or below.
  const places = useMemo(() => rows.map((row) => row.map((n) => n)), [rows]);
  const move = (tooth: number, e: KeyboardEvent) => {
    const r = places.findIndex((row) => row.includes(tooth));
    if (r < 0) return;
    const c = places[r].indexOf(tooth);
    const nearest = (row: ChartRow, from: number) => {
      for (let d = 0; d < row.length; d++) {
        const a = row[from - d];
        if (a !== undefined && a !== null) return a;
        const b = row[from + d];
        if (b !== undefined && b !== null) return b;
      }
      return null;
    };
    let target: number | null = null;
    if (e.key === 'ArrowLeft') target = places[r].slice(0, c).reverse().find((n) => n !== null) ?? null;
    else if (e.key === 'ArrowRight') target = places[r].slice(c + 1).find((n) => n !== null) ?? null;
    else if (e.key === 'ArrowUp' && r > 0) target = nearest(places[r - 1], c);
    else if (e.key === 'ArrowDown' && r < places.length - 1) target = nearest(places[r + 1], c);
    else if (e.key === 'Home') target = places[r].find((n) => n !== null) ?? null;
    else if (e.key === 'End') target = [...places[r]].reverse().find((n) => n !== null) ?? null;
    else return;
    e.preventDefault();
    if (target !== null) cellRefs.current.get(target)?.focus();
  };

  const description = (tooth: number, joiner: 'tooltip' | 'name') => {
    const name = toothName(tooth, t);
    const head = `${t('dental.tooth')} ${label(tooth)}${name ? ` - ${name}` : ''}`;
    const open = openFindings(list, tooth);
    if (open.length === 0) return head;
    const others = open.slice(1).map((f) => conditionName(f.condition_code)).join(', ');
    const also = others ? fill(t('dental.alsoCharted'), { conditions: others }) : '';
    if (joiner === 'tooltip') return `${head}: ${conditionName(open[0].condition_code)}${also ? ` (${also})` : ''}`;
    return [head, conditionName(open[0].condition_code), also].filter(Boolean).join(', ');
  };

  const legend = CONDITION_CODES.filter((code) => drawn.some((tooth) => openFindings(list, tooth)[0]?.condition_code === code));
  const width = MARGIN * 2 + CELL_W * 16;
  const upperRows = mode === 'mixed' ? 2 : 1;
  const height = MARGIN * 2 + rows.length * CELL_H + (rows.length - 1) * ROW_GAP;
  const occlusalY = MARGIN + upperRows * CELL_H + (upperRows - 0.5) * ROW_GAP;

  const selectedOpen = selected !== null ? openFindings(list, selected) : [];
  const selectedName = selected !== null ? toothName(selected, t) : null;

  return (
    <section className="odontogram-chart" aria-label={t('nav.odontogram')}>
      {findings.error ? <LoadFailedBanner onRetry={findings.reload} /> : null}
      {outside.length > 0 ? (
        <div role="status" className="notice odontogram-notice">
          <span>{fill(t('dental.findingsOutsideDentition'), { teeth: outside.join(', ') })}</span>
          {mode !== 'mixed' && outside.some(isChartTooth) ? (
            <Button size="sm" onClick={() => onModeChange('mixed')}>
              {t('dental.showEveryTooth')}
            </Button>
          ) : null}
        </div>
      ) : null}
      {conflicts.length > 0 ? (
        <p role="status" className="notice odontogram-notice">
          {fill(t('dental.conflictingFindings'), { teeth: conflicts.join(', ') })}
        </p>
      ) : null}
      {findings.loading && !findings.data ? <LoadingView /> : null}

      <div className="odontogram-drawing">
        <svg viewBox={`0 0 ${width} ${height}`} className="odontogram-svg" role="group" aria-label={t('dental.dentitionModeLabel')}>
          <line className="odontogram-occlusal" x1={MARGIN} x2={width - MARGIN} y1={occlusalY} y2={occlusalY} />
          <line className="odontogram-midline" x1={width / 2} x2={width / 2} y1={MARGIN} y2={height - MARGIN} />
          {rows.map((row, r) => {
            const placed: ChartRow = row.length === 10 ? [null, null, null, ...row, null, null, null] : row;
            const y = MARGIN + r * (CELL_H + ROW_GAP);
            const upper = r < upperRows;
            return placed.map((tooth, c) =>
              tooth === null ? null : (
                <ToothCell
                  key={tooth}
                  tooth={tooth}
                  x={MARGIN + c * CELL_W}
                  y={y}
                  upper={upper}
                  label={label(tooth)}
                  open={openFindings(list, tooth)}
                  selected={selected === tooth}
                  selectedSurfaces={selected === tooth ? surfaces : []}
                  tooltip={description(tooth, 'tooltip')}
                  name={description(tooth, 'name')}
                  mark={mark}
                  onSelect={() => selectTooth(tooth)}
                  onSurface={(letter) => {
                    if (selected !== tooth) {
                      setSelected(tooth);
                      setSurfaces([letter]);
                      setNote('');
                      setLossCode(null);
                    } else toggleSurface(letter);
                  }}
                  onKeyDown={(e) => move(tooth, e)}
                  cellRef={(el) => {
                    if (el) cellRefs.current.set(tooth, el);
                    else cellRefs.current.delete(tooth);
                  }}
                />
              ),
            );
          })}
        </svg>
      </div>

      {legend.length > 0 ? (
        <div className="odontogram-legend" role="group" aria-label={t('dental.legend')}>
          <span className="odontogram-legend-title">{t('dental.legend')}</span>
          <ul>
            {legend.map((code) => (
              <li key={code}>
                <Badge code={code} mark={mark(code)} />
                <span>{conditionName(code)}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}

      {selected !== null && !findings.loading ? (
        <div className="odontogram-panel" aria-live="polite">
          <h2 className="odontogram-panel-title">{`${fill(t('dental.toothN'), { n: selected })}${selectedName ? ` - ${selectedName}` : ''}`}</h2>
          {lossCode ? (
            <div className="odontogram-loss">
              <p>{fill(t('dental.lossReasonPrompt'), { tooth: selected, condition: conditionName(lossCode) })}</p>
              <div className="odontogram-buttons">
                <Button variant="primary" disabled={busy} onClick={() => void chart(lossCode, 'caries')}>
                  {t('dental.lossReason.caries')}
                </Button>
                <Button disabled={busy} onClick={() => void chart(lossCode, 'other')}>
                  {t('dental.lossReason.other')}
                </Button>
                <Button variant="ghost" onClick={() => setLossCode(null)}>
                  {t('common.back')}
                </Button>
              </div>
              <p className="muted">{t('dental.lossReasonHint')}</p>
            </div>
          ) : (
            <>
              {selectedOpen.length >= 2 || (canPlan && selectedOpen.length >= 1) ? (
                <ul className="odontogram-findings">
                  {selectedOpen.map((f) => (
                    <li key={f.id}>
                      <Badge code={f.condition_code} mark={mark(f.condition_code)} />
                      <span>
                        {conditionName(f.condition_code)}
                        {f.surface ? ` · ${f.surface}` : ''}
                      </span>
                      {f.note ? <span className="muted">{f.note}</span> : null}
                      {f.treatment_item_id ? <span className="badge">{t('dental.linkedToTreatment')}</span> : null}
                      {canPlan && !f.treatment_item_id ? (
                        <Button
                          size="sm"
                          variant="ghost"
                          disabled={busy}
                          aria-label={`${t('dental.createTreatmentItem')}: ${conditionName(f.condition_code)}${f.surface ? ` (${f.surface})` : ''}`}
                          onClick={() => onPlanTreatment?.(f)}
                        >
                          {t('dental.createTreatmentItem')}
                        </Button>
                      ) : null}
                      {canClear ? (
                        <Button
                          size="sm"
                          variant="ghost"
                          disabled={busy}
                          aria-label={`${t('dental.clear')} ${conditionName(f.condition_code)}${f.surface ? ` (${f.surface})` : ''}`}
                          onClick={() => clearFinding(f)}
                        >
                          {t('dental.clear')}
                        </Button>
                      ) : null}
                    </li>
                  ))}
                </ul>
              ) : null}
              {canChart ? (
                <>
                  <div className="odontogram-surfaces" role="group" aria-label={t('dental.surface')}>
                    <span className="field-label">{t('dental.surface')}</span>
                    {SURFACES.map((letter) => (
                      <button
                        key={letter}
                        type="button"
                        className={`odontogram-surface-toggle${surfaces.includes(letter) ? ' is-on' : ''}`}
                        aria-pressed={surfaces.includes(letter)}
                        disabled={busy}
                        onClick={() => toggleSurface(letter)}
                      >
                        {letter}
                      </button>
                    ))}
                    {surfaces.length === 0 ? <span className="muted">{t('dental.wholeTooth')}</span> : <span>{surfaces.join('')}</span>}
                  </div>
                  <label className="field odontogram-note">
                    <span className="field-label">{t('dental.noteOptional')}</span>
                    <textarea rows={2} value={note} onChange={(e) => setNote(e.target.value)} />
                  </label>
                  <div className="odontogram-buttons">
                    {CONDITION_CODES.map((code) => {
                      const needsNote = code === 'other' && note.trim() === '';
                      return (
                        <Button
                          key={code}
                          size="sm"
                          className="odontogram-condition"
                          style={{ borderColor: conditionColour(code) }}
                          disabled={busy || needsNote}
                          title={needsNote ? t('dental.otherNeedsNote') : undefined}
                          onClick={() => pick(code)}
                        >
                          {conditionName(code)}
                        </Button>
                      );
                    })}
                    <Button
                      size="sm"
                      variant="ghost"
                      disabled={busy}
                      onClick={() => {
                        if (selectedOpen[0] && canClear) clearFinding(selectedOpen[0]);
                        else setSelected(null);
                      }}
                    >
                      {t('dental.clear')}
                    </Button>
                  </div>
                </>
              ) : null}
            </>
          )}
        </div>
      ) : null}
    </section>
  );
}

function Badge({ code, mark }: { code: string; mark: string }) {
  const colour = conditionColour(code);
  return (
    <span className="odontogram-badge" style={{ background: colour, color: contrastTextColor(colour) }} aria-hidden="true">
      {mark}
    </span>
  );
}

// Drawing of one tooth ---------------------------------------------------------------------------

interface ToothCellProps {
  tooth: number;
  x: number;
  y: number;
  upper: boolean;
  label: string;
  open: DentalCondition[];
  selected: boolean;
  selectedSurfaces: string[];
  tooltip: string;
  name: string;
  mark: (code: string) => string;
  onSelect: () => void;
  onSurface: (letter: string) => void;
  onKeyDown: (e: KeyboardEvent) => void;
  cellRef: (el: SVGGElement | null) => void;
}

const CROWN = 30;

/** The five crown regions of a tooth seen from the occlusal side, by the side of the box they touch. */
function crownRegions(cx: number, top: number) {
  const x = cx - CROWN / 2;
  const y = top;
  const s = CROWN;
  const i = 9;
  return {
    top: `M${x},${y} L${x + s},${y} L${x + s - i},${y + i} L${x + i},${y + i} Z`,
    right: `M${x + s},${y} L${x + s},${y + s} L${x + s - i},${y + s - i} L${x + s - i},${y + i} Z`,
    bottom: `M${x + s},${y + s} L${x},${y + s} L${x + i},${y + s - i} L${x + s - i},${y + s - i} Z`,
    left: `M${x},${y + s} L${x},${y} L${x + i},${y + i} L${x + i},${y + s - i} Z`,
    centre: `M${x + i},${y + i} L${x + s - i},${y + i} L${x + s - i},${y + s - i} L${x + i},${y + s - i} Z`,
  };
}

/** Roots from the crown's edge towards the apex: two for molars, one otherwise. */
function rootPath(cx: number, edge: number, upper: boolean, molar: boolean): string {
  const dir = upper ? -1 : 1;
  const len = 26;
  const apex = edge + dir * len;
  if (molar) {
    return (
      `M${cx - 12},${edge} Q${cx - 13},${apex} ${cx - 8},${apex} Q${cx - 4},${edge + dir * 10} ${cx},${edge + dir * 8} ` +
      `Q${cx + 4},${edge + dir * 10} ${cx + 8},${apex} Q${cx + 13},${apex} ${cx + 12},${edge} Z`
    );
  }
  return `M${cx - 8},${edge} Q${cx - 6},${apex} ${cx},${apex + dir * 2} Q${cx + 6},${apex} ${cx + 8},${edge} Z`;
}

function ToothCell(props: ToothCellProps) {
  const { tooth, x, y, upper, label, open, selected, selectedSurfaces, tooltip, name, mark, onSelect, onSurface, onKeyDown, cellRef } = props;
  const pos = parseFdiTooth(tooth);
  const cx = x + CELL_W / 2;
  const top = open[0] ?? null;
  const topColour = top ? conditionColour(top.condition_code) : null;
  const whole = open.find((f) => !f.surface) ?? null;
  const bySurface = surfaceFindings(open);
  const molar = pos ? (pos.isPrimary ? pos.position >= 4 : pos.position >= 6) : false;
  // Badge, marker, drawing, label from top to bottom; the root points away from the occlusal plane.
  const badgeY = y + 13;
  const markerY = y + 36;
  const drawTop = y + 42;
  const crownTop = upper ? drawTop + 30 : drawTop;
  const rootEdge = upper ? crownTop : crownTop + CROWN;
  const labelY = y + CELL_H - 8;
  const regions = crownRegions(cx, crownTop);
  // Buccal faces the outside of the arch, mesial the midline.
  const towardsMidlineIsRight = pos ? pos.side === 'right' : true;
  const sideOf: Record<string, keyof typeof regions> = {
    B: upper ? 'top' : 'bottom',
    L: upper ? 'bottom' : 'top',
    M: towardsMidlineIsRight ? 'right' : 'left',
    D: towardsMidlineIsRight ? 'left' : 'right',
    O: 'centre',
  };
  const lost = whole && (whole.condition_code === 'missing' || whole.condition_code === 'extract') ? whole.condition_code : null;
  const fillFor = (letter: string) => {
    const f = bySurface.get(letter);
    if (f) return { fill: conditionColour(f.condition_code), opacity: 1 };
    if (whole && !lost) return { fill: conditionColour(whole.condition_code), opacity: 0.45 };
    return { fill: 'var(--odontogram-enamel, #ffffff)', opacity: 1 };
  };
  const rootFill =
    whole && (whole.condition_code === 'rct' || whole.condition_code === 'implant') ? conditionColour(whole.condition_code) : 'var(--odontogram-root, #f5efe0)';
  const classes = ['odontogram-tooth', selected ? 'is-selected' : '', lost === 'missing' ? 'is-missing' : ''].filter(Boolean).join(' ');

  return (
    <>
      <g
        ref={cellRef}
        className={classes}
        role="button"
        tabIndex={0}
        aria-pressed={selected}
        aria-label={name}
        data-tooth={tooth}
        onClick={onSelect}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            onSelect();
            return;
          }
          onKeyDown(e);
        }}
      >
        <title>{tooltip}</title>
        <rect className="odontogram-cell" x={x + 1} y={y + 1} width={CELL_W - 2} height={CELL_H - 2} rx={6} />
        <circle className="odontogram-badge-ring" cx={cx} cy={badgeY} r={11} fill={topColour ?? 'transparent'} />
        <g className="odontogram-body">
          <path className="odontogram-root" d={rootPath(cx, rootEdge, upper, molar)} fill={rootFill} />
          {whole?.condition_code === 'implant' ? (
            <g className="odontogram-implant-threads">
              {[6, 12, 18].map((d) => (
                <line key={d} x1={cx - 6} x2={cx + 6} y1={rootEdge + (upper ? -d : d)} y2={rootEdge + (upper ? -d : d)} />
              ))}
            </g>
          ) : null}
          {(['B', 'L', 'M', 'D', 'O'] as const).map((letter) => {
            const f = fillFor(letter);
            const on = selectedSurfaces.includes(letter);
            return (
              <path
                key={letter}
                d={regions[sideOf[letter]]}
                className={`odontogram-surface${on ? ' is-on' : ''}`}
                data-surface={letter}
                fill={f.fill}
                fillOpacity={f.opacity}
                onClick={(e) => {
                  e.stopPropagation();
                  onSurface(letter);
                }}
              />
            );
          })}
          {whole?.condition_code === 'crown' || whole?.condition_code === 'veneer' ? (
            <rect
              className="odontogram-crown-ring"
              x={cx - CROWN / 2 - 2}
              y={crownTop - 2}
              width={CROWN + 4}
              height={CROWN + 4}
              rx={4}
              stroke={conditionColour(whole.condition_code)}
            />
          ) : null}
        </g>
        {lost === 'missing' ? (
          <g className="odontogram-cross" stroke={conditionColour('missing')}>
            <line x1={cx - 14} y1={drawTop} x2={cx + 14} y2={drawTop + 58} />
            <line x1={cx + 14} y1={drawTop} x2={cx - 14} y2={drawTop + 58} />
          </g>
        ) : null}
        {lost === 'extract' ? (
          <line className="odontogram-cross" stroke={conditionColour('extract')} x1={cx + 15} y1={drawTop} x2={cx - 15} y2={drawTop + 58} />
        ) : null}
        <rect className="odontogram-focus" x={x + 2} y={y + 2} width={CELL_W - 4} height={CELL_H - 4} rx={6} />
      </g>
      {/* The texts are drawn over the tooth but are not part of the control: its name already says them. */}
      <g className="odontogram-texts" aria-hidden="true" data-texts-for={tooth}>
        {top ? (
          <text x={cx} y={badgeY + 4} textAnchor="middle" className="odontogram-mark" fill={contrastTextColor(topColour)}>
            {mark(top.condition_code)}
          </text>
        ) : null}
        <text x={cx} y={markerY} textAnchor="middle" className="odontogram-marker">
          {open.length > 1 ? '*' : ''}
        </text>
        <text x={cx} y={labelY} textAnchor="middle" className="odontogram-label">
          {label}
        </text>
      </g>
    </>
  );
}
