import { useEffect, useMemo, useState } from 'react';
import { Link, useNavigate, useParams, useSearchParams } from 'react-router';
import { patientAppointments } from '../../api/appointments';
import { patientInvoices } from '../../api/billing';
import { patientDocuments } from '../../api/documents';
import { getPatient, patientFollowups, patientHistory, patientTreatmentProgress } from '../../api/patients';
import { patientNotes } from '../../api/records';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { EmptyState } from '../../shared/EmptyState';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { UploadDialog } from '../documents/DocumentsPage';
import { parseCategories } from '../documents/documentModel';
import { ageOn, CHART_TABS, chartDate, tabFromParam, type ChartTab } from './chartModel';
import { FollowupsPanel } from './FollowupsPanel';
import { displayName } from './patientForm';
import {
  AppointmentsTab,
  Badge,
  BillingTab,
  ChartQuickActions,
  ChartSummary,
  DocumentsTab,
  HistoryTab,
  OverviewTab,
  RecordsTab,
  type ChartData,
  type ChartPages,
} from './PatientChartTabs';
import './patients.css';
import { errorMessage as message } from '../../shared/errorMessage';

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

export function PatientDetailPage() {
  const { id = '' } = useParams();
  const { t, language } = useLanguage();
  const navigate = useNavigate();
  const { hasPermission } = useAccess();
  const { documentCategories } = useSpecialty();
  const categories = useMemo(() => parseCategories(documentCategories), [documentCategories]);
  const [params, setParams] = useSearchParams();
  const tab = tabFromParam(params.get('tab'));
  const [pageNumbers, setPageNumbers] = useState<Record<string, number>>({});
  const [uploading, setUploading] = useState(false);

  const chart = usePageData(() => loadChart(id), id, { entities: CHART_ENTITIES });
  const data = chart.data;

  // A different patient starts every list on its first page, with the document form closed.
  useEffect(() => {
    setPageNumbers({});
    setUploading(false);
  }, [id]);

  const selectTab = (next: ChartTab) => {
    const p = new URLSearchParams(params);
    if (next === 'overview') p.delete('tab');
    else p.set('tab', next);
    setParams(p, { replace: true });
  };
  const pages: ChartPages = {
    pageOf: (name: string) => pageNumbers[name] ?? 0,
    setPage: (name: string) => (p: number) => setPageNumbers((cur) => ({ ...cur, [name]: p })),
  };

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
  const age = p.date_of_birth ? ageOn(p.date_of_birth) : null;
  const tabLabel: Record<ChartTab, string> = {
    overview: t('patients.overview'),
    history: t('patients.history'),
    appointments: t('patients.appointments'),
    records: t('patients.records'),
    billing: t('patients.billing'),
    documents: t('patients.documents'),
    followups: t('patients.followups'),
  };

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

      <ChartQuickActions id={id} />

      {data.failed.length > 0 ? (
        <LoadFailedBanner message={fill(t('patients.chartPartialLoad'), { items: data.failed.join(', ') })} onRetry={chart.reload} />
      ) : null}

      <ChartSummary data={data} />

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
        {tab === 'overview' ? <OverviewTab p={p} /> : null}
        {tab === 'history' ? <HistoryTab data={data} pages={pages} /> : null}
        {tab === 'appointments' ? <AppointmentsTab items={data.appointments} pages={pages} /> : null}
        {tab === 'records' ? <RecordsTab items={data.records} pages={pages} /> : null}
        {tab === 'billing' ? <BillingTab items={data.invoices} pages={pages} /> : null}
        {tab === 'documents' ? <DocumentsTab items={data.documents} categories={categories} pages={pages} onAdd={() => setUploading(true)} onChanged={chart.reload} /> : null}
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
