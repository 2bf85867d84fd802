// A radiograph at full size: zoom (buttons, wheel), pan (drag), rotate, brightness, contrast,
// invert, and a distance measured on the film, in pixels or in millimetres once calibrated against
// a known length. Adjustments are CSS transforms and filters on one image element, so the picture is
// never re-encoded and stays smooth on a full-size film; the measuring layer is an SVG of the
// image's natural size moved with it, so a point is always in image pixels.
import { useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent, type WheelEvent } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { parseNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { isEscapeKey } from '../../shared/focus';

export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 8;
export const ZOOM_STEP = 0.25;

/** Rounded to two decimals and kept within the zoom range; a value that is not a number is the minimum. */
export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return ZOOM_MIN;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z * 100) / 100));
}

export interface Filters {
  brightness: number;
  contrast: number;
  invert: boolean;
}
export const DEFAULT_FILTERS: Filters = { brightness: 100, contrast: 100, invert: false };

export interface ViewerState extends Filters {
  zoom: number;
  x: number;
  y: number;
  rotation: number;
}
const INITIAL: ViewerState = { zoom: 1, x: 0, y: 0, rotation: 0, ...DEFAULT_FILTERS };

/** The CSS of the picture: pan, then zoom, then rotation around its centre; one filter. */
export function viewerStyle(s: ViewerState): { transform: string; filter: string } {
  return {
    transform: `translate(${s.x}px, ${s.y}px) scale(${s.zoom}) rotate(${s.rotation}deg)`,
    filter: `brightness(${s.brightness}%) contrast(${s.contrast}%) invert(${s.invert ? 1 : 0})`,
  };
}

export interface Point {
  x: number;
  y: number;
}

/** Two points make a segment; a point after a complete pair (or with none) starts a new one. */
export function placePoint(points: readonly Point[], p: Point): Point[] {
  return points.length === 1 ? [points[0], p] : [p];
}

export function segmentPixels(points: readonly Point[]): number | null {
  if (points.length < 2) return null;
  return Math.hypot(points[1].x - points[0].x, points[1].y - points[0].y);
}

/** Pixels per millimetre from a segment of known length; none unless both are finite and positive. */
export function calibrate(pixels: number | null, realMm: number): number | null {
  if (pixels === null || !Number.isFinite(pixels) || !Number.isFinite(realMm) || pixels <= 0 || realMm <= 0) return null;
  return pixels / realMm;
}

/** The length as shown: millimetres with one decimal once calibrated, else whole pixels. */
export function lengthText(pixels: number | null, pxPerMm: number | null, units: { mm: string; px: string }): string {
  if (pixels === null) return '-';
  if (pxPerMm) return `${(pixels / pxPerMm).toFixed(1)} ${units.mm}`;
  return `${Math.round(pixels)} ${units.px}`;
}

/**
 * A screen point in image pixels, for a layer laid out at `layout` CSS pixels, drawn zoomed and
 * rotated around its centre (which sits at `centre` on the screen, the pan included).
 */
export function screenToImage(
  p: Point,
  centre: Point,
  layout: { w: number; h: number },
  zoom: number,
  rotation: number,
  natural: { w: number; h: number },
): Point {
  const a = (-rotation * Math.PI) / 180;
  const dx = p.x - centre.x;
  const dy = p.y - centre.y;
  const ux = (dx * Math.cos(a) - dy * Math.sin(a)) / zoom;
  const uy = (dx * Math.sin(a) + dy * Math.cos(a)) / zoom;
  return { x: ((ux + layout.w / 2) * natural.w) / layout.w, y: ((uy + layout.h / 2) * natural.h) / layout.h };
}

const ARROWS: Record<string, [number, number]> = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

/** The keyboard cursor after an arrow key: 2 (20 with Shift) thousandths of the width, kept inside the image. */
export function moveCursor(c: Point, key: string, shift: boolean, size: { w: number; h: number }): Point | null {
  const d = ARROWS[key];
  if (!d) return null;
  const step = (shift ? 20 : 2) * (size.w / 1000);
  return {
    x: Math.min(size.w, Math.max(0, c.x + d[0] * step)),
    y: Math.min(size.h, Math.max(0, c.y + d[1] * step)),
  };
}

interface Measure {
  points: Point[];
  cursor: Point | null;
  pxPerMm: number | null;
  realMm: string;
}
const NO_MEASURE: Measure = { points: [], cursor: null, pxPerMm: null, realMm: '' };

