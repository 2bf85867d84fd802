import { useState } from 'react';
import { createInvoice, pendingBilling, type Invoice } from '../../api/billing';
import { findPatients } from '../../api/patients';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { appointmentTypeLabel } from '../../lib/labels';
import { discountShown, lineTotal, subtotalOf, totals } from '../../lib/money';
import { formatMoneyIn } from '../../lib/moneyFormat';
import { formatNumberText, parseNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { DateInput } from '../../shared/DateInput';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { PatientSelect, type PickablePatient } from '../../shared/PatientSelect';
import { useToast } from '../../shell/providers/ToastProvider';
import { formatDate } from '../../lib/dates';

/** The practice's invoice defaults, as the branding row gives them. */
export interface InvoiceDefaults {
  taxRate: number;
  taxBase: 'pre_discount' | 'post_discount';
  currency: string | null;
  rounding: 'up' | 'down' | 'nearest' | null;
}

interface LineText {
  description: string;
  quantity: string;
  price: string;
  item_type?: string;
  reference_id?: string;
}

const emptyLine = (): LineText => ({ description: '', quantity: '1', price: '0' });

export interface InvoiceFormDialogProps {
  /** Patients already read (the one chosen on the page); the picker searches the register for others. */
  patients: readonly PickablePatient[];
  initialPatientId: string;
  defaults: InvoiceDefaults;
  onClose: () => void;
  onCreated: (invoice: Invoice) => void;
}

/** "Create Invoice": a draft for one patient, its totals previewed in exact cents as the system stores them. */
export function InvoiceFormDialog({ patients, initialPatientId, defaults, onClose, onCreated }: InvoiceFormDialogProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [patientId, setPatientId] = useState(initialPatientId);
  const [lines, setLines] = useState<LineText[]>([emptyLine()]);
  const [taxRate, setTaxRate] = useState(String(defaults.taxRate));
  const [discount, setDiscount] = useState('0');
  const [dueDate, setDueDate] = useState('');
  const [notes, setNotes] = useState('');
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  // The preview counts what can be read so far; a line whose text cannot be read is left out of it
  // and the form refuses to send until it can.
  const read = (text: string) => parseNumberText(text, language);
  const parsed = lines.map((l) => ({
    description: l.description.trim(),
    quantity: read(l.quantity),
    unit_price: read(l.price),
    ...(l.item_type ? { item_type: l.item_type } : {}),
    ...(l.reference_id ? { reference_id: l.reference_id } : {}),
  }));
  const readable = parsed.flatMap((l) => (l.quantity !== null && l.unit_price !== null ? [{ ...l, quantity: l.quantity, unit_price: l.unit_price }] : []));
  const subtotal = subtotalOf(readable);
  // An empty tax rate or discount is none.
  const rate = taxRate.trim() === '' ? 0 : read(taxRate);
  const discountTyped = discount.trim() === '' ? 0 : read(discount);
  const discountValue = discountTyped === null ? null : discountShown(discountTyped);
  const preview = totals(subtotal, rate === null ? 0 : rate, discountValue === null ? 0 : discountValue, defaults.taxBase, defaults.rounding);
  const money = (v: number) => formatMoneyIn(v, language, defaults.currency);

  const lineShown = (line: LineText) => {
    const [price, quantity] = [read(line.price), read(line.quantity)];
    return price === null || quantity === null ? '—' : money(lineTotal(price, quantity));
  };

  const setLine = (i: number, patch: Partial<LineText>) => setLines((ls) => ls.map((l, j) => (j === i ? { ...l, ...patch } : l)));

  const check = (): string | null => {
    if (!patientId) return t('billing.patientRequired');
    const unnamed = parsed.map((l, i) => (l.description === '' ? i + 1 : 0)).filter((n) => n > 0);
    if (unnamed.length > 0) return fill(t('billing.lineNeedsDescription'), { lines: unnamed.join(', ') });
    if (parsed.some((l) => l.quantity === null || !(l.quantity > 0))) return t('billing.itemQuantityInvalid');
    if (parsed.some((l) => l.unit_price === null || l.unit_price < 0)) return t('billing.itemPriceInvalid');
    if (rate === null || rate < 0 || rate > 100) return t('billing.taxRateRange');
    if (discountValue === null || discountValue < 0) return t('billing.discountNegative');
    if (discountValue > subtotal) return t('billing.discountExceedsSubtotal');
    return null;
  };

  // The patient's completed visits not billed yet become lines: the fee, and the materials apart.
  const fillPending = async () => {
    if (!patientId) return void toast.warning(t('billing.selectPatientFirstTitle'), t('billing.selectPatientFirstBody'));
    try {
      const visits = await pendingBilling(patientId);
      if (visits.length === 0) return void toast.info(t('billing.noPendingTitle'), t('billing.noPendingBody'));
      const filled: LineText[] = [];
      for (const v of visits) {
        if (!(v.service_fee > 0) && !(v.materials_total > 0)) continue;
        // The line reads in the member's language: a visit without a service is named by its type.
        const label = `${v.service_name ?? appointmentTypeLabel(t, v.appointment_type)} (${formatDate(v.date, language)})`;
        // A visit without a fee bills only its materials; the member adds a fee line by hand if wanted.
        if (v.service_fee > 0) filled.push({ description: label, quantity: '1', price: formatNumberText(v.service_fee, language), item_type: 'service', reference_id: v.appointment_id });
        if (v.materials_total > 0) filled.push({ description: fill(t('billing.materialsForLabel'), { label }), quantity: '1', price: formatNumberText(v.materials_total, language), item_type: 'material', reference_id: v.appointment_id });
      }
      if (filled.length === 0) return void toast.info(t('billing.noPendingChargesTitle'), t('billing.noPendingChargesBody'));
      setLines(filled);
      toast.success(t('billing.pendingFilledTitle'), t('billing.pendingFilledBody'));
    } catch (e) {
      toast.error(t('common.error'), e instanceof Error ? e.message : String(e));
    }
  };

  const submit = async () => {
    if (busy) return;
    const found = check();
    setProblem(found);
    if (found || rate === null || discountValue === null) return;
    setBusy(true);
    try {
      const invoice = await createInvoice({
        patient_id: patientId,
        items: readable,
        tax_rate: rate,
        tax_base: defaults.taxBase,
        currency: defaults.currency,
        ...(defaults.rounding ? { tax_rounding: defaults.rounding } : {}),
        discount_amount: discountValue,
        due_date: dueDate || null,
        notes: notes.trim() ? notes.trim() : null,
      });
      toast.success(t('billing.invoiceCreated'), t('billing.invoiceCreatedDesc'));
      onCreated(invoice);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      setProblem(text);
      toast.error(t('common.error'), text);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      title={t('billing.createInvoice')}
      onClose={onClose}
      size="wide"
      onSubmit={() => void submit()}
      className="invoice-form"
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" type="submit" disabled={busy}>
            {busy ? t('common.loading') : t('billing.createInvoice')}
          </Button>
        </>
      }
    >
      <PatientSelect<PickablePatient>
        patients={patients}
        search={findPatients}
        value={patientId}
        onChange={(id) => setPatientId(id)}
        label={t('billing.patientRequiredLabel')}
        placeholder={t('billing.selectPatient')}
      />
      <div className="fill-pending">
        <Button size="sm" onClick={() => void fillPending()} title={t('billing.fillPendingTooltip')}>
          {t('billing.fillPending')}
        </Button>
        <small className="field-hint">{patientId ? t('billing.fillPendingTooltip') : t('billing.fillPendingNeedsPatient')}</small>
      </div>
      <fieldset className="invoice-lines">
        <legend>{t('billing.items')}</legend>
        {lines.map((line, i) => (
          <div className="invoice-line" key={i}>
            <Field label={t('billing.description')} className="line-description">
              {(c) => <input {...c} value={line.description} onChange={(e) => setLine(i, { description: e.target.value })} />}
            </Field>
            <Field label={t('billing.qty')} className="line-qty">
              {(c) => <NumberInput {...c} value={line.quantity} min={0} onChange={(v) => setLine(i, { quantity: v })} />}
            </Field>
            <Field label={t('billing.price')} className="line-price">
              {(c) => <NumberInput {...c} value={line.price} min={0} onChange={(v) => setLine(i, { price: v })} />}
            </Field>
            <output className="line-total" aria-label={t('billing.lineTotal')}>
              {lineShown(line)}
            </output>
            <Button size="sm" variant="ghost" aria-label={t('billing.removeItem')} disabled={lines.length <= 1} onClick={() => setLines((ls) => ls.filter((_, j) => j !== i))}>
              ×
            </Button>
          </div>
        ))}
        <Button size="sm" onClick={() => setLines((ls) => [...ls, emptyLine()])}>
          + {t('billing.addItem')}
        </Button>
      </fieldset>
      <div className="invoice-form-grid">
        <Field label={t('billing.taxRate')}>{(c) => <NumberInput {...c} value={taxRate} min={0} max={100} onChange={setTaxRate} />}</Field>
        <Field label={t('billing.discount')}>{(c) => <NumberInput {...c} value={discount} min={0} onChange={setDiscount} />}</Field>
        <Field label={t('billing.dueDate')} hint={t('billing.dueDateHelp')}>
          {(c) => <DateInput {...c} value={dueDate} onChange={setDueDate} />}
        </Field>
      </div>
      <Field label={t('billing.notes')}>
        {(c) => <textarea {...c} value={notes} placeholder={t('billing.optionalNotes')} onChange={(e) => setNotes(e.target.value)} />}
      </Field>
      <dl className="invoice-totals" aria-label={t('billing.totalsPreview')}>
        <dt>{t('billing.subtotal')}</dt>
        <dd data-testid="preview-subtotal">{money(subtotal)}</dd>
        {discountValue !== null && discountValue > 0 ? (
          <>
            <dt>{t('billing.discount')}</dt>
            <dd>-{money(discountValue)}</dd>
          </>
        ) : null}
        <dt>{fill(t('billing.taxWithRate'), { rate: rate === null ? '—' : rate })}</dt>
        <dd data-testid="preview-tax">{money(preview.taxAmount)}</dd>
        <dt>{t('billing.total')}</dt>
        <dd data-testid="preview-total" className="invoice-total">{money(preview.total)}</dd>
      </dl>
      {problem ? (
        <p className="form-error" role="alert">
          {problem}
        </p>
      ) : null}
    </Dialog>
  );
}
