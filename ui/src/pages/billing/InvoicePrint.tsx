import { useEffect, useRef, useState } from 'react';
import { getInvoice, type InvoiceDetail } from '../../api/billing';
import { getPatient } from '../../api/patients';
import { getBranding } from '../../api/practice';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/catalogue';
import { contrastTextColor } from '../../lib/colours';
import { formatMoneyIn, formatPriceIn } from '../../lib/moneyFormat';
import { Button } from '../../shared/Button';
import { printAs, printPage } from '../../shared/printAs';
import { PRINTED_SHEET } from '../../shared/sheetFonts';
import type { Branding, Patient } from '../../shell/generated/commands';
import { effectiveDiscount, methodLabel, pdfTitle, shownTaxRate, statusLabel } from './invoiceView';
import { formatStoredLineText } from '../../lib/dates';
import { useDialogFocus } from '../../shared/Dialog';

interface Loaded {
  detail: InvoiceDetail;
  branding: Branding | null;
  patient: Patient | null;
}

/** The invoice as printed: a full-screen preview whose sheet alone goes to the printer (A4 or Letter). */
export function InvoicePrint({ invoiceId, onClose }: { invoiceId: string; onClose: () => void }) {
  const { t, language } = useLanguage();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    Promise.all([getInvoice(invoiceId), getBranding()])
      .then(async ([detail, branding]) => {
        const patient = await getPatient(detail.invoice.patient_id).catch(() => null);
        if (!gone) setLoaded({ detail, branding: branding as Branding | null, patient });
      })
      .catch((e: unknown) => !gone && setProblem(e instanceof Error ? e.message : String(e)));
    return () => {
      gone = true;
    };
  }, [invoiceId]);

  useEffect(() => {
    document.body.classList.add('printing-invoice');
    return () => document.body.classList.remove('printing-invoice');
  }, []);
  // A modal over the invoice: Escape closes the preview (not the invoice under it), and closing it
  // returns the focus to where the member was.
  const screenRef = useRef<HTMLDivElement>(null);
  useDialogFocus(screenRef, { onEscape: onClose });

  const exportPdf = () => {
    printAs(pdfTitle(loaded?.detail ?? null, loaded?.patient?.first_name ?? null, loaded?.patient?.last_name ?? null, t));
  };

  if (problem || !loaded) {
    return (
      <div ref={screenRef} className="invoice-print-screen" role="dialog" aria-modal="true" aria-label={t('invoice.preview')} tabIndex={-1}>
        {problem ? (
          <div className="invoice-print-failed">
            <p>{t('invoice.loadFailed')}</p>
            <p className="muted">{problem}</p>
            <Button onClick={onClose}>{t('invoice.close')}</Button>
          </div>
        ) : (
          <p>{t('invoice.loading')}</p>
        )}
      </div>
    );
  }

  const { detail, branding, patient } = loaded;
  const inv = detail.invoice;
  const primary = branding?.primary_color || '#0066CC';
  const money = (v: number) => formatMoneyIn(v, language, inv.currency);
  const longDate = (d: string) => {
    const [y, m, day] = d.slice(0, 10).split('-').map(Number);
    if (!y || !m || !day) return d;
    return new Intl.DateTimeFormat(localeOf(language), { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }).format(Date.UTC(y, m - 1, day));
  };
  const name = branding?.practice_name?.trim() || '';
  const place = [branding?.city, branding?.state, branding?.postal_code].filter((s) => s && s.trim()).join(', ');
  const discount = effectiveDiscount(detail);
  const paid = inv.amount_paid ?? 0;
  const balance = inv.total - paid;
  const thanks = branding?.invoice_thank_you === null || branding?.invoice_thank_you === undefined ? null : branding.invoice_thank_you || t('invoice.thankYou');

  return (
    <div ref={screenRef} className="invoice-print-screen" role="dialog" aria-modal="true" aria-label={t('invoice.preview')} tabIndex={-1}>
      <div className="invoice-print-bar">
        <Button onClick={onClose}>← {t('invoice.back')}</Button>
        <strong>{t('invoice.preview')}</strong>
        <Button onClick={exportPdf} title={t('invoice.exportPdfTooltip')}>
          {t('invoice.exportPdf')}
        </Button>
        <Button variant="primary" onClick={printPage}>
          {t('invoice.print')}
        </Button>
      </div>
      <article className={`invoice-sheet ${PRINTED_SHEET}`} style={{ ['--sheet-primary' as string]: primary }}>
        <header className="sheet-head">
          <div className="sheet-practice">
            {branding?.logo_path ? (
              <img className="sheet-logo" src={branding.logo_path} alt="" />
            ) : (
              <span className="sheet-logo sheet-initial" style={{ background: primary, color: contrastTextColor(primary) }}>
                {(name[0] ?? 'P').toUpperCase()}
              </span>
            )}
            <div>
              <h1 className="sheet-name">{name}</h1>
              {[branding?.tagline, branding?.address, place, branding?.country, branding?.phone, branding?.email, branding?.website]
                .filter((s): s is string => !!s && !!s.trim())
                .map((s) => (
                  <p key={s}>{s}</p>
                ))}
              {branding?.tax_id ? (
                <p>
                  {t('invoice.taxId')}: {branding.tax_id}
                </p>
              ) : null}
            </div>
          </div>
          <div className="sheet-meta">
            <h2>{t('invoice.title')}</h2>
            <p className="sheet-number">#{inv.invoice_number}</p>
            <p>
              {t('invoice.issueDate')}: {longDate(inv.issue_date)}
            </p>
            {inv.due_date ? (
              <p>
                {t('invoice.dueDate')}: {longDate(inv.due_date)}
              </p>
            ) : null}
            <span className={`sheet-status sheet-status-${inv.status}`}>{statusLabel(t, inv.status).toUpperCase()}</span>
          </div>
        </header>
        <section className="sheet-bill-to">
          <h3>{t('invoice.billTo')}</h3>
          <p>{patient ? `${patient.first_name} ${patient.last_name}` : detail.patient_name}</p>
          {patient?.address ? <p>{patient.address}</p> : null}
          {patient && (patient.city || patient.postal_code) ? <p>{[patient.city, patient.postal_code].filter(Boolean).join(', ')}</p> : null}
          {patient?.email ? <p>{patient.email}</p> : null}
          {patient?.phone ? <p>{patient.phone}</p> : null}
          {patient?.id_number?.trim() ? (
            <p>
              {patient.id_type?.trim() || t('invoice.taxId')}: {patient.id_number}
            </p>
          ) : null}
        </section>
        <table className="sheet-lines">
          <thead>
            <tr>
              <th scope="col">{t('invoice.description')}</th>
              <th scope="col" className="num">{t('invoice.qty')}</th>
              <th scope="col" className="num">{t('invoice.unitPrice')}</th>
              <th scope="col" className="num">{t('invoice.total')}</th>
            </tr>
          </thead>
          <tbody>
            {detail.items.map((item) => (
              <tr key={item.id}>
                <td>{formatStoredLineText(item.description, language)}</td>
                <td className="num">{item.quantity}</td>
                <td className="num">{formatPriceIn(item.unit_price, language, inv.currency)}</td>
                <td className="num">{money(item.total)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <dl className="sheet-totals">
          <dt>{t('invoice.subtotal')}</dt>
          <dd>{money(inv.subtotal)}</dd>
          {discount > 0 ? (
            <>
              <dt>{t('invoice.discount')}</dt>
              <dd>-{money(discount)}</dd>
            </>
          ) : null}
          {(inv.tax_amount ?? 0) > 0 ? (
            <>
              <dt>
                {branding?.default_tax_name?.trim() || t('invoice.tax')} ({shownTaxRate(detail)}%)
              </dt>
              <dd>{money(inv.tax_amount ?? 0)}</dd>
            </>
          ) : null}
          <dt className="sheet-total">{t('invoice.total')}</dt>
          <dd className="sheet-total">{money(inv.total)}</dd>
          {paid > 0 ? (
            <>
              <dt>{t('invoice.amountPaid')}</dt>
              <dd>-{money(paid)}</dd>
            </>
          ) : null}
          {balance > 0 && inv.status !== 'cancelled' ? (
            <>
              <dt className="sheet-balance" style={{ background: primary, color: contrastTextColor(primary) }}>
                {t('invoice.balanceDue')}
              </dt>
              <dd className="sheet-balance" style={{ background: primary, color: contrastTextColor(primary) }}>
                {money(balance)}
              </dd>
            </>
          ) : null}
        </dl>
        {detail.payments.length > 0 ? (
          <section>
            <h3>{t('invoice.paymentHistory')}</h3>
            <ul className="sheet-payments">
              {detail.payments.map((p) => (
                <li key={p.id}>
                  {longDate(p.payment_date)} {t('invoice.via')} {methodLabel(t, p.payment_method)}
                  {p.reference_number ? ` (${t('invoice.ref')} ${p.reference_number})` : ''} <strong>{money(p.amount)}</strong>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {inv.notes ? (
          <section>
            <h3>{t('invoice.notes')}</h3>
            <p>{inv.notes}</p>
          </section>
        ) : null}
        {branding?.invoice_footer ? <p className="sheet-footer">{branding.invoice_footer}</p> : null}
        {thanks ? <p className="sheet-thanks">{thanks}</p> : null}
      </article>
    </div>
  );
}
