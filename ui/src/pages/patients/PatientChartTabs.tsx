// The tabs of a patient's chart, one view each, and the pieces they share.
import type { ReactNode } from 'react';
import type { Appointment } from '../../api/appointments';
import { deleteDocument, pickSavePath, saveDocumentToPath, type Document } from '../../api/documents';
import type { PatientFollowup, PatientHistoryEntry } from '../../api/patients';
import type { ClinicalRecord } from '../../api/records';
import { useLanguage, type LanguageValue } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatClockTime } from '../../lib/clockTime';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel, quantityWithUnit, recordTypeLabel } from '../../lib/labels';
import { formatMoney, formatMoneyIn } from '../../lib/moneyFormat';
import { Button } from '../../shared/Button';
import { CurrencyTotalsView } from '../../shared/CurrencyTotals';
import { Pager, paginateItems } from '../../shared/pagination';
import type { InvoiceDetail, Patient, TreatmentProgress } from '../../shell/generated/commands';
import { Link } from 'react-router';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { categoryLabel, formatSize, uploadedText, type parseCategories } from '../documents/documentModel';
import { billingSummary, CHART_PAGE_SIZE, chartDate } from './chartModel';
import { identifierLabel, readIdentifiers } from './patientIdentifierTypes';
import { errorMessage as message } from '../../shared/errorMessage';

/** What one opening of the chart read; a read that failed leaves its list empty and names itself. */
export interface ChartData {
  patient: Patient | null;
  patientError: string | null;
  appointments: Appointment[];
  records: ClinicalRecord[];
  invoices: InvoiceDetail[];
  history: PatientHistoryEntry[];
  progress: TreatmentProgress[];
  followups: PatientFollowup[];
  documents: Document[];
  failed: string[];
}

/** The page each list of the chart shows, by list. */
export interface ChartPages {
  pageOf: (name: string) => number;
  setPage: (name: string) => (p: number) => void;
}

type Texts = Pick<LanguageValue, 't' | 'language'>;

const APPOINTMENT_TONE: Readonly<Record<string, string>> = { scheduled: 'blue', confirmed: 'green', completed: 'grey', cancelled: 'red', 'no-show': 'yellow' };
const INVOICE_TONE: Readonly<Record<string, string>> = { draft: 'grey', sent: 'blue', partial: 'yellow', paid: 'green', overdue: 'red', cancelled: 'red' };

export function Badge({ tone, children }: { tone: string | undefined; children: ReactNode }) {
  return <span className={`chart-badge chart-badge-${tone ?? 'grey'}`}>{children}</span>;
}

/** One tab's list, ten to a page, with its pager. */
function PagedList<T>({ items, label, page, onPage, render, empty }: { items: readonly T[]; label: string; page: number; onPage: (p: number) => void; render: (item: T) => ReactNode; empty: ReactNode }) {
  if (items.length === 0) return <>{empty}</>;
  const w = paginateItems(items, CHART_PAGE_SIZE, page);
  return (
    <>
      <ul className="chart-list">{w.items.map(render)}</ul>
      <Pager page={w.page} pageCount={w.pageCount} onChange={onPage} label={label} />
    </>
  );
}

