import { useCallback, useLayoutEffect, useRef, useState } from 'react';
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

function measure(region: HTMLElement | null): Placement {
  const dialog = topModal()?.getBoundingClientRect() ?? null;
  const own = region?.getBoundingClientRect();
  const view = { width: globalThis.innerWidth ?? 0, height: globalThis.innerHeight ?? 0 };
  return placeToasts(view, { width: own?.width ?? 0, height: own?.height ?? 0 }, dialog && { left: dialog.left, top: dialog.top, width: dialog.width, height: dialog.height });
}

/** The live region of the toasts, standing in a corner of the window that no open dialog takes. */
export function ToastRegion({ toasts, onClose }: { toasts: readonly ToastItem[]; onClose: (id: string) => void }) {
  const { t } = useLanguage();
  const ref = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement>({ corner: 'bottom-right', behind: false });
  const place = useCallback(() => {
    const next = measure(ref.current);
    setPlacement((cur) => (cur.corner === next.corner && cur.behind === next.behind ? cur : next));
  }, []);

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
    follow();
    return () => {
      stop();
      observer?.disconnect();
      window.removeEventListener('resize', place);
    };
  }, [place]);

  return (
    <div
      ref={ref}
      className={`toast-region toast-${placement.corner}${placement.behind ? ' toast-behind' : ''}`}
      data-corner={placement.corner}
      data-behind={placement.behind || undefined}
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
    </div>
  );
}
