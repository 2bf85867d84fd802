import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useLanguage } from '../i18n/LanguageProvider';
import { Button } from './Button';
import { topModal, watchModals } from './modalStack';
import { placeToasts, type Placement } from './toastPlacement';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastItem {
  id: string;
  type: ToastType;
  title: string;
  message?: string;
  action?: ToastAction;
}

const CONTROLS = 'button, a[href], input, select, textarea, [role="button"], [role="combobox"], [tabindex]:not([tabindex="-1"])';

function boxOf(el: Element) {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

function measure(region: HTMLElement | null): Placement {
  const panel = topModal();
  const own = region?.getBoundingClientRect();
  const view = { width: globalThis.innerWidth ?? 0, height: globalThis.innerHeight ?? 0 };
  const shown = (b: { width: number; height: number }) => b.width > 0 && b.height > 0;
  const controls = panel ? [...panel.querySelectorAll(CONTROLS)].map(boxOf).filter(shown) : [];
  const actions = panel ? [...panel.querySelectorAll('.dialog-actions button')].map(boxOf).filter(shown) : [];
  return placeToasts(view, { width: own?.width ?? 0, height: own?.height ?? 0 }, panel && boxOf(panel), controls, actions);
}

/** The live region of the toasts, above every layer, in a corner that leaves an open dialog's controls free. */
export function ToastRegion({ toasts, onClose }: { toasts: readonly ToastItem[]; onClose: (id: string) => void }) {
  const { t } = useLanguage();
  const ref = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement>({ corner: 'bottom-right' });
  const place = useCallback(() => {
    const next = measure(ref.current);
    setPlacement((cur) => (cur.corner === next.corner && cur.maxWidth === next.maxWidth && cur.top === next.top ? cur : next));
  }, []);

  // The region's own layer, last in the body, so no page layer (dialogs, print sheets) stands above it.
  const [layer] = useState(() => {
    const el = document.createElement('div');
    el.className = 'toast-layer';
    return el;
  });
  useLayoutEffect(() => {
    document.body.appendChild(layer);
    return () => layer.remove();
  }, [layer]);

  useLayoutEffect(place, [place, toasts]);
  useLayoutEffect(() => {
    let observer: ResizeObserver | null = null;
    const follow = () => {
      observer?.disconnect();
      const dialog = topModal();
      if (dialog && typeof ResizeObserver === 'function') {
        observer = new ResizeObserver(place);
        observer.observe(dialog);
      }
      place();
    };
    const stop = watchModals(follow);
    window.addEventListener('resize', place);
    // A dialog's content that scrolls moves its controls.
    document.addEventListener('scroll', place, true);
    follow();
    return () => {
      stop();
      observer?.disconnect();
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
    };
  }, [place]);

  return createPortal(
    <div
      ref={ref}
      className={`toast-region toast-${placement.corner}`}
      data-corner={placement.corner}
      style={{
        ...(placement.maxWidth !== undefined ? { ['--toast-max' as string]: `${Math.floor(placement.maxWidth)}px` } : {}),
        ...(placement.top !== undefined ? { top: `${Math.round(placement.top)}px` } : {}),
      }}
      aria-live="polite"
      aria-label={t('toast.regionLabel')}
      role="region"
    >
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast toast-${toast.type}`} role={toast.type === 'error' ? 'alert' : 'status'}>
          <div className="toast-body">
            <strong>{toast.title}</strong>
            {toast.message ? <p>{toast.message}</p> : null}
            {toast.action ? (
              <Button
                size="sm"
                className="toast-action"
                onClick={() => {
                  toast.action!.onClick();
                  onClose(toast.id);
                }}
              >
                {toast.action.label}
              </Button>
            ) : null}
          </div>
          <button type="button" className="toast-close" aria-label={t('toast.dismiss')} onClick={() => onClose(toast.id)}>
            ×
          </button>
        </div>
      ))}
    </div>,
    layer,
  );
}
