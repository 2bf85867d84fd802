import { useRef, useState } from 'react';
import { addInvoiceItem, cancelInvoice, checkPrefactura, deleteInvoice, exportPrefactura, finalizeInvoice, getInvoice, type InvoiceDetail, type Payment, type PrefacturaProblem, reconcileMaterials, removeInvoiceItem, voidPayment } from '../../api/billing';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatMoneyIn, formatPriceIn } from '../../lib/moneyFormat';
import { parseNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { measurementDate } from '../../shared/TrendChart';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { pickSavePath } from '../../api/window';
import { writeTextFileToPath } from '../../api/files';
import { PaymentDialog } from './PaymentDialog';
import { prefacturaFileName, prefacturaProblemText, prefacturaText } from './prefactura';
import { canPay, effectiveDiscount, isEditable, methodLabel, shownTaxRate, statusLabel } from './invoiceView';
import { formatStoredLineText } from '../../lib/dates';

export interface InvoiceDialogProps {
  detail: InvoiceDetail;
  onClose: () => void;
  /** The invoice as read after a change. */
  onChanged: (detail: InvoiceDetail) => void;
  /** The ledger should be read again (and the dialog closes when `gone`). */
  onLedgerChanged: (gone?: boolean) => void;
  onPrint: (detail: InvoiceDetail) => void;
  onError: (text: string) => void;
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** One invoice: its lines, totals and payments, and what can be done with it. */
export function InvoiceDialog({ detail, onClose, onChanged, onLedgerChanged, onPrint, onError }: InvoiceDialogProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const [busy, setBusy] = useState(false);
  const [paying, setPaying] = useState(false);
  const [line, setLine] = useState({ description: '', quantity: '1', price: '0' });
  const inv = detail.invoice;
  const money = (v: number) => formatMoneyIn(v, language, inv.currency);
  const canEdit = hasPermission('billing:edit');
  const editable = isEditable(detail) && canEdit;
  const discount = effectiveDiscount(detail);

  const fail = (e: unknown) => {
    onError(text(e));
    toast.error(t('common.error'), text(e));
  };

  // A fresh read after a change; the change itself is saved even when this read fails.
  const refresh = async () => {
    try {
      onChanged(await getInvoice(inv.id));
    } catch {
      toast.warning(t('billing.correctionStaleView'), t('billing.correctionStaleViewDesc'), 10_000);
    }
    onLedgerChanged();
  };

  const run = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  // One export at a time; a cancelled save dialog writes nothing.
  const [exporting, setExporting] = useState(false);
  // What a stamping provider would refuse is said before any file is written; the member may
  // still save the document (to finish the data with the provider, say) or stop.
  const exportAnyway = (problems: readonly PrefacturaProblem[]) =>
    new Promise<boolean>((resolve) =>
      confirm({
        title: t('billing.prefacturaCheckTitle'),
        message: (
          <>
            <p>{t('billing.prefacturaCheckIntro')}</p>
            <ul className="prefactura-problems">
              {problems.map((p) => (
                <li key={`${p.party}.${p.field}`}>{prefacturaProblemText(p, t)}</li>
              ))}
            </ul>
            <p>{t('billing.prefacturaCheckWhere')}</p>
          </>
        ),
        variant: 'warning',
        confirmText: t('billing.prefacturaSaveAnyway'),
        onConfirm: () => resolve(true),
        onCancel: () => resolve(false),
      }),
    );
  const exportCfdi = async () => {
    if (exporting) return;
    setExporting(true);
    try {
      const problems = await checkPrefactura(inv.id);
      if (problems.length > 0 && !(await exportAnyway(problems))) return;
      const doc = await exportPrefactura(inv.id);
      const name = prefacturaFileName(inv.invoice_number, inv.id);
      const path = await pickSavePath({ defaultPath: name, filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (path === null) return;
      await writeTextFileToPath(path, prefacturaText(doc));
      toast.success(t('billing.exportPrefacturaSuccess'), name);
    } catch (e) {
      fail(e);
    } finally {
      setExporting(false);
    }
  };

  const updateMaterials = () =>
    confirm({
      title: t('billing.reconcileMaterialsTitle'),
      message: fill(t('billing.reconcileMaterialsConfirm'), { number: inv.invoice_number }),
      confirmText: t('billing.reconcileMaterials'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          try {
            const r = await reconcileMaterials(inv.id);
            if (r.blocked_reason) {
              const key =
                r.blocked_reason === 'paid'
                  ? 'billing.reconcileBlockedPaid'
                  : r.blocked_reason === 'cancelled'
                    ? 'billing.reconcileBlockedCancelled'
                    : 'billing.reconcileBlockedEmpty';
              toast.warning(t('billing.reconcileBlocked'), t(key), 10_000);
            } else if (!r.diverged) {
              toast.info(t('billing.reconcileUpToDate'), t('billing.reconcileUpToDateDesc'));
            } else {
              toast.success(t('billing.reconciled'), fill(t('billing.reconciledDesc'), { was: money(r.previous_invoiced_total), now: money(r.recorded_total) }));
              await refresh();
            }
          } catch (e) {
            fail(e);
          }
        }),
    });

  const finalize = () =>
    run(async () => {
      try {
        await finalizeInvoice(inv.id);
        toast.success(t('billing.invoiceFinalized'), t('billing.invoiceFinalizedDesc'));
        await refresh();
      } catch (e) {
        const fresh = await getInvoice(inv.id).catch(() => null);
        if (!fresh) {
          onError(t('billing.invoiceNoLongerAvailable'));
          onLedgerChanged(true);
        } else if (fresh.invoice.status !== 'draft') {
          onError(t('billing.finalizeNoLongerDraft'));
          onChanged(fresh);
          onLedgerChanged();
        } else fail(e);
      }
    });

  const remove = () =>
    confirm({
      title: t('billing.deleteInvoice'),
      message: fill(t('billing.deleteInvoiceConfirmNamed'), { number: inv.invoice_number, patient: detail.patient_name, total: money(inv.total) }),
      variant: 'danger',
      confirmText: t('billing.delete'),
      onConfirm: () =>
        run(async () => {
          try {
            await deleteInvoice(inv.id);
            toast.success(t('billing.invoiceDeleted'), t('billing.invoiceDeletedDesc'));
            onLedgerChanged(true);
          } catch (e) {
            const fresh = await getInvoice(inv.id).catch(() => null);
            if (!fresh) {
              onError(t('billing.invoiceNoLongerAvailable'));
              onLedgerChanged(true);
            } else if (fresh.payments.length > 0) {
              onError(t('billing.deleteRefusedHasPayments'));
              onLedgerChanged();
            } else fail(e);
          }
        }),
    });

  const cancel = () => {
    if ((inv.amount_paid ?? 0) > 0) {
      toast.error(t('billing.cannotCancelPaid'), t('billing.cannotCancelPaidDesc'));
      return;
    }
    confirm({
      title: t('billing.cancelInvoice'),
      message: fill(t('billing.cancelInvoiceConfirmNamed'), { number: inv.invoice_number, patient: detail.patient_name, total: money(inv.total) }),
      variant: 'danger',
      confirmText: t('billing.cancelInvoice'),
      onConfirm: () =>
        run(async () => {
          try {
            await cancelInvoice(inv.id);
            toast.success(t('billing.invoiceCancelled'), t('billing.invoiceCancelledDesc'));
            await refresh();
          } catch (e) {
            fail(e);
          }
        }),
    });
  };

  const voidOne = (p: Payment) =>
    confirm({
      title: t('billing.voidPayment'),
      message: fill(t('billing.voidPaymentConfirmNamed'), { amount: money(p.amount), date: measurementDate(p.payment_date, language), method: methodLabel(t, p.payment_method) }),
      variant: 'danger',
      confirmText: t('billing.void'),
      onConfirm: () =>
        run(async () => {
          try {
            const answer = await voidPayment(p.id);
            if (answer.invoice_removed) {
              toast.success(t('billing.paymentVoided'), t('billing.paymentVoidedInvoiceRemoved'));
              onLedgerChanged(true);
              return;
            }
            toast.success(t('billing.paymentVoided'), t('billing.paymentVoidedDesc'));
            await refresh();
          } catch (e) {
            const fresh = await getInvoice(inv.id).catch(() => null);
            if (!fresh || !fresh.payments.some((q) => q.id === p.id)) {
              onError(t('billing.paymentAlreadyVoided'));
              onLedgerChanged(!fresh);
            } else fail(e);
          }
        }),
    });

  const correction = useRef<HTMLDivElement>(null);
  const addLine = () =>
    run(async () => {
      if (!fieldsReadable(correction.current)) return;
      const quantity = parseNumberText(line.quantity, language);
      const price = parseNumberText(line.price, language);
      if (!line.description.trim()) return void toast.error(t('common.error'), t('billing.itemDescriptionRequired'));
      if (quantity === null || !(quantity > 0)) return void toast.error(t('common.error'), t('billing.itemQuantityInvalid'));
      if (price === null || price < 0) return void toast.error(t('common.error'), t('billing.itemPriceInvalid'));
      try {
        await addInvoiceItem(inv.id, { description: line.description.trim(), quantity, unit_price: price });
        setLine({ description: '', quantity: '1', price: '0' });
        toast.success(t('billing.itemAdded'));
        await refresh();
      } catch (e) {
        fail(e);
      }
    });

  const removeLine = (id: string, description: string) =>
    confirm({
      title: t('billing.removeItemTitle'),
      message: fill(t('billing.removeItemConfirm'), { description }),
      variant: 'danger',
      confirmText: t('billing.removeItem'),
      onConfirm: () =>
        run(async () => {
          try {
            await removeInvoiceItem(id, inv.id);
            toast.success(t('billing.itemRemoved'));
            await refresh();
          } catch (e) {
            fail(e);
          }
        }),
    });

  const print = () =>
    run(async () => {
      if (inv.status === 'draft') {
        try {
          await finalizeInvoice(inv.id);
          onLedgerChanged();
        } catch (e) {
          const fresh = await getInvoice(inv.id).catch(() => null);
          onError(fresh && fresh.invoice.status !== 'draft' ? t('billing.finalizeNoLongerDraft') : text(e));
          return;
        }
      }
      onPrint(detail);
    });

  return (
    <>
      <Dialog
        title={
          <span className="invoice-title">
            {inv.invoice_number} <span className={`badge status-${inv.status}`}>{statusLabel(t, inv.status)}</span>
          </span>
        }
        description={detail.patient_name}
        onClose={onClose}
        size="wide"
        className="invoice-dialog"
        actions={
          <>
            {canEdit && inv.status === 'draft' ? (
              <Button onClick={() => void finalize()} disabled={busy}>
                {t('billing.sendInvoice')}
              </Button>
            ) : null}
            {hasPermission('billing:create') && canPay(detail) ? (
              <Button variant="primary" onClick={() => setPaying(true)} disabled={busy}>
                {t('billing.recordPayment')}
              </Button>
            ) : null}
            <Button onClick={() => void print()} disabled={busy}>
              {t('billing.print')}
            </Button>
            {editable && inv.appointment_id ? (
              <Button onClick={updateMaterials} disabled={busy} title={t('billing.reconcileMaterialsHint')}>
                {t('billing.reconcileMaterials')}
              </Button>
            ) : null}
            <Button onClick={() => void exportCfdi()} disabled={exporting}>
              {t('billing.exportPrefactura')}
            </Button>
            {canEdit && inv.status !== 'cancelled' ? (
              <Button variant="destructive" onClick={cancel} disabled={busy}>
                {t('billing.cancelInvoice')}
              </Button>
            ) : null}
            {canEdit && inv.status === 'draft' && (inv.amount_paid ?? 0) <= 0 ? (
              <Button variant="destructive" onClick={remove} disabled={busy}>
                {t('billing.delete')}
              </Button>
            ) : null}
            <Button onClick={onClose}>{t('common.close')}</Button>
          </>
        }
      >
        <dl className="invoice-dates">
          <dt>{t('billing.issueDate')}</dt>
          <dd>{measurementDate(inv.issue_date, language)}</dd>
          {inv.due_date ? (
            <>
              <dt>{t('billing.dueDate')}</dt>
              <dd>{measurementDate(inv.due_date, language)}</dd>
            </>
          ) : null}
        </dl>
        <h3>{t('billing.items')}</h3>
        <table className="invoice-items">
          <thead>
            <tr>
              <th scope="col">{t('billing.description')}</th>
              <th scope="col" className="num">{t('billing.qty')}</th>
              <th scope="col" className="num">{t('billing.price')}</th>
              <th scope="col" className="num">{t('billing.total')}</th>
              {editable ? <th scope="col"><span className="sr-only">{t('billing.removeItem')}</span></th> : null}
            </tr>
          </thead>
          <tbody>
            {detail.items.map((item) => (
              <tr key={item.id}>
                <td>{formatStoredLineText(item.description, language)}</td>
                <td className="num">{item.quantity}</td>
                <td className="num">{formatPriceIn(item.unit_price, language, inv.currency)}</td>
                <td className="num">{money(item.total)}</td>
                {editable ? (
                  <td>
                    <Button
                      size="sm"
                      variant="ghost"
                      disabled={busy || detail.items.length <= 1}
                      title={detail.items.length <= 1 ? t('billing.lastItemCannotBeRemoved') : t('billing.removeItem')}
                      aria-label={`${t('billing.removeItem')}: ${item.description}`}
                      onClick={() => removeLine(item.id, item.description)}
                    >
                      ×
                    </Button>
                  </td>
                ) : null}
              </tr>
            ))}
          </tbody>
        </table>
        {editable ? (
          <div className="invoice-correction" ref={correction}>
            <Field label={t('billing.description')}>
              {(c) => <input {...c} value={line.description} onChange={(e) => setLine({ ...line, description: e.target.value })} />}
            </Field>
            <Field label={t('billing.qty')}>{(c) => <NumberInput {...c} value={line.quantity} min={0} onChange={(v) => setLine({ ...line, quantity: v })} />}</Field>
            <Field label={t('billing.price')}>{(c) => <NumberInput {...c} value={line.price} min={0} onChange={(v) => setLine({ ...line, price: v })} />}</Field>
            <Button size="sm" onClick={() => void addLine()} disabled={busy}>
              {t('billing.addItem')}
            </Button>
          </div>
        ) : inv.status !== 'cancelled' ? (
          <p className="muted">{t('billing.itemsLockedByPayment')}</p>
        ) : null}
        <dl className="invoice-totals">
          <dt>{t('billing.subtotal')}</dt>
          <dd>{money(inv.subtotal)}</dd>
          {(inv.tax_amount ?? 0) > 0 ? (
            <>
              <dt>{fill(t('billing.taxWithRate'), { rate: shownTaxRate(detail) })}</dt>
              <dd>{money(inv.tax_amount ?? 0)}</dd>
            </>
          ) : null}
          {discount > 0 ? (
            <>
              <dt>{t('billing.discount')}</dt>
              <dd>-{money(discount)}</dd>
            </>
          ) : null}
          <dt>{t('billing.total')}</dt>
          <dd className="invoice-total">{money(inv.total)}</dd>
          <dt>{t('billing.amountPaid')}</dt>
          <dd>{money(inv.amount_paid ?? 0)}</dd>
          <dt>{t('billing.balanceDue')}</dt>
          <dd className={detail.balance_due > 0 ? 'amount-owed' : 'amount-settled'} data-testid="balance-due">
            {money(detail.balance_due)}
          </dd>
        </dl>
        <h3>{t('billing.paymentHistory')}</h3>
        {detail.payments.length === 0 ? (
          <p className="muted">{t('billing.noPayments')}</p>
        ) : (
          <ul className="payment-list">
            {detail.payments.map((p) => (
              <li key={p.id}>
                <strong>{money(p.amount)}</strong> {methodLabel(t, p.payment_method)} - {measurementDate(p.payment_date, language)}
                {p.reference_number ? ` (${t('invoice.ref')} ${p.reference_number})` : ''}
                {p.notes ? <span className="muted"> {p.notes}</span> : null}
                {canEdit ? (
                  <Button size="sm" variant="ghost" onClick={() => voidOne(p)} disabled={busy}>
                    {t('billing.void')}
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
        )}
        {inv.notes ? <p className="invoice-notes">{inv.notes}</p> : null}
      </Dialog>
      {paying ? (
        <PaymentDialog
          detail={detail}
          onClose={() => setPaying(false)}
          onRecorded={(fresh) => {
            setPaying(false);
            onChanged(fresh);
            onLedgerChanged();
          }}
          onStale={() => onLedgerChanged()}
        />
      ) : null}
    </>
  );
}
