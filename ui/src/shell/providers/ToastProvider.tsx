import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { MAX_TOASTS } from '../../shared/toastPlacement';
import { ToastRegion, type ToastAction, type ToastItem, type ToastType } from '../../shared/Toasts';

export type { ToastAction, ToastType };

export interface Toast extends ToastItem {
  duration: number;
}

type Shortcut = (title: string, message?: string, duration?: number, action?: ToastAction) => string;

export interface ToastValue {
  toasts: Toast[];
  addToast: (type: ToastType, title: string, message?: string, duration?: number, action?: ToastAction) => string;
  success: Shortcut;
  error: Shortcut;
  warning: Shortcut;
  info: Shortcut;
  removeToast: (id: string) => void;
}

const ToastContext = createContext<ToastValue | null>(null);

export function toastId(now = Date.now()): string {
  return `toast-${now}-${Math.random().toString(36).slice(2, 11).padEnd(9, '0')}`;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const removeToast = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const addToast = useCallback(
    (type: ToastType, title: string, message?: string, duration?: number, action?: ToastAction) => {
      const d = duration ?? (type === 'error' ? 8_000 : 5_000);
      const toast: Toast = { id: toastId(), type, title, message, duration: d, action };
      // A confirmation says that the last thing done was done: it takes the place of an earlier one
      // still standing (charting three teeth leaves one "saved", not three), while errors, warnings
      // and notices with an action stay. At most three stand at once: the oldest gives way.
      const plain = (x: Toast) => x.type === 'success' && !x.action;
      setToasts((list) => {
        const replaced = plain(toast) ? list.filter(plain) : [];
        for (const gone of replaced) {
          const timer = timers.current.get(gone.id);
          if (timer) clearTimeout(timer);
          timers.current.delete(gone.id);
        }
        const next = [...list.filter((x) => !replaced.includes(x)), toast];
        for (const gone of next.slice(0, Math.max(0, next.length - MAX_TOASTS))) {
          const timer = timers.current.get(gone.id);
          if (timer) clearTimeout(timer);
          timers.current.delete(gone.id);
        }
        return next.slice(-MAX_TOASTS);
      });
      if (d > 0) timers.current.set(toast.id, setTimeout(() => removeToast(toast.id), d));
      return toast.id;
    },
    [removeToast],
  );

  useEffect(() => {
    const map = timers.current;
    return () => {
      for (const t of map.values()) clearTimeout(t);
    };
  }, []);

  const value = useMemo<ToastValue>(
    () => ({
      toasts,
      addToast,
      removeToast,
      success: (title, message, duration, action) => addToast('success', title, message, duration, action),
      error: (title, message, duration, action) => addToast('error', title, message, duration ?? 8_000, action),
      warning: (title, message, duration, action) => addToast('warning', title, message, duration, action),
      info: (title, message, duration, action) => addToast('info', title, message, duration, action),
    }),
    [toasts, addToast, removeToast],
  );

  return (
    <ToastContext.Provider value={value}>
      {children}
      <ToastRegion toasts={toasts} onClose={removeToast} />
    </ToastContext.Provider>
  );
}

const noop = () => '';
const FALLBACK: ToastValue = { toasts: [], addToast: noop, success: noop, error: noop, warning: noop, info: noop, removeToast: () => undefined };

export function useToast(): ToastValue {
  return useContext(ToastContext) ?? FALLBACK;
}
