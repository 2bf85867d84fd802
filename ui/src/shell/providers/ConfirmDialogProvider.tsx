import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';

export interface ConfirmRequest {
  title: string;
  message: ReactNode;
  objectName?: string;
  variant?: 'warning' | 'danger' | 'info';
  confirmText?: string;
  cancelText?: string;
  busyText?: string;
  awaitConfirm?: boolean;
  onConfirm?: () => void | Promise<unknown>;
  onCancel?: () => void;
}

export interface ConfirmValue {
  confirm: (request: ConfirmRequest) => void;
  isOpen: boolean;
}

const ConfirmContext = createContext<ConfirmValue | null>(null);

export function ConfirmDialogProvider({ children }: { children: ReactNode }) {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const seq = useRef(0);
  const confirm = useCallback((r: ConfirmRequest) => {
    seq.current += 1;
    setRequest(r);
  }, []);
  const value = useMemo(() => ({ confirm, isOpen: request !== null }), [confirm, request]);
  return (
    <ConfirmContext.Provider value={value}>
      {children}
      {request ? <ConfirmDialog key={seq.current} request={request} onDone={() => setRequest((cur) => (cur === request ? null : cur))} /> : null}
    </ConfirmContext.Provider>
  );
}

function ConfirmDialog({ request, onDone }: { request: ConfirmRequest; onDone: () => void }) {
  const { t } = useLanguage();
  const [busy, setBusy] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const variant = request.variant ?? 'warning';

  const cancel = () => {
    if (busy) return;
    onDone();
    request.onCancel?.();
  };

  const doConfirm = async () => {
    if (busy) return;
    if (request.awaitConfirm) {
      setBusy(true);
      try {
        await request.onConfirm?.();
      } catch {
        // the caller reports its own failure; the dialog only closes
      } finally {
        setBusy(false);
        onDone();
      }
    } else {
      onDone();
      void request.onConfirm?.();
    }
  };

  return (
    <Dialog
      role="alertdialog"
      size="narrow"
      tone={variant}
      title={request.title}
      description={request.message}
      onClose={cancel}
      // A danger request starts on Cancel, so an Enter held over from the trigger does not confirm.
      initialFocus={variant === 'danger' ? cancelRef : confirmRef}
      actions={
        <>
          <Button ref={cancelRef} disabled={busy} onClick={cancel}>
            {request.cancelText ?? t('common.cancel')}
          </Button>
          <Button
            ref={confirmRef}
            variant={variant === 'danger' ? 'destructive' : 'primary'}
            busyText={busy ? (request.busyText ?? t('common.loading')) : null}
            onClick={() => void doConfirm()}
          >
            {request.confirmText ?? t('common.confirm')}
          </Button>
        </>
      }
    >
      {request.objectName ? <p className="dialog-object">{request.objectName}</p> : null}
    </Dialog>
  );
}

export function useConfirm(): ConfirmValue {
  return useContext(ConfirmContext) ?? { confirm: () => undefined, isOpen: false };
}
