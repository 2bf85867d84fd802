// The living style sheet: every part of the interface kit on one page, in both languages and both
// themes. The development server serves it at /styleguide.html; it is no route of the program and
// no part of the production bundle.
import { useState } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { pluralText } from '../i18n/lookup';
import { dateProblem, formatDate, todayText } from '../lib/dates';
import { Button } from '../shared/Button';
import { DataTable, type Column } from '../shared/DataTable';
import { DateInput } from '../shared/DateInput';
import { Dialog } from '../shared/Dialog';
import { EmptyState, NoPatientsEmpty } from '../shared/EmptyState';
import { CheckField, Field } from '../shared/Field';
import { LoadFailedBanner } from '../shared/LoadFailedBanner';
import { NumberInput } from '../shared/NumberInput';
import { SearchInput } from '../shared/SearchInput';
import { TableSkeleton } from '../shared/Skeleton';
import { useTheme } from '../shell/providers/ThemeProvider';
import { useConfirm } from '../shell/providers/ConfirmDialogProvider';
import { useToast } from '../shell/providers/ToastProvider';

interface Row {
  id: string;
  name: string;
  phone: string;
  born: string;
  city: string;
}

const ROWS: Row[] = [
  { id: '1', name: 'María Gómez Mora', phone: '5512345678', born: '1985-03-12', city: 'Monterrey' },
  { id: '2', name: 'Luis Soto', phone: '5587654321', born: '1979-11-02', city: 'Puebla' },
  { id: '3', name: 'Ana Ruiz', phone: '5511122233', born: '1992-07-30', city: 'Oaxaca' },
];

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="styleguide-section" aria-label={title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

/** Every kind and size of button the kit draws. */
function ButtonSection() {
  const { t } = useLanguage();
  return (
    <Section title="Button">
      <div className="row">
        <Button variant="primary">{t('common.save')}</Button>
        <Button>{t('common.cancel')}</Button>
        <Button variant="destructive">{t('common.delete')}</Button>
        <Button variant="ghost">{t('common.dismiss')}</Button>
        <Button variant="link">+ {t('patients.addIdentifier')}</Button>
        <Button variant="primary" busyText={t('common.saving')}>
          {t('common.save')}
        </Button>
        <Button disabled>{t('common.edit')}</Button>
        <Button size="sm">{t('common.edit')}</Button>
      </div>
    </Section>
  );
}

export function StyleGuide() {
  const { t, language, setLanguage } = useLanguage();
  const { isDark, setTheme } = useTheme();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [date, setDate] = useState('1985-03-12');
  const [future, setFuture] = useState('2031-01-01');
  const [rate, setRate] = useState('16');
  const [search, setSearch] = useState('');
  const [check, setCheck] = useState(true);
  const [page, setPage] = useState(0);
  const [dialog, setDialog] = useState(false);

  const columns: Column<Row>[] = [
    { key: 'name', header: t('common.name'), cell: (r) => <strong>{r.name}</strong> },
    { key: 'phone', header: t('common.phone'), cell: (r) => r.phone },
    { key: 'born', header: t('patients.dateOfBirth'), cell: (r) => formatDate(r.born, language) },
    { key: 'city', header: t('patients.city'), cell: (r) => r.city },
    {
      key: 'actions',
      header: t('common.actions'),
      align: 'end',
      cell: () => (
        <>
          <Button size="sm">{t('common.edit')}</Button>
          <Button size="sm" variant="destructive">
            {t('common.delete')}
          </Button>
        </>
      ),
    },
  ];

  return (
    <main className="styleguide app-content" data-styleguide>
      <header className="page-header styleguide-header">
        <h1>Kalvoro interface kit</h1>
        <div className="row">
          <Button variant="ghost" onClick={() => setLanguage(language === 'en' ? 'es' : 'en')}>
            {language === 'en' ? 'Español' : 'English'}
          </Button>
          <Button variant="ghost" onClick={() => setTheme(isDark ? 'light' : 'dark')}>
            {t('settings.theme')}: {isDark ? t('settings.themeDark') : t('settings.themeLight')}
          </Button>
        </div>
      </header>

      <ButtonSection />

      <Section title="Field">
        <div className="styleguide-grid">
          <Field label={t('patients.firstName')} required hint={t('signup.passwordRule')}>
            {(c) => <input {...c} defaultValue="María" />}
          </Field>
          <Field label={t('common.email')} error={t('validation.emailFormat')}>
            {(c) => <input {...c} type="email" defaultValue="not-an-email" />}
          </Field>
          <Field label={t('patients.dateOfBirth')}>{(c) => <DateInput {...c} value={date} max={todayText()} onChange={setDate} />}</Field>
          <Field label={`${t('patients.dateOfBirth')} (max ${formatDate(todayText(), language)})`} error={dateProblem(future, { max: todayText() }, t, language)}>
            {(c) => <DateInput {...c} value={future} max={todayText()} onChange={setFuture} />}
          </Field>
          <Field label={t('setup.defaultTaxRate')}>{(c) => <NumberInput {...c} value={rate} min={0} max={100} onChange={setRate} />}</Field>
          <Field label={t('patients.gender')}>
            {(c) => (
              <select {...c} defaultValue="Female">
                <option value="">{t('patients.selectPlaceholder')}</option>
                <option value="Female">{t('patients.female')}</option>
              </select>
            )}
          </Field>
        </div>
        <CheckField label={t('patients.showInactive')} checked={check} onChange={setCheck} />
        <SearchInput value={search} onChange={setSearch} label={t('patients.searchLabel')} shown={3} total={3} />
      </Section>

      <Section title="Table">
        <DataTable
          label="Sample patients"
          columns={columns}
          rows={ROWS}
          rowKey={(r) => r.id}
          total={pluralText(t, 'patients.totalCount', 53)}
          pager={{ page, pageCount: 3, onChange: setPage }}
        />
        <DataTable label="Sample patients (comfortable)" density="comfortable" columns={columns.slice(0, 4)} rows={ROWS.slice(0, 1)} rowKey={(r) => r.id} />
        <TableSkeleton label={t('patients.loading')} rows={2} columns={4} />
      </Section>

      <Section title="Dialog · Toast">
        <div className="row">
          <Button onClick={() => setDialog(true)}>{t('patients.newPatient')}</Button>
          <Button
            onClick={() =>
              confirm({
                title: t('common.delete'),
                message: t('patients.deleteConfirm').replace('{name}', 'María Gómez Mora'),
                variant: 'danger',
                confirmText: t('common.delete'),
              })
            }
          >
            {t('common.delete')}…
          </Button>
          <Button onClick={() => toast.success(t('patients.patientCreated'), t('patients.patientCreatedDesc').replace('{name}', 'María Gómez Mora'), 0)}>
            {t('patients.patientCreated')}
          </Button>
          <Button onClick={() => toast.error(t('patients.saveFailed'), 'Patient not found', 0)}>{t('patients.saveFailed')}</Button>
        </div>
      </Section>

      <Section title="Empty state · Banner">
        <NoPatientsEmpty onAdd={() => setDialog(true)} />
        <EmptyState icon="search" title={t('empty.noResultsTitle')} />
        <LoadFailedBanner onRetry={() => undefined} onDismiss={() => undefined} />
      </Section>

      {dialog ? (
        <Dialog
          title={t('patients.newPatient')}
          onClose={() => setDialog(false)}
          onSubmit={() => setDialog(false)}
          actions={
            <>
              <Button onClick={() => setDialog(false)}>{t('common.cancel')}</Button>
              <Button type="submit" variant="primary">
                {t('common.create')}
              </Button>
            </>
          }
        >
          <div className="form">
            <Field label={t('patients.firstName')} required>
              {(c) => <input {...c} />}
            </Field>
            <Field label={t('patients.dateOfBirth')}>{(c) => <DateInput {...c} value="" max={todayText()} onChange={() => undefined} />}</Field>
            <details className="disclosure">
              <summary>{t('patients.fiscalSectionTitle')}</summary>
              <Field label={t('patients.fiscalRfc')}>{(c) => <input {...c} />}</Field>
            </details>
            <Field label={t('common.notes')}>{(c) => <textarea {...c} rows={2} />}</Field>
          </div>
        </Dialog>
      ) : null}
    </main>
  );
}