function InfoRow({ label, value }: { label: string; value: ReactNode }) {
  if (value === null || value === undefined || value === '') return null;
  return (
    <div className="chart-info-row">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

/** The totals of the chart: visits, those completed, billed and outstanding. */
export function ChartSummary({ data }: { data: ChartData }) {
  const { t } = useLanguage();
  const completed = data.appointments.filter((a) => a.status === 'completed').length;
  const summary = billingSummary(data.invoices.map((d) => d.invoice));
  return (
    <div className="chart-summary">
      <div className="card">
        <span className="muted">{t('patients.totalVisits')}</span>
        <strong data-figure="visits">{data.appointments.length}</strong>
      </div>
      <div className="card">
        <span className="muted">{t('patients.completed')}</span>
        <strong data-figure="completed">{completed}</strong>
      </div>
      <div className="card">
        <span className="muted">{t('patients.totalBilled')}</span>
        <strong>{summary.billed.length > 0 ? <CurrencyTotalsView totals={summary.billed} /> : '-'}</strong>
      </div>
      <div className="card">
        <span className="muted">{t('patients.outstanding')}</span>
        <strong className={summary.owing ? 'chart-owing' : 'chart-settled'}>
          {summary.outstanding.length > 0 ? <CurrencyTotalsView totals={summary.outstanding} /> : '-'}
        </strong>
        {summary.credit.length > 0 ? (
          <small>
            <CurrencyTotalsView totals={summary.credit} /> {t('patients.inCredit')}
          </small>
        ) : null}
      </div>
    </div>
  );
}

/** Contact, medical, emergency, identifiers, insurance and notes: each section shown when it holds something. */
export function OverviewTab({ p }: { p: Patient }) {
  const { t, language } = useLanguage();
  const identifiers = readIdentifiers(p);
  const cityLine = [p.city, p.postal_code].filter(Boolean).join(', ');
  const address = p.address || cityLine ? (
    <>
      {p.address}
      {p.address && cityLine ? <br /> : null}
      {cityLine}
    </>
  ) : null;
  return (
    <div className="chart-overview">
      {p.email || p.phone || address ? (
        <section className="card">
          <h2>{t('patients.contactInformation')}</h2>
          <dl>
            <InfoRow label={t('patients.email')} value={p.email} />
            <InfoRow label={t('patients.phone')} value={p.phone} />
            <InfoRow label={t('patients.address')} value={address} />
          </dl>
        </section>
      ) : null}
      {p.date_of_birth || p.gender || p.blood_type || p.allergies ? (
        <section className="card">
          <h2>{t('patients.medicalInformation')}</h2>
          <dl>
            <InfoRow label={t('patients.dateOfBirth')} value={chartDate(p.date_of_birth, language)} />
            <InfoRow label={t('patients.gender')} value={p.gender ? t(`patients.${p.gender.toLowerCase()}`, p.gender) : null} />
            <InfoRow label={t('patients.bloodType')} value={p.blood_type} />
            <InfoRow label={t('patients.allergies')} value={p.allergies} />
          </dl>
        </section>
      ) : null}
      {p.emergency_contact_name || p.emergency_contact_phone ? (
        <section className="card">
          <h2>{t('patients.emergencyContact')}</h2>
          <dl>
            <InfoRow label={t('patients.name')} value={p.emergency_contact_name} />
            <InfoRow label={t('patients.phone')} value={p.emergency_contact_phone} />
          </dl>
        </section>
      ) : null}
      {identifiers.length > 0 ? (
        <section className="card">
          <h2>{t('patients.identifiers')}</h2>
          <dl>
            {identifiers.map((i, n) => (
              <InfoRow key={`${i.type}-${n}`} label={identifierLabel(i.type, language)} value={i.value} />
            ))}
          </dl>
        </section>
      ) : null}
      {p.insurance_provider || p.insurance_number ? (
        <section className="card">
          <h2>{t('patients.insurance')}</h2>
          <dl>
            <InfoRow label={t('patients.provider')} value={p.insurance_provider} />
            <InfoRow label={t('patients.policyNumber')} value={p.insurance_number} />
          </dl>
        </section>
      ) : null}
      {p.notes ? (
        <section className="card">
          <h2>{t('patients.notes')}</h2>
          <p className="chart-notes">{p.notes}</p>
        </section>
      ) : null}
    </div>
  );
}

function courseRow({ t, language }: Texts, c: TreatmentProgress) {
  const done = c.is_complete === 1;
  const sessions = fill(t(c.expected_sessions === 1 ? 'patients.progressSessionsOne' : 'patients.progressSessions'), { n: c.completed_sessions, total: c.expected_sessions });
  const fraction = c.expected_sessions > 0 ? Math.min(1, c.completed_sessions / c.expected_sessions) : 0;
  return (
    <li key={c.template_id} className="chart-row card">
      <div className="chart-row-head">
        <strong>{c.template_name}</strong>
        <Badge tone={done ? 'green' : 'blue'}>{done ? t('patients.progressComplete') : t('patients.progressActive')}</Badge>
      </div>
      <p>
        {sessions}
        {c.last_session_date ? ` · ${t('patients.progressLastVisit')}: ${chartDate(c.last_session_date, language)}` : ''}
      </p>
      <div className="chart-progress-bar" role="progressbar" aria-label={`${c.template_name}: ${sessions}`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fraction * 100)}>
        <span style={{ width: `${fraction * 100}%` }} />
      </div>
    </li>
  );
}

function visitRow({ t, language }: Texts, v: PatientHistoryEntry) {
  return (
    <li key={v.appointment_id} className="chart-visit card" data-visit={v.appointment_id}>
      <div className="chart-row-head">
        <strong>
          {chartDate(v.appointment_date, language)}
          {v.appointment_time ? ` · ${formatClockTime(v.appointment_time, t)}` : ''}
        </strong>
        <span>{appointmentTypeLabel(t, v.appointment_type)}</span>
        <Badge tone={APPOINTMENT_TONE[v.status]}>{appointmentStatusLabel(t, v.status)}</Badge>
      </div>
      {v.services.length > 0 ? (
        <div className="chart-visit-group">
          <h2 className="chart-visit-heading">{t('patients.historyServices')}</h2>
          <ul>
            {v.services.map((s) => (
              <li key={s.id}>
                {s.service_name}
                {s.quantity > 1 ? ` × ${s.quantity}` : ''} — {formatMoney(s.price_at_time * s.quantity, language)}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {v.treatment_plans.length > 0 ? (
        <div className="chart-visit-group">
          <h2 className="chart-visit-heading">{t('patients.historyTreatments')}</h2>
          <ul>
            {v.treatment_plans.map((s) => (
              <li key={s.id}>
                {s.template_name} ({fill(t('patients.historySessionOf'), { n: s.session_number, total: s.expected_sessions })})
                {s.is_final_session === 1 ? ` · ${t('patients.historyTreatmentDone')}` : ''}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {v.prescriptions.length > 0 ? (
        <div className="chart-visit-group">
          <h2 className="chart-visit-heading">{t('patients.historyPrescriptions')}</h2>
          <ul>
            {v.prescriptions.map((s) => (
              <li key={s.id}>
                {s.template_name}
                {s.dosage_override ? ` · ${s.dosage_override}` : ''}
                {s.dispensed_quantity !== null && s.dispensed_quantity !== undefined ? ` · ${t('patients.historyDispensed')} ${s.dispensed_quantity}` : ''}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {v.materials_used.length > 0 ? (
        <div className="chart-visit-group">
          <h2 className="chart-visit-heading">{t('patients.historyMaterials')}</h2>
          <ul>
            {v.materials_used.map((m) => (
              <li key={m.id}>
                {m.item_name}: {quantityWithUnit(t, String(m.quantity_used), m.quantity_used, m.item_unit)}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {v.invoices.length > 0 ? (
        <div className="chart-visit-group">
          <h2 className="chart-visit-heading">{t('patients.historyInvoices')}</h2>
          <ul>
            {v.invoices.map((i) => (
              <li key={i.id}>
                {i.invoice_number} <Badge tone={INVOICE_TONE[i.status]}>{invoiceStatusLabel(t, i.status)}</Badge>{' '}
                {formatMoneyIn(i.total_amount, language, i.currency)}
                {i.status !== 'cancelled' && i.balance_due > 0 ? ` (${t('patients.historyBalance')}: ${formatMoneyIn(i.balance_due, language, i.currency)})` : ''}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </li>
  );
}

/** The courses of treatment under way, then the visits, newest first. */
export function HistoryTab({ data, pages }: { data: ChartData; pages: ChartPages }) {
  const texts = useLanguage();
  const { t } = texts;
  const { pageOf, setPage } = pages;
  return (
    <>
      {data.progress.length > 0 ? (
        <section className="chart-progress" aria-labelledby="chart-progress-title">
          <h2 id="chart-progress-title">{t('patients.treatmentProgressTitle')}</h2>
          <PagedList
            items={data.progress}
            label={t('patients.progressPagination')}
            page={pageOf('treatment_progress')}
            onPage={setPage('treatment_progress')}
            render={(c) => courseRow(texts, c)}
            empty={null}
          />
        </section>
      ) : null}
      <PagedList
        items={data.history}
        label={t('patients.historyPagination')}
        page={pageOf('history')}
        onPage={setPage('history')}
        render={(v) => visitRow(texts, v)}
        empty={<p className="muted">{t('patients.historyEmptyChart')}</p>}
      />
    </>
  );
}

export function AppointmentsTab({ items, pages }: { items: Appointment[]; pages: ChartPages }) {
  const { t, language } = useLanguage();
  return (
    <PagedList
      items={items}
      label={t('patients.appointmentsPagination')}
      page={pages.pageOf('appointments')}
      onPage={pages.setPage('appointments')}
      empty={<p className="muted">{t('patients.noAppointmentsFound')}</p>}
      render={(a) => (
        <li key={a.id} className="chart-row card">
          <div className="chart-row-head">
            <strong>{chartDate(a.date, language)}</strong>
            <span>{formatClockTime(a.start_time, t)}</span>
            <span>{appointmentTypeLabel(t, a.appointment_type)}</span>
            {a.service_fee ? <span>{formatMoney(a.service_fee, language)}</span> : null}
            <Badge tone={APPOINTMENT_TONE[a.status ?? '']}>{appointmentStatusLabel(t, a.status)}</Badge>
          </div>
          {a.notes ? <p>{a.notes}</p> : null}
        </li>
      )}
    />
  );
}

export function RecordsTab({ items, pages }: { items: ClinicalRecord[]; pages: ChartPages }) {
  const { t, language } = useLanguage();
  return (
    <PagedList
      items={items}
      label={t('patients.recordsPagination')}
      page={pages.pageOf('records')}
      onPage={pages.setPage('records')}
      empty={<p className="muted">{t('patients.noNotesFound')}</p>}
      render={(r) => (
        <li key={r.id} className="chart-row card" data-record={r.id}>
          <div className="chart-row-head">
            <Badge tone="blue">{recordTypeLabel(t, r.record_type)}</Badge>
            <strong>{r.title}</strong>
            <span className="muted">{chartDate(r.created_at, language)}</span>
          </div>
          <p className="chart-notes">{r.content}</p>
        </li>
      )}
    />
  );
}

export function BillingTab({ items, pages }: { items: InvoiceDetail[]; pages: ChartPages }) {
  const { t, language } = useLanguage();
  return (
    <PagedList
      items={items}
      label={t('patients.invoicesPagination')}
      page={pages.pageOf('billing')}
      onPage={pages.setPage('billing')}
      empty={<p className="muted">{t('patients.noInvoicesFound')}</p>}
      render={({ invoice: i }) => {
        const due = i.total - (i.amount_paid ?? 0);
        return (
          <li key={i.id} className="chart-row card">
            <div className="chart-row-head">
              <strong>{i.invoice_number}</strong>
              <span className="muted">{chartDate(i.issue_date, language)}</span>
              <span>{formatMoneyIn(i.total, language, i.currency)}</span>
              {i.status !== 'cancelled' && due > 0 ? (
                <span className="chart-owing">
                  {t('patients.due')}: {formatMoneyIn(due, language, i.currency)}
                </span>
              ) : null}
              <Badge tone={INVOICE_TONE[i.status]}>{invoiceStatusLabel(t, i.status)}</Badge>
            </div>
          </li>
        );
      }}
    />
  );
}

/** The patient's documents: added, saved to a file and deleted (asked first) from the chart. */
export function DocumentsTab({
  items,
  categories,
  pages,
  onAdd,
  onChanged,
}: {
  items: Document[];
  categories: ReturnType<typeof parseCategories>;
  pages: ChartPages;
  onAdd: () => void;
  onChanged: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const download = async (doc: Document) => {
    try {
      const path = await pickSavePath(doc.original_filename || 'document');
      if (!path) return;
      await saveDocumentToPath(doc.id, path);
      toast.success(t('documents.downloaded'), doc.original_filename);
    } catch (e) {
      toast.error(t('documents.downloadFailed'), message(e));
    }
  };
  const askDeleteDocument = (doc: Document) =>
    confirm({
      title: t('documents.deleteTitle'),
      message: fill(t('documents.deleteNamed'), { name: doc.original_filename }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteDocument(doc.id);
          toast.success(t('documents.deleteSuccess'));
          onChanged();
        } catch (e) {
          toast.error(t('documents.deleteFailed'), message(e));
        }
      },
    });
  return (
    <section>
      <div className="chart-section-head">
        <h2>
          {t('patients.documents')} ({items.length})
        </h2>
        {hasPermission('records:create') ? (
          <Button variant="primary" onClick={onAdd}>
            {t('patients.addDocument')}
          </Button>
        ) : null}
      </div>
      <PagedList
        items={items}
        label={t('patients.documentsPagination')}
        page={pages.pageOf('documents')}
        onPage={pages.setPage('documents')}
        empty={<p className="muted">{t('patients.documentsEmpty')}</p>}
        render={(d) => (
          <li key={d.id} className="chart-row card">
            <div className="chart-row-head">
              <strong>{d.original_filename}</strong>
              <span>{categoryLabel(d.category, categories, t)}</span>
              <span className="muted">{formatSize(d.file_size)}</span>
              <span className="muted">{uploadedText(d.uploaded_at, language)}</span>
              <Button size="sm" onClick={() => void download(d)}>
                {t('documents.download')}
              </Button>
              {hasPermission('records:delete') ? (
                <Button size="sm" variant="destructive" onClick={() => askDeleteDocument(d)}>
                  {t('common.delete')}
                </Button>
              ) : null}
            </div>
            {d.description ? <p>{d.description}</p> : null}
          </li>
        )}
      />
    </section>
  );
}

/** Links to the patient's booking, billing, history and the charts of the practice's specialties. */
export function ChartQuickActions({ id }: { id: string }) {
  const { t } = useLanguage();
  const { hasSpecialty } = useSpecialty();
  const quickActions: Array<{ key: string; label: string; to: string; show: boolean }> = [
    { key: 'appointment', label: t('patients.quickActions.newAppointment'), to: `/appointments?patient=${id}&action=new`, show: true },
    { key: 'invoice', label: t('patients.quickActions.newInvoice'), to: `/billing?patient=${id}&action=new`, show: true },
    { key: 'history', label: t('patients.quickActions.visitHistory'), to: `/records?patient=${id}`, show: true },
    { key: 'odontogram', label: t('patients.quickActions.odontogram'), to: `/odontogram?patient=${id}`, show: hasSpecialty('dental') },
    { key: 'growth', label: t('patients.quickActions.growth'), to: `/growth?patient=${id}`, show: hasSpecialty('pediatrics') },
    { key: 'progress', label: t('patients.quickActions.progress'), to: `/physio-progress?patient=${id}`, show: hasSpecialty('physiotherapy') },
  ];
  return (
    <nav className="chart-quick" aria-label={t('patients.quickActions.title')}>
      <span>{t('patients.quickActions.title')}:</span>
      {quickActions
        .filter((a) => a.show)
        .map((a) => (
          <Link key={a.key} to={a.to}>
            {a.label}
          </Link>
        ))}
    </nav>
  );
}
