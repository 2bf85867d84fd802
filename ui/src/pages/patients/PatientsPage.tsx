import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useSearchParams } from 'react-router';
import {
  createPatient,
  cursorOf,
  deletePatient,
  getPatient,
  listPatients,
  restorePatient,
  updatePatient,
  type PatientCursor,
  type PatientListMode,
} from '../../api/patients';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, pluralText } from '../../i18n/lookup';
import { formatDate } from '../../lib/dates';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { EmptyState, NoPatientsEmpty, NoResultsEmpty } from '../../shared/EmptyState';
import { CheckField } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { SearchInput } from '../../shared/SearchInput';
import { TableSkeleton } from '../../shared/Skeleton';
import { useFormValidation } from '../../shared/useFormValidation';
import { changedEntity, usePageData, useSyncEvents, type SyncPayload } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { PatientFormDialog, patientRules } from './PatientFormDialog';
import './patients.css';
import {
  createInput,
  displayName,
  emptyForm,
  formFromPatient,
  hasUntypedIdentifier,
  identifiersOf,
  mergeRemote,
  updateInput,
  type Patient,
  type PatientFormValues,
  type TextField,
} from './patientForm';
import type { PatientIdentifier } from './patientIdentifierTypes';
import { errorMessage as message, fieldRefusal, type FieldRefusal } from '../../shared/errorMessage';
import { searchTextProblem } from '../../lib/searchText';

export const PAGE_SIZE = 25;
export const SEARCH_DELAY_MS = 300;

interface OpenForm {
  patient: Patient | null; // null: a new patient
  form: PatientFormValues;
  identifiers: PatientIdentifier[];
  snapshot: { form: PatientFormValues; identifiers: PatientIdentifier[] };
  remoteNote: boolean;
  remoteConflict: boolean;
}

const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);

/** Whether a replicated change names patients, and which one when it names a single row. */
export function patientChange(payload: SyncPayload): { id: string | null } | null {
  return changedEntity(payload, PATIENT_TYPES) ?? null;
}

