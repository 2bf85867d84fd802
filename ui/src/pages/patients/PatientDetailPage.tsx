import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { Link, useNavigate, useParams, useSearchParams } from 'react-router';
import { patientAppointments, type Appointment } from '../../api/appointments';
import { patientInvoices } from '../../api/billing';
import { deleteDocument, patientDocuments, pickSavePath, saveDocumentToPath, type Document } from '../../api/documents';
import { getPatient, patientFollowups, patientHistory, patientTreatmentProgress, type PatientFollowup, type PatientHistoryEntry } from '../../api/patients';
import { patientNotes, type ClinicalRecord } from '../../api/records';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatClockTime } from '../../lib/clockTime';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel, quantityWithUnit, recordTypeLabel } from '../../lib/labels';
import { formatMoney, formatMoneyIn } from '../../lib/moneyFormat';
import { Button } from '../../shared/Button';
import { CurrencyTotalsView } from '../../shared/CurrencyTotals';
import { EmptyState } from '../../shared/EmptyState';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { Pager, paginateItems } from '../../shared/pagination';
import { usePageData } from '../../shared/usePageData';
import type { InvoiceDetail, Patient, TreatmentProgress } from '../../shell/generated/commands';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { UploadDialog } from '../documents/DocumentsPage';
import { categoryLabel, formatSize, parseCategories, uploadedText } from '../documents/documentModel';
import { ageOn, billingSummary, CHART_PAGE_SIZE, CHART_TABS, chartDate, tabFromParam, type ChartTab } from './chartModel';
import { FollowupsPanel } from './FollowupsPanel';
import { displayName } from './patientForm';
import { identifierLabel, readIdentifiers } from './patientIdentifierTypes';
import './patients.css';
import { errorMessage as message } from '../../shared/errorMessage';