export function RadiographViewer({ src, alt, onClose }: { src: string; alt: string; onClose: () => void }) {
  const { t, language } = useLanguage();
  const [s, setS] = useState<ViewerState>(INITIAL);
  const [size, setSize] = useState({ w: 1, h: 1 });
  const [measuring, setMeasuring] = useState(false);
  const [m, setM] = useState<Measure>(NO_MEASURE);
  const [dragging, setDragging] = useState(false);
  const drag = useRef<{ px: number; py: number; x: number; y: number } | null>(null);
  const layer = useRef<SVGSVGElement | null>(null);
  const change = (c: Partial<ViewerState>) => setS((cur) => ({ ...cur, ...c }));
  const zoomBy = (d: number) => setS((cur) => ({ ...cur, zoom: clampZoom(cur.zoom + d) }));

  const onWheel = (e: WheelEvent) => zoomBy(e.deltaY < 0 ? ZOOM_STEP : -ZOOM_STEP);
  const onPointerDown = (e: PointerEvent) => {
    if (measuring || e.button !== 0) return;
    drag.current = { px: e.clientX, py: e.clientY, x: s.x, y: s.y };
    setDragging(true);
  };
  const onPointerMove = (e: PointerEvent) => {
    const from = drag.current;
    if (!from) return;
    setS((cur) => ({ ...cur, x: from.x + e.clientX - from.px, y: from.y + e.clientY - from.py }));
  };
  const endDrag = () => {
    drag.current = null;
    setDragging(false);
  };

  const cursor = m.cursor ?? { x: size.w / 2, y: size.h / 2 };
  const place = (p: Point) => setM((cur) => ({ ...cur, points: placePoint(cur.points, p) }));

  // A click in image pixels through the layer's present screen transform (pan, zoom and rotation
  // around its centre), so none of them changes a measurement; the layer's box scaled to the natural
  // size when its laid-out size is not known.
  const onLayerClick = (e: MouseEvent<SVGSVGElement>) => {
    const svg = layer.current;
    if (!svg) return;
    const box = svg.getBoundingClientRect();
    const layout = { w: svg.clientWidth, h: svg.clientHeight };
    if (layout.w > 0 && layout.h > 0) {
      const centre = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      place(screenToImage({ x: e.clientX, y: e.clientY }, centre, layout, s.zoom, s.rotation, size));
      return;
    }
    place({
      x: ((e.clientX - box.left) / (box.width || 1)) * size.w,
      y: ((e.clientY - box.top) / (box.height || 1)) * size.h,
    });
  };

  const onLayerKey = (e: KeyboardEvent<SVGSVGElement>) => {
    const moved = moveCursor(cursor, e.key, e.shiftKey, size);
    if (moved) {
      e.preventDefault();
      setM((cur) => ({ ...cur, cursor: moved }));
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      place(cursor);
    } else if (isEscapeKey(e) && m.points.length > 0) {
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setM((cur) => ({ ...cur, points: [] }));
    }
  };

  const toggleMeasure = () => {
    if (measuring) setM((cur) => ({ ...NO_MEASURE, cursor: cur.cursor }));
    setMeasuring(!measuring);
  };
  const reset = () => {
    setS(INITIAL);
    setM(NO_MEASURE);
  };

  const pixels = segmentPixels(m.points);
  const units = { mm: t('dental.viewer.mm'), px: t('dental.viewer.pixels') };
  const style = viewerStyle(s);
  const stroke = Math.max(1, size.w / 400);
  const armX = size.w * 0.02;
  const armY = size.h * 0.02;

  return (
    <Dialog title={t('dental.viewer.title')} onClose={onClose} size="wide" className="radiograph-viewer">
      <div className="viewer-tools" role="toolbar" aria-label={t('dental.viewer.title')}>
        <Button size="sm" aria-label={t('dental.viewer.zoomOut')} disabled={s.zoom <= ZOOM_MIN} onClick={() => zoomBy(-ZOOM_STEP)}>
          −
        </Button>
        <span aria-live="polite" className="viewer-zoom">{`${Math.round(s.zoom * 100)}%`}</span>
        <Button size="sm" aria-label={t('dental.viewer.zoomIn')} disabled={s.zoom >= ZOOM_MAX} onClick={() => zoomBy(ZOOM_STEP)}>
          +
        </Button>
        <label className="viewer-slider">
          <span>{t('dental.viewer.brightness')}</span>
          <input type="range" min={0} max={200} value={s.brightness} onChange={(e) => change({ brightness: Number(e.target.value) })} />
        </label>
        <label className="viewer-slider">
          <span>{t('dental.viewer.contrast')}</span>
          <input type="range" min={0} max={200} value={s.contrast} onChange={(e) => change({ contrast: Number(e.target.value) })} />
        </label>
        <Button size="sm" variant={s.invert ? 'primary' : 'secondary'} aria-pressed={s.invert} onClick={() => change({ invert: !s.invert })}>
          {t('dental.viewer.invert')}
        </Button>
        <Button size="sm" onClick={() => change({ rotation: (s.rotation + 90) % 360 })}>
          {t('dental.viewer.rotate')}
        </Button>
        <Button size="sm" variant={measuring ? 'primary' : 'secondary'} aria-pressed={measuring} onClick={toggleMeasure}>
          {t('dental.viewer.measure')}
        </Button>
        <Button size="sm" onClick={reset}>
          {t('dental.viewer.reset')}
        </Button>
        <Button size="sm" onClick={onClose}>
          {t('dental.viewer.close')}
        </Button>
      </div>
      {measuring ? (
        <div className="viewer-measure">
          <span className="viewer-length">{`${t('dental.viewer.length')}: ${lengthText(pixels, m.pxPerMm, units)}`}</span>
          {pixels !== null ? (
            <>
              <label className="viewer-slider">
                <span>{t('dental.viewer.realLengthMm')}</span>
                <NumberInput min={0.01} value={m.realMm} onChange={(realMm) => setM((cur) => ({ ...cur, realMm }))} />
              </label>
              <Button
                size="sm"
                disabled={m.realMm.trim() === ''}
                onClick={(e) => {
                  // A length that cannot be read, or none above 0, is said on the field.
                  if (!fieldsReadable(e.currentTarget.parentElement)) return;
                  const realMm = parseNumberText(m.realMm, language);
                  const pxPerMm = realMm === null ? null : calibrate(pixels, realMm);
                  if (pxPerMm !== null) setM((cur) => ({ ...cur, pxPerMm }));
                }}
              >
                {t('dental.viewer.calibrate')}
              </Button>
              {m.pxPerMm === null ? <span className="muted">{t('dental.viewer.notCalibrated')}</span> : null}
            </>
          ) : null}
        </div>
      ) : null}
      <div
        className={`viewer-stage${measuring ? ' measuring' : dragging ? ' dragging' : ''}`}
        onWheel={onWheel}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerLeave={endDrag}
        onPointerCancel={endDrag}
      >
        <div className="viewer-frame" style={{ transform: style.transform }}>
          <img
            src={src}
            alt={alt}
            draggable={false}
            style={{ filter: style.filter }}
            onLoad={(e) => setSize({ w: e.currentTarget.naturalWidth || 1, h: e.currentTarget.naturalHeight || 1 })}
          />
          <svg
            ref={layer}
            className="viewer-layer"
            viewBox={`0 0 ${size.w} ${size.h}`}
            preserveAspectRatio="none"
            tabIndex={measuring ? 0 : -1}
            role={measuring ? 'application' : undefined}
            aria-label={measuring ? t('dental.viewer.measureHint') : undefined}
            aria-hidden={measuring ? undefined : true}
            style={{ pointerEvents: measuring ? 'auto' : 'none' }}
            onClick={measuring ? onLayerClick : undefined}
            onKeyDown={measuring ? onLayerKey : undefined}
          >
            {measuring ? (
              <g stroke="#22d3ee" strokeWidth={stroke}>
                <line x1={cursor.x - armX} y1={cursor.y} x2={cursor.x + armX} y2={cursor.y} />
                <line x1={cursor.x} y1={cursor.y - armY} x2={cursor.x} y2={cursor.y + armY} />
              </g>
            ) : null}
            {m.points.length === 2 ? (
              <line
                x1={m.points[0].x}
                y1={m.points[0].y}
                x2={m.points[1].x}
                y2={m.points[1].y}
                stroke="#facc15"
                strokeWidth={2}
                vectorEffect="non-scaling-stroke"
              />
            ) : null}
            {m.points.map((p, i) => (
              <circle key={i} cx={p.x} cy={p.y} r={4} fill="#facc15" />
            ))}
          </svg>
        </div>
      </div>
    </Dialog>
  );
}
