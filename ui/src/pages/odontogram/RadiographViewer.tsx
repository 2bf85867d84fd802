// A radiograph at full size: zoom (buttons, wheel), pan (drag, arrow keys), rotate, brightness,
// contrast and invert. Adjustments are CSS transforms and filters on one image element, so the
// picture is never re-encoded and stays smooth on a full-size film.
import { useRef, useState, type PointerEvent, type WheelEvent } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';

export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 10;
export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z * 100) / 100));

export interface ViewerState {
  zoom: number;
  x: number;
  y: number;
  rotation: number;
  brightness: number;
  contrast: number;
  invert: boolean;
}
const INITIAL: ViewerState = { zoom: 1, x: 0, y: 0, rotation: 0, brightness: 100, contrast: 100, invert: false };

/** The CSS of the picture for a viewer state. */
export function viewerStyle(s: ViewerState): { transform: string; filter: string } {
  return {
    transform: `translate(${s.x}px, ${s.y}px) rotate(${s.rotation}deg) scale(${s.zoom})`,
    filter: `brightness(${s.brightness}%) contrast(${s.contrast}%)${s.invert ? ' invert(1)' : ''}`,
  };
}

export function RadiographViewer({ src, alt, onClose }: { src: string; alt: string; onClose: () => void }) {
  const { t } = useLanguage();
  const [s, setS] = useState<ViewerState>(INITIAL);
  const drag = useRef<{ x: number; y: number } | null>(null);
  const change = (c: Partial<ViewerState>) => setS((cur) => ({ ...cur, ...c }));

  const onWheel = (e: WheelEvent) => setS((cur) => ({ ...cur, zoom: clampZoom(cur.zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1)) }));
  const onPointerDown = (e: PointerEvent) => {
    drag.current = { x: e.clientX, y: e.clientY };
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent) => {
    const from = drag.current;
    if (!from) return;
    drag.current = { x: e.clientX, y: e.clientY };
    setS((cur) => ({ ...cur, x: cur.x + e.clientX - from.x, y: cur.y + e.clientY - from.y }));
  };
  const onKey = (e: React.KeyboardEvent) => {
    const step = 20;
    const moves: Record<string, [number, number]> = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    const m = moves[e.key];
    if (!m) return;
    e.preventDefault();
    setS((cur) => ({ ...cur, x: cur.x + m[0], y: cur.y + m[1] }));
  };
  const style = viewerStyle(s);

  return (
    <Dialog
      title={t('dental.viewer.title')}
      onClose={onClose}
      size="wide"
      className="radiograph-viewer"
      actions={<Button onClick={onClose}>{t('dental.viewer.close')}</Button>}
    >
      <div className="viewer-tools">
        <Button size="sm" aria-label={t('dental.viewer.zoomOut')} onClick={() => change({ zoom: clampZoom(s.zoom / 1.25) })}>
          −
        </Button>
        <span aria-live="polite">{`${t('dental.viewer.zoom')} ${Math.round(s.zoom * 100)}%`}</span>
        <Button size="sm" aria-label={t('dental.viewer.zoomIn')} onClick={() => change({ zoom: clampZoom(s.zoom * 1.25) })}>
          +
        </Button>
        <Button size="sm" onClick={() => change({ rotation: (s.rotation + 90) % 360 })}>
          {t('dental.viewer.rotate')}
        </Button>
        <label className="viewer-slider">
          <span>{t('dental.viewer.brightness')}</span>
          <input type="range" min={0} max={200} value={s.brightness} onChange={(e) => change({ brightness: Number(e.target.value) })} />
        </label>
        <label className="viewer-slider">
          <span>{t('dental.viewer.contrast')}</span>
          <input type="range" min={0} max={300} value={s.contrast} onChange={(e) => change({ contrast: Number(e.target.value) })} />
        </label>
        <label className="viewer-check">
          <input type="checkbox" checked={s.invert} onChange={(e) => change({ invert: e.target.checked })} />
          <span>{t('dental.viewer.invert')}</span>
        </label>
        <Button size="sm" onClick={() => setS(INITIAL)}>
          {t('dental.viewer.reset')}
        </Button>
      </div>
      <div
        className="viewer-stage"
        tabIndex={0}
        role="group"
        aria-label={alt}
        onWheel={onWheel}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
        onKeyDown={onKey}
      >
        <img src={src} alt={alt} draggable={false} style={{ transform: style.transform, filter: style.filter }} />
      </div>
    </Dialog>
  );
}