/** What one opening of the chart read; a read that failed leaves its list empty and names itself. */
interface ChartData {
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

const CHART_ENTITIES: ReadonlySet<string> = new Set([
  'patient', 'patients', 'appointment', 'appointments', 'record', 'records', 'invoice', 'invoices',
  'document', 'documents', 'patient_followup', 'patient_followups', 'appointment_service', 'appointment_services',
]);

async function loadChart(id: string): Promise<ChartData> {
  const failed: string[] = [];
  const soft = <T,>(name: string, read: Promise<T[]>): Promise<T[]> =>
    read.catch(() => {
      failed.push(name);
      return [];
    });
  const [patient, appointments, records, invoices, history, progress, followups, documents] = await Promise.all([
    getPatient(id).then(
      (p) => ({ p, e: null as string | null }),
      (e: unknown) => ({ p: null, e: message(e) }),
    ),
    soft('appointments', patientAppointments(id)),
    soft('records', patientNotes(id)),
    soft('invoices', patientInvoices(id)),
    soft('history', patientHistory(id)),
    soft('treatment_progress', patientTreatmentProgress(id)),
    soft('followups', patientFollowups(id)),
    soft('documents', patientDocuments(id)),
  ]);
  const order = ['appointments', 'records', 'invoices', 'history', 'treatment_progress', 'followups', 'documents'];
  failed.sort((a, b) => order.indexOf(a) - order.indexOf(b));
  return { patient: patient.p, patientError: patient.e, appointments, records, invoices, history, progress, followups, documents, failed };
}

const APPOINTMENT_TONE: Readonly<Record<string, string>> = { scheduled: 'blue', confirmed: 'green', completed: 'grey', cancelled: 'red', 'no-show': 'yellow' };
const INVOICE_TONE: Readonly<Record<string, string>> = { draft: 'grey', sent: 'blue', partial: 'yellow', paid: 'green', overdue: 'red', cancelled: 'red' };

function Badge({ tone, children }: { tone: string | undefined; children: ReactNode }) {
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

export function PatientDetailPage() {
  const { id = '' } = useParams();
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const navigate = useNavigate();
  const { hasPermission } = useAccess();
  const { hasSpecialty, documentCategories } = useSpecialty();
  const categories = useMemo(() => parseCategories(documentCategories), [documentCategories]);
  const [params, setParams] = useSearchParams();
  const tab = tabFromParam(params.get('tab'));
  const [pages, setPages] = useState<Record<string, number>>({});
  const [uploading, setUploading] = useState(false);

  const chart = usePageData(() => loadChart(id), id, { entities: CHART_ENTITIES });
  const data = chart.data;

  // A different patient starts every list on its first page, with the document form closed.
  useEffect(() => {
    setPages({});
    setUploading(false);
  }, [id]);

  const selectTab = (next: ChartTab) => {
    const p = new URLSearchParams(params);
    if (next === 'overview') p.delete('tab');
    else p.set('tab', next);
    setParams(p, { replace: true });
  };
  const pageOf = (name: string) => pages[name] ?? 0;
  const setPage = (name: string) => (p: number) => setPages((cur) => ({ ...cur, [name]: p }));

  if (!data || data.patient === null) {
    if (!chart.settled || (chart.loading && !data)) return <LoadingView text={t('patients.loadingDetails')} />;
    const failure = data?.patientError ?? chart.error;
    return (
      <section className="patient-chart">
        <EmptyState icon="patients" title={failure ?? t('patients.notFound')} action={{ label: t('patients.backToPatients'), onClick: () => navigate('/patients') }} />
        {failure ? (
          <div className="chart-retry">
            <Button onClick={chart.reload}>{t('common.retry')}</Button>
          </div>
        ) : null}
      </section>
    );
  }

  const p = data.patient;
  const completed = data.appointments.filter((a) => a.status === 'completed').length;
  const summary = billingSummary(data.invoices.map((d) => d.invoice));
  const age = p.date_of_birth ? ageOn(p.date_of_birth) : null;
  const identifiers = readIdentifiers(p);
  const cityLine = [p.city, p.postal_code].filter(Boolean).join(', ');
  const address = p.address || cityLine ? (
    <>
      {p.address}
      {p.address && cityLine ? <br /> : null}
      {cityLine}
    </>
  ) : null;

  const quickActions: Array<{ key: string; label: string; to: string; show: boolean }> = [
    { key: 'appointment', label: t('patients.quickActions.newAppointment'), to: `/appointments?patient=${id}&action=new`, show: true },
    { key: 'invoice', label: t('patients.quickActions.newInvoice'), to: `/billing?patient=${id}&action=new`, show: true },
    { key: 'history', label: t('patients.quickActions.visitHistory'), to: `/records?patient=${id}`, show: true },
    { key: 'odontogram', label: t('patients.quickActions.odontogram'), to: `/odontogram?patient=${id}`, show: hasSpecialty('dental') },
    { key: 'growth', label: t('patients.quickActions.growth'), to: `/growth?patient=${id}`, show: hasSpecialty('pediatrics') },
    { key: 'progress', label: t('patients.quickActions.progress'), to: `/physio-progress?patient=${id}`, show: hasSpecialty('physiotherapy') },
  ];

  const tabLabel: Record<ChartTab, string> = {
    overview: t('patients.overview'),
    history: t('patients.history'),
    appointments: t('patients.appointments'),
    records: t('patients.records'),
    billing: t('patients.billing'),
    documents: t('patients.documents'),
    followups: t('patients.followups'),
  };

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
          chart.reload();
        } catch (e) {
          toast.error(t('documents.deleteFailed'), message(e));
        }
      },
    });

  const course = (c: TreatmentProgress) => {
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
  };

  const visit = (v: PatientHistoryEntry) => (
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

  return (
    <section className="patient-chart">
      <Link to="/patients" className="chart-back">
        ← {t('patients.backToPatients')}
      </Link>
      <header className="page-header chart-header">
        <div>
          <h1>
            {displayName(p)} <Badge tone={p.is_active === 0 ? 'grey' : 'green'}>{p.is_active === 0 ? t('patients.inactive') : t('patients.active')}</Badge>
          </h1>
          <p className="muted">
            {fill(t('patients.patientSince'), { date: chartDate(p.created_at, language) })}
            {age !== null ? ` | ${fill(t('patients.yearsOld'), { age })}` : ''}
          </p>
        </div>
        {hasPermission('patients:edit') ? (
          <Button onClick={() => navigate(`/patients?edit=${encodeURIComponent(id)}`)}>{t('patients.editPatient')}</Button>
        ) : null}
      </header>

      {p.allergies && p.allergies.trim() !== '' ? (
        <div className="chart-allergy" role="alert">
          <strong>{t('patients.allergyAlertTitle')}</strong> {p.allergies}
        </div>
      ) : null}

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

      {data.failed.length > 0 ? (
        <LoadFailedBanner message={fill(t('patients.chartPartialLoad'), { items: data.failed.join(', ') })} onRetry={chart.reload} />
      ) : null}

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

      <div className="chart-tabs" role="tablist" aria-label={displayName(p)}>
        {CHART_TABS.map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            id={`chart-tab-${name}`}
            aria-selected={tab === name}
            aria-controls="chart-panel"
            className={tab === name ? 'chart-tab active' : 'chart-tab'}
            onClick={() => selectTab(name)}
          >
            {tabLabel[name]}
          </button>
        ))}
      </div>

      <div className="chart-panel" role="tabpanel" id="chart-panel" aria-labelledby={`chart-tab-${tab}`}>
        {tab === 'overview' ? (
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
        ) : null}

        {tab === 'history' && data.progress.length > 0 ? (
          <section className="chart-progress" aria-labelledby="chart-progress-title">
            <h2 id="chart-progress-title">{t('patients.treatmentProgressTitle')}</h2>
            <PagedList
              items={data.progress}
              label={t('patients.progressPagination')}
              page={pageOf('treatment_progress')}
              onPage={setPage('treatment_progress')}
              render={course}
              empty={null}
            />
          </section>
        ) : null}
        {tab === 'history' ? (
          <PagedList
            items={data.history}
            label={t('patients.historyPagination')}
            page={pageOf('history')}
            onPage={setPage('history')}
            render={visit}
            empty={<p className="muted">{t('patients.historyEmptyChart')}</p>}
          />
        ) : null}

        {tab === 'appointments' ? (
          <PagedList
            items={data.appointments}
            label={t('patients.appointmentsPagination')}
            page={pageOf('appointments')}
            onPage={setPage('appointments')}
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
        ) : null}

        {tab === 'records' ? (
          <PagedList
            items={data.records}
            label={t('patients.recordsPagination')}
            page={pageOf('records')}
            onPage={setPage('records')}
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
        ) : null}

        {tab === 'billing' ? (
          <PagedList
            items={data.invoices}
            label={t('patients.invoicesPagination')}
            page={pageOf('billing')}
            onPage={setPage('billing')}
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
        ) : null}

        {tab === 'documents' ? (
          <section>
            <div className="chart-section-head">
              <h2>
                {t('patients.documents')} ({data.documents.length})
              </h2>
              {hasPermission('records:create') ? (
                <Button variant="primary" onClick={() => setUploading(true)}>
                  {t('patients.addDocument')}
                </Button>
              ) : null}
            </div>
            <PagedList
              items={data.documents}
              label={t('patients.documentsPagination')}
              page={pageOf('documents')}
              onPage={setPage('documents')}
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
        ) : null}

        {tab === 'followups' ? <FollowupsPanel patientId={id} followups={data.followups} onChanged={chart.reload} /> : null}
      </div>

      {uploading ? (
        <UploadDialog
          categories={categories}
          patients={[p]}
          initialPatientId={id}
          onClose={() => setUploading(false)}
          onUploaded={() => {
            setUploading(false);
            chart.reload();
          }}
        />
      ) : null}
    </section>
  );
}

export default PatientDetailPage;
