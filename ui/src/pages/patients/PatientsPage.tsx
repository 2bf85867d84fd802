import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useSearchParams } from 'react-router';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { parseLocalDate } from '../../lib/dates';
import { NoPatientsEmpty, NoResultsEmpty } from '../../shared/EmptyState';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager } from '../../shared/pagination';
import { SearchInput } from '../../shared/SearchInput';
import { TableSkeleton } from '../../shared/Skeleton';
import { useFormValidation } from '../../shared/useFormValidation';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { listen } from '../../shell/bridge';
import { invokeCommand } from '../../shell/commands';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { PATIENT_RULES, PatientFormDialog } from './PatientFormDialog';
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

export const PAGE_SIZE = 25;
export const SEARCH_DELAY_MS = 300;

interface PageAnswer {
  patients: Patient[];
  total: number;
}

interface OpenForm {
  patient: Patient | null; // null: a new patient
  form: PatientFormValues;
  identifiers: PatientIdentifier[];
  snapshot: { form: PatientFormValues; identifiers: PatientIdentifier[] };
  remoteNote: boolean;
  remoteConflict: boolean;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const PATIENT_TYPES = new Set(['patient', 'patients']);

/** Whether a replicated change names patients, and which one when it names a single row. */
export function patientChange(payload: unknown): { id: string | null } | null {
  let p = payload;
  if (typeof p === 'string') {
    try {
      p = JSON.parse(p);
    } catch {
      return null;
    }
  }
  if (typeof p !== 'object' || p === null) return null;
  const r = p as { entityType?: unknown; entityId?: unknown; entityTypes?: unknown };
  if (typeof r.entityType === 'string' && PATIENT_TYPES.has(r.entityType)) {
    return { id: typeof r.entityId === 'string' ? r.entityId : null };
  }
  if (Array.isArray(r.entityTypes) && r.entityTypes.some((t) => typeof t === 'string' && PATIENT_TYPES.has(t))) return { id: null };
  return null;
}

/** The list is read one page at a time; a search narrows it on the system's side. */
function listCall(archived: boolean, inactive: boolean, query: string, page: number): [string, Record<string, unknown>] {
  const args: Record<string, unknown> = { page: { offset: page * PAGE_SIZE, limit: PAGE_SIZE } };
  const searching = query.trim() !== '';
  if (searching) args.query = query;
  if (archived) return ['get_archived_patients', args];
  if (inactive) return ['get_all_patients', args];
  return [searching ? 'search_patients' : 'get_patients', args];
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
  const [rows, setRows] = useState<Patient[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [firstLoadDone, setFirstLoadDone] = useState(false);
  const [reloadKey, setReloadKey] = useState(0);
  const [open, setOpen] = useState<OpenForm | null>(null);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const linkHandled = useRef(false);
  const openRef = useRef<OpenForm | null>(null);
  openRef.current = open;

  const startLoad = useLatestOnly();
  const { errors, validateField, validateAll, clearErrors } = useFormValidation(PATIENT_RULES, t);

  // The search runs 300 ms after the text last changed; text equal to the running search (as when
  // the page opens) changes nothing, so a page turned to meanwhile stays.
  useEffect(() => {
    if (searchText === query) return;
    // A new search starts again from the first page.
    const timer = setTimeout(() => {
      setQuery(searchText);
      setPage(0);
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText, query]);

  const reload = useCallback(() => setReloadKey((k) => k + 1), []);

  useEffect(() => {
    const current = startLoad();
    const [command, args] = listCall(showArchived, showInactive, query, page);
    const searching = query.trim() !== '';
    setLoading(true);
    invokeCommand<PageAnswer>(command, args).then(
      (answer) => {
        if (!current()) return;
        setRows(answer.patients);
        setTotal(answer.total);
        setLoadError(null);
        setLoading(false);
        setFirstLoadDone(true);
      },
      (e) => {
        if (!current()) return;
        setLoading(false);
        setFirstLoadDone(true);
        if (searching) toast.error(t('patients.searchFailed'), message(e));
        else setLoadError(message(e));
      },
    );
  }, [showArchived, showInactive, query, page, reloadKey, startLoad, toast, t]);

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
    if (!firstLoadDone) return;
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
        invokeCommand<Patient | null>('get_patient', { id: edit }).then(
          (p) => {
            if (!p) toast.error(t('common.error'), t('patients.editTargetMissing'));
            // A form opened while the patient was being read keeps what was typed into it.
            else if (openRef.current === null) openEdit(p);
          },
          () => toast.error(t('common.error'), t('patients.editTargetMissing')),
        );
    }
  }, [firstLoadDone, params, setParams, rows, openNew, openEdit, hasPermission, toast, t]);

  // A replicated change of a patient reloads the list and refreshes an open form of that patient.
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    const onChange = (payload: unknown) => {
      const change = patientChange(payload);
      if (!change) return;
      reload();
      const form = openRef.current;
      if (!form?.patient || (change.id !== null && change.id !== form.patient.id)) return;
      const id = form.patient.id;
      invokeCommand<Patient | null>('get_patient', { id }).then(
        (fresh) => {
          if (!fresh) return;
          setOpen((cur) => {
            if (!cur || cur.patient?.id !== id) return cur;
            const m = mergeRemote(cur.snapshot, cur, fresh);
            if (!m.changed) return { ...cur, snapshot: m.snapshot };
            return {
              ...cur,
              form: m.form,
              identifiers: m.identifiers,
              snapshot: m.snapshot,
              remoteNote: true,
              remoteConflict: cur.remoteConflict || m.conflict,
            };
          });
        },
        () => undefined,
      );
    };
    listen('sync://data-updated', onChange).then(
      (u) => (gone ? u() : (unlisten = u)),
      (e) => console.warn('[patients] could not follow replicated changes:', e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [reload]);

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
    try {
      if (open.patient) {
        const saved = await invokeCommand<Patient>('update_patient', {
          id: open.patient.id,
          input: updateInput(open.snapshot, open.form, open.identifiers),
        });
        toast.success(t('patients.patientUpdated'), fill(t('patients.patientUpdatedDesc'), { name: displayName(saved) }));
      } else {
        const saved = await invokeCommand<Patient>('create_patient', { input: createInput(open.form, open.identifiers) });
        toast.success(t('patients.patientCreated'), fill(t('patients.patientCreatedDesc'), { name: displayName(saved) }));
      }
      setOpen(null);
      reload();
    } catch (e) {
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
          await invokeCommand('delete_patient', { id: p.id });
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
          const restored = await invokeCommand<boolean>('restore_patient', { id: p.id });
          if (restored) toast.success(t('patients.patientRestored'), fill(t('patients.patientRestoredDesc'), { name }));
          else toast.warning(t('patients.restoreNoop'));
        } catch (e) {
          toast.error(t('patients.restoreFailed'), message(e));
        }
        reload();
      },
    });
  };

  const locale = language === 'es' ? 'es-MX' : 'en-US';
  const birthText = (v?: string | null) => {
    if (!v) return '-';
    const d = /^\d{4}-\d{2}-\d{2}$/.test(v) ? parseLocalDate(v) : new Date(v);
    return Number.isNaN(d.getTime()) ? v : d.toLocaleDateString(locale);
  };
  const genderText = (g: string) => t(`patients.${g.toLowerCase()}`, g);
  const pageCount = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const searching = query.trim() !== '';
  const canCreate = hasPermission('patients:create');

  return (
    <section className="patients-page">
      <header className="page-header patients-header">
        <div>
          <h1>{t('patients.title')}</h1>
          <p className="muted">{t('patients.subtitle')}</p>
        </div>
        {canCreate ? (
          <button type="button" className="btn btn-primary" onClick={openNew}>
            {t('patients.addPatient')}
          </button>
        ) : null}
      </header>

      <div className="patients-toolbar">
        <SearchInput
          value={searchText}
          onChange={setSearchText}
          label={t('patients.searchLabel')}
          placeholder={t('patients.searchPlaceholder')}
        />
        <label className="check">
          <input type="checkbox" checked={showInactive} disabled={showArchived} onChange={(e) => {
              setShowInactive(e.target.checked);
              setPage(0);
            }} />
          {t('patients.showInactive')}
        </label>
        <label className="check">
          <input type="checkbox" checked={showArchived} onChange={(e) => {
              setShowArchived(e.target.checked);
              setPage(0);
            }} />
          {t('patients.showArchived')}
        </label>
      </div>

      {showArchived ? <p className="notice">{t('patients.archivedNote')}</p> : null}

      {loadError !== null ? (
        <LoadFailedBanner
          message={`${t('patients.loadFailed')}: ${loadError}`}
          onRetry={() => {
            setLoadError(null);
            reload();
          }}
        />
      ) : loading && rows.length === 0 ? (
        <TableSkeleton label={t('patients.loading')} rows={5} columns={5} />
      ) : rows.length === 0 ? (
        searching ? (
          <NoResultsEmpty query={query} />
        ) : showArchived ? (
          <p className="empty-state">{t('patients.archivedEmpty')}</p>
        ) : (
          <NoPatientsEmpty onAdd={canCreate ? openNew : undefined} />
        )
      ) : (
        <>
          <div className="patients-table-scroll" aria-busy={loading}>
            <table className="patients-table">
              <thead>
                <tr>
                  <th>{t('common.name')}</th>
                  <th>{t('patients.contact')}</th>
                  <th>{t('patients.dateOfBirth')}</th>
                  <th>{t('patients.city')}</th>
                  <th>{t('common.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((p) => (
                  <tr key={p.id}>
                    <td>
                      <Link to={`/patients/${encodeURIComponent(p.id)}`}>{displayName(p)}</Link>
                      {p.is_active === 0 ? <span className="patients-badge">{t('patients.inactive')}</span> : null}
                      {p.gender ? <span className="muted"> · {genderText(p.gender)}</span> : null}
                    </td>
                    <td>
                      <div>{p.email || '-'}</div>
                      <div className="muted">{p.phone || '-'}</div>
                    </td>
                    <td>{birthText(p.date_of_birth)}</td>
                    <td>{p.city || '-'}</td>
                    <td className="patients-actions">
                      {showArchived ? (
                        hasPermission('patients:edit') ? (
                          <button type="button" className="btn" onClick={() => askRestore(p)}>
                            {t('patients.restore')}
                          </button>
                        ) : null
                      ) : (
                        <>
                          {hasPermission('patients:edit') ? (
                            <button type="button" className="btn" onClick={() => openEdit(p)}>
                              {t('common.edit')}
                            </button>
                          ) : null}
                          {hasPermission('patients:delete') ? (
                            <button type="button" className="btn btn-danger" onClick={() => askDelete(p)}>
                              {t('common.delete')}
                            </button>
                          ) : null}
                        </>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('patients.pagination')} />
        </>
      )}

      {open ? (
        <PatientFormDialog
          editing={open.patient !== null}
          form={open.form}
          identifiers={open.identifiers}
          errors={errors}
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