export function PatientsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const [params, setParams] = useSearchParams();

  const [showArchived, setShowArchived] = useState(false);
  const [showInactive, setShowInactive] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);
  // Moving one page forward continues after the shown page's last row, so a far page is sought in
  // the list's order instead of counted off from the start.
  const [after, setAfter] = useState<{ page: number; key: PatientCursor } | null>(null);
  const [open, setOpen] = useState<OpenForm | null>(null);
  const [saving, setSaving] = useState(false);
  const [refused, setRefused] = useState<FieldRefusal | null>(null);
  const savingRef = useRef(false);
  const linkHandled = useRef(false);
  const openRef = useRef<OpenForm | null>(null);
  openRef.current = open;

  const rules = useMemo(() => patientRules(t, language), [t, language]);
  const { errors, validateField, validateAll, clearErrors } = useFormValidation(rules, t);

  // The search runs 300 ms after the text last changed; text equal to the running search (as when
  // the page opens) changes nothing, so a page turned to meanwhile stays.
  // A text longer than the system searches is not sent: the field says so and no rows are shown.
  const searchProblem = searchTextProblem(searchText, language);
  useEffect(() => {
    if (searchText === query || searchProblem !== null) return;
    // A new search starts again from the first page.
    const timer = setTimeout(() => {
      setQuery(searchText);
      setPage(0);
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText, query, searchProblem]);

  const mode: PatientListMode = showArchived ? 'archived' : showInactive ? 'all' : 'active';
  const searching = query.trim() !== '';
  const listKey = `${mode}\n${query}\n${page}`;
  const list = usePageData(
    async () => {
      const answer = await listPatients({ mode, query, offset: page * PAGE_SIZE, limit: PAGE_SIZE, after: after?.page === page ? after.key : undefined });
      return { ...answer, key: listKey };
    },
    listKey,
    {
      entities: PATIENT_TYPES,
      // A failed search keeps the list it had; a failed load shows the banner.
      onError: (text) => {
        if (!searching) return false;
        toast.error(t('patients.searchFailed'), text);
        setSearchFailed(text);
        return true;
      },
    },
  );
  // Rows are shown only while they answer the text in the field (or are being replaced by its
  // answer): after a failed or refused search no earlier rows stand under the new text.
  const [searchFailed, setSearchFailed] = useState<string | null>(null);
  useEffect(() => setSearchFailed(null), [listKey, list.data]);
  const answersText = searchProblem === null && searchFailed === null;
  const rows = answersText ? (list.data?.patients ?? []) : [];
  const total = answersText ? (list.data?.total ?? 0) : 0;
  const reload = list.reload;

  const turnPage = (next: number) => {
    // The rows shown are a key for the next page only when they answer the list and page shown now.
    const last = list.data?.key === listKey ? rows[rows.length - 1] : undefined;
    setAfter(next === page + 1 && last ? { page: next, key: cursorOf(last) } : null);
    setPage(next);
  };

  const openNew = useCallback(() => {
    const form = emptyForm();
    clearErrors();
    setOpen({ patient: null, form, identifiers: [], snapshot: { form, identifiers: [] }, remoteNote: false, remoteConflict: false });
  }, [clearErrors]);

  const openEdit = useCallback(
    (p: Patient) => {
      const form = formFromPatient(p);
      const identifiers = identifiersOf(p);
      clearErrors();
      setOpen({ patient: p, form, identifiers, snapshot: { form, identifiers }, remoteNote: false, remoteConflict: false });
    },
    [clearErrors],
  );

  // Links into the page act once the first load has finished, then leave the address.
  useEffect(() => {
    if (!list.settled) return;
    const edit = params.get('edit');
    const action = params.get('action');
    if (edit === null && action === null) {
      linkHandled.current = false;
      return;
    }
    // The address keeps the parameters until the router applies the replacement.
    if (linkHandled.current) return;
    linkHandled.current = true;
    const next = new URLSearchParams(params);
    next.delete('edit');
    next.delete('action');
    setParams(next, { replace: true });
    if (action === 'new' && hasPermission('patients:create')) openNew();
    if (edit !== null) {
      const listed = rows.find((r) => r.id === edit);
      if (listed) openEdit(listed);
      else
        getPatient(edit).then(
          (p) => {
            if (!p) toast.error(t('common.error'), t('patients.editTargetMissing'));
            // A form opened while the patient was being read keeps what was typed into it.
            else if (openRef.current === null) openEdit(p);
          },
          () => toast.error(t('common.error'), t('patients.editTargetMissing')),
        );
    }
  }, [list.settled, params, setParams, rows, openNew, openEdit, hasPermission, toast, t]);

  // A replicated change of the patient whose form is open brings the stored values into it.
  useSyncEvents((payload) => {
    const change = patientChange(payload);
    const form = openRef.current;
    if (!change || !form?.patient || (change.id !== null && change.id !== form.patient.id)) return;
    const id = form.patient.id;
    getPatient(id).then(
      (fresh) => {
        if (!fresh) return;
        setOpen((cur) => {
          if (!cur || cur.patient?.id !== id) return cur;
          const m = mergeRemote(cur.snapshot, cur, fresh);
          if (!m.changed) return { ...cur, snapshot: m.snapshot };
          return { ...cur, form: m.form, identifiers: m.identifiers, snapshot: m.snapshot, remoteNote: true, remoteConflict: cur.remoteConflict || m.conflict };
        });
      },
      () => undefined,
    );
  });

  const setField = (name: TextField | 'is_active', value: string | number) => {
    setOpen((cur) => (cur ? { ...cur, form: { ...cur.form, [name]: value } } : cur));
    if (name !== 'is_active') validateField(name, value);
  };

  const save = async () => {
    if (!open || savingRef.current) return;
    if (!validateAll(open.form)) {
      toast.warning(t('patients.validationError'), t('patients.fixErrors'));
      return;
    }
    if (hasUntypedIdentifier(open.identifiers)) {
      toast.warning(t('patients.validationError'), t('patients.identifierTypeRequired'));
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setRefused(null);
    try {
      if (open.patient) {
        const saved = await updatePatient(open.patient.id, updateInput(open.snapshot, open.form, open.identifiers));
        toast.success(t('patients.patientUpdated'), fill(t('patients.patientUpdatedDesc'), { name: displayName(saved) }));
      } else {
        const saved = await createPatient(createInput(open.form, open.identifiers));
        toast.success(t('patients.patientCreated'), fill(t('patients.patientCreatedDesc'), { name: displayName(saved) }));
      }
      setOpen(null);
      reload();
    } catch (e) {
      setRefused(fieldRefusal(e));
      toast.error(t('patients.saveFailed'), message(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const askDelete = (p: Patient) => {
    const name = displayName(p);
    confirm({
      title: t('common.delete'),
      message: fill(t('patients.deleteConfirm'), { name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deletePatient(p.id);
          toast.success(t('patients.patientDeleted'), fill(t('patients.patientDeletedDesc'), { name }));
          reload();
        } catch (e) {
          toast.error(t('patients.deleteFailed'), message(e));
        }
      },
    });
  };

  const askRestore = (p: Patient) => {
    const name = displayName(p);
    confirm({
      title: t('patients.restore'),
      message: fill(t('patients.restoreConfirm'), { name }),
      variant: 'info',
      confirmText: t('patients.restore'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          if (await restorePatient(p.id)) toast.success(t('patients.patientRestored'), fill(t('patients.patientRestoredDesc'), { name }));
          else toast.warning(t('patients.restoreNoop'));
        } catch (e) {
          toast.error(t('patients.restoreFailed'), message(e));
        }
        reload();
      },
    });
  };

  const genderText = (g: string) => t(`patients.${g.toLowerCase()}`, g);
  const pageCount = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const canCreate = hasPermission('patients:create');
  const canEdit = hasPermission('patients:edit');
  const canDelete = hasPermission('patients:delete');

  // The name opens the patient's chart.
  const columns: Column<Patient>[] = [
    {
      key: 'name',
      header: t('common.name'),
      grow: true,
      cell: (p) => (
        <>
          <Link className="patient-name" to={`/patients/${encodeURIComponent(p.id)}`}>
            {displayName(p)}
          </Link>
          {p.is_active === 0 ? <span className="patients-badge">{t('patients.inactive')}</span> : null}
          {p.gender ? <span className="muted"> · {genderText(p.gender)}</span> : null}
        </>
      ),
    },
    {
      key: 'contact',
      header: t('patients.contact'),
      className: 'patients-contact',
      cell: (p) => (
        <span className="cell-clip" title={[p.email, p.phone].filter(Boolean).join(' · ') || undefined}>
          <span>{p.email || '-'}</span>
          <span className="muted"> · {p.phone || '-'}</span>
        </span>
      ),
    },
    { key: 'birth', header: t('patients.dateOfBirth'), cell: (p) => formatDate(p.date_of_birth, language) || '-' },
    { key: 'city', header: t('patients.city'), cell: (p) => p.city || '-' },
    {
      key: 'actions',
      header: t('common.actions'),
      align: 'end',
      className: 'patients-actions',
      cell: (p) =>
        showArchived ? (
          canEdit ? (
            <Button size="sm" onClick={() => askRestore(p)}>
              {t('patients.restore')}
            </Button>
          ) : null
        ) : (
          <>
            {canEdit ? (
              <Button size="sm" onClick={() => openEdit(p)}>
                {t('common.edit')}
              </Button>
            ) : null}
            {canDelete ? (
              <Button size="sm" variant="destructive" onClick={() => askDelete(p)}>
                {t('common.delete')}
              </Button>
            ) : null}
          </>
        ),
    },
  ];

  return (
    <section className="patients-page">
      <header className="page-header patients-header">
        <div>
          <h1>{t('patients.title')}</h1>
          <p className="muted">{t('patients.subtitle')}</p>
        </div>
        {canCreate ? (
          <Button variant="primary" onClick={openNew}>
            {t('patients.addPatient')}
          </Button>
        ) : null}
      </header>

      <div className="patients-toolbar">
        <SearchInput value={searchText} onChange={setSearchText} label={t('patients.searchLabel')} placeholder={t('patients.searchPlaceholder')} />
        <CheckField
          label={t('patients.showInactive')}
          checked={showInactive}
          disabled={showArchived}
          onChange={(v) => {
            setShowInactive(v);
            setPage(0);
          }}
        />
        <CheckField
          label={t('patients.showArchived')}
          checked={showArchived}
          onChange={(v) => {
            setShowArchived(v);
            setPage(0);
          }}
        />
      </div>

      {showArchived ? <p className="notice">{t('patients.archivedNote')}</p> : null}

      {searchProblem !== null ? (
        <p role="alert" className="notice notice-error">
          {searchProblem}
        </p>
      ) : searchFailed !== null ? (
        <LoadFailedBanner message={`${t('patients.searchFailed')}: ${searchFailed}`} onRetry={reload} />
      ) : list.error !== null ? (
        <LoadFailedBanner message={`${t('patients.loadFailed')}: ${list.error}`} onRetry={reload} />
      ) : list.loading && rows.length === 0 ? (
        <TableSkeleton label={t('patients.loading')} rows={5} columns={5} />
      ) : rows.length === 0 ? (
        searching ? (
          <NoResultsEmpty query={query} />
        ) : showArchived ? (
          <EmptyState icon="patients" title={t('patients.archivedEmpty')} />
        ) : (
          <NoPatientsEmpty onAdd={canCreate ? openNew : undefined} />
        )
      ) : (
        <DataTable
          label={t('patients.title')}
          className="patients-table"
          columns={columns}
          rows={rows}
          rowKey={(p) => p.id}
          busy={list.loading}
          total={pluralText(t, 'patients.totalCount', total)}
          pager={{ page, pageCount, onChange: turnPage, label: t('patients.pagination') }}
        />
      )}

      {open ? (
        <PatientFormDialog
          editing={open.patient !== null}
          form={open.form}
          identifiers={open.identifiers}
          errors={errors}
          refusal={refused}
          saving={saving}
          remoteNote={open.remoteNote}
          remoteConflict={open.remoteConflict}
          onField={setField}
          onBlurField={(name) => validateField(name, open.form[name])}
          onIdentifiers={(identifiers) => setOpen((cur) => (cur ? { ...cur, identifiers } : cur))}
          onSubmit={() => void save()}
          onClose={() => setOpen(null)}
        />
      ) : null}
    </section>
  );
}
