import { useRef, useState } from 'react';
import { addPayment, getInvoice, type InvoiceDetail } from '../../api/billing';
import { useLanguage } from '../../i18n/LanguageProvider';
import { hasAtMostTwoDecimals } from '../../lib/money';
import { formatMoneyIn } from '../../lib/moneyFormat';
import { formatNumberText, typedNumber } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { useToast } from '../../shell/providers/ToastProvider';
import { PAYMENT_METHODS, methodLabel } from './invoiceView';

export interface PaymentDialogProps {
  detail: InvoiceDetail;
  onClose: () => void;
  /** The invoice as read after the payment was recorded. */
  onRecorded: (detail: InvoiceDetail) => void;
  /** The invoice is gone or cancelled: the ledger should be read again. */
  onStale: () => void;
}

/**
 * "Record Payment". One idempotency key per opening of the dialog, kept across failed attempts, so
 * a payment sent twice (or whose answer was lost) is recorded once.
 */
export function PaymentDialog({ detail, onClose, onRecorded, onStale }: PaymentDialogProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const key = useRef(crypto.randomUUID());
  const [amount, setAmount] = useState(formatNumberText(detail.balance_due, language));
  const [method, setMethod] = useState('cash');
  const [reference, setReference] = useState('');
  const [notes, setNotes] = useState('');
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const currency = detail.invoice.currency;

  const succeeded = (fresh: InvoiceDetail) => {
    toast.success(t('billing.paymentRecorded'), t('billing.paymentRecordedDesc'));
    key.current = crypto.randomUUID();
    onRecorded(fresh);
  };

  const submit = async () => {
    if (busy) return;
    const value = typedNumber(amount, language);
    if (value === null || !(value > 0)) return setProblem(t('billing.paymentAmountRequired'));
    if (value > detail.balance_due + 0.005) return setProblem(t('billing.overpaymentError'));
    if (!hasAtMostTwoDecimals(value)) return setProblem(t('billing.paymentTooManyDecimals'));
    setProblem(null);
    setBusy(true);
    try {
      await addPayment({
        invoice_id: detail.invoice.id,
        amount: value,
        payment_method: method,
        reference_number: reference.trim() || null,
        notes: notes.trim() || null,
        idempotency_key: key.current,
      });
      succeeded(await getInvoice(detail.invoice.id));
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      const fresh = await getInvoice(detail.invoice.id).catch(() => null);
      if (fresh && fresh.payments.some((p) => p.idempotency_key === key.current)) return succeeded(fresh);
      if (fresh?.invoice.status === 'cancelled') {
        setProblem(t('billing.paymentRefusedCancelled'));
        onStale();
      } else if (!fresh) {
        toast.error(t('common.error'), t('billing.invoiceNoLongerAvailable'));
        onStale();
        onClose();
      } else {
        setProblem(text);
        toast.error(t('common.error'), text);
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      title={t('billing.recordPayment')}
      onClose={onClose}
      size="narrow"
      onSubmit={() => void submit()}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" type="submit" disabled={busy}>
            {busy ? t('common.loading') : t('billing.pay')}
          </Button>
        </>
      }
    >
      <p>
        {t('billing.invoice')}: <strong>{detail.invoice.invoice_number}</strong>
      </p>
      <p>
        {t('billing.balanceDue')}: <strong>{formatMoneyIn(detail.balance_due, language, currency)}</strong>
      </p>
      <Field label={t('billing.amount')} required>
        {(c) => (
          <NumberInput
            {...c}
            value={amount}
            min={0}
            onChange={(v) => {
              setAmount(v);
              setProblem(null);
            }}
          />
        )}
      </Field>
      <Field label={t('billing.paymentMethod')}>
        {(c) => (
          <select {...c} value={method} onChange={(e) => setMethod(e.target.value)}>
            {PAYMENT_METHODS.map((m) => (
              <option key={m} value={m}>
                {methodLabel(t, m)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={t('billing.referenceNumber')}>
        {(c) => <input {...c} value={reference} placeholder={t('billing.referencePlaceholder')} onChange={(e) => setReference(e.target.value)} />}
      </Field>
      <Field label={t('billing.notes')}>
        {(c) => <textarea {...c} value={notes} placeholder={t('billing.optionalNotes')} onChange={(e) => setNotes(e.target.value)} />}
      </Field>
      {problem ? (
        <p className="form-error" role="alert">
          {problem}
        </p>
      ) : null}
    </Dialog>
  );
}
