import { useEffect, useMemo, useState } from 'react';
import {
  countDocuments,
  deleteDocument,
  DOCUMENT_LIMIT,
  listDocuments,
  pickSavePath,
  saveDocumentCategories,
  saveDocumentToPath,
  updateDocument,
  uploadDocument,
  type Document,
} from '../../api/documents';
import { findPatients, patientsById } from '../../api/patients';
import { pickFile } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { EmptyState } from '../../shared/EmptyState';
import { Field } from '../../shared/Field';
import { Icon } from '../../shared/Icon';
import { LoadFailedBanner, LoadingView } from '../../shared/LoadFailedBanner';
import { PatientSelect, displayName, type PickablePatient } from '../../shared/PatientSelect';
import { Pager } from '../../shared/pagination';
import { SearchInput } from '../../shared/SearchInput';
import { usePageData } from '../../shared/usePageData';
import { readPickedFile } from '../../shell/files';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import {
  categoryColor,
  categoryId,
  categoryLabel,
  changedDetails,
  documentFilters,
  formatSize,
  GREY,
  parseCategories,
  uploadedText,
  type DocumentCategory,
} from './documentModel';
import type { Patient } from '../../shell/generated/commands';
import './documents.css';
import { errorMessage as message } from '../../shared/errorMessage';

export const DOCUMENTS_PER_PAGE = 24;
const DOCUMENT_TYPES: ReadonlySet<string> = new Set(['document', 'documents']);
const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);
const NO_PATIENTS: readonly PickablePatient[] = [];

/** The short mark on a document's icon: the page tells PDFs, images and office files apart. */
function kindKey(type: string): string {
  if (type === 'pdf') return 'documents.kindPdf';
  if (type === 'image') return 'documents.kindImage';
  if (type === 'document') return 'documents.kindDocument';
  return 'documents.kindFile';
}

interface PickedDocument {
  name: string;
  base64: string;
  size: number;
}

export function UploadDialog({
  categories,
  patients,
  onClose,
  onUploaded,
  initialPatientId = '',
}: {
  categories: readonly DocumentCategory[];
  /** Patients already read (the chart's own); the picker searches the register for others. */
  patients: readonly PickablePatient[];
  onClose: () => void;
  onUploaded: (doc: Document) => void;
  /** The patient the document is for when the dialog opens from a chart. */
  initialPatientId?: string;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const [patientId, setPatientId] = useState(initialPatientId);
  const [category, setCategory] = useState('general');
  const [description, setDescription] = useState('');
  const [file, setFile] = useState<PickedDocument | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);

  const choose = async () => {
    setError(null);
    let picked: unknown;
    try {
      picked = await pickFile({ multiple: false, filters: documentFilters(t) });
    } catch {
      setError(t('documents.fileSelectFailed'));
      return;
    }
    if (typeof picked !== 'string' || picked === '') return;
    try {
      const read = await readPickedFile(picked);
      if (read.byte_len > DOCUMENT_LIMIT) {
        setError(t('documents.fileTooLarge'));
        return;
      }
      if (read.byte_len === 0 || read.base64 === '') {
        setError(t('documents.fileEmptyChooseAgain'));
        return;
      }
      const name = typeof read.file_name === 'string' ? read.file_name : picked.split('/').pop() ?? picked;
      setFile({ name, base64: read.base64, size: read.byte_len });
    } catch (e) {
      const text = message(e);
      setError(text === t('documents.fileTooLarge') ? text : t('documents.fileSelectFailed'));
    }
  };

  const submit = async () => {
    if (uploading) return;
    if (!file) {
      setError(t('documents.fileRequired'));
      return;
    }
    setUploading(true);
    try {
      const doc = await uploadDocument({
        patientId: patientId || null,
        originalFilename: file.name,
        base64: file.base64,
        category,
        description: description.trim() === '' ? null : description.trim(),
      });
      toast.success(t('documents.uploadSuccess'), file.name);
      onUploaded(doc);
    } catch (e) {
      setError(`${t('documents.uploadFailed')}: ${message(e)}`);
    } finally {
      setUploading(false);
    }
  };

  return (
    <Dialog
      title={t('documents.addDocument')}
      onClose={() => {
        if (!uploading) onClose();
      }}
      onSubmit={() => void submit()}
      actions={
        <>
          <Button onClick={onClose} disabled={uploading}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={!file || uploading} busyText={uploading ? t('documents.adding') : null}>
            {t('documents.addDocument')}
          </Button>
        </>
      }
    >
      <div className="document-pick">
        <Button onClick={() => void choose()} disabled={uploading}>
          {t('documents.clickToSelect')}
        </Button>
        {file ? (
          <p className="document-picked">
            <strong>{file.name}</strong> <span className="muted">{formatSize(file.size)}</span>
          </p>
        ) : null}
      </div>
      {uploading ? (
        <div className="document-progress" role="status">
          <progress aria-label={t('documents.uploadingFile')} />
          <span>{t('documents.uploadingFile')}</span>
        </div>
      ) : null}
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="field">
        <span className="field-label" aria-hidden="true">
          {t('documents.assignToPatientOptional')}
        </span>
        <PatientSelect<PickablePatient>
          patients={patients}
          search={findPatients}
          value={patientId}
          onChange={(id) => setPatientId(id)}
          label={t('documents.assignToPatientOptional')}
          emptyOptionLabel={t('documents.noPatientAssigned')}
          disabled={uploading}
        />
      </div>
      <Field label={t('documents.category')}>
        {(control) => (
          <select {...control} value={category} disabled={uploading} onChange={(e) => setCategory(e.target.value)}>
            {categories.map((c) => (
              <option key={categoryId(c)} value={categoryId(c)}>
                {categoryLabel(categoryId(c), categories, t)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={t('documents.descriptionOptional')}>
        {(control) => <textarea {...control} rows={3} value={description} disabled={uploading} onChange={(e) => setDescription(e.target.value)} />}
      </Field>
    </Dialog>
  );
}

function DetailsDialog({
  doc,
  categories,
  onClose,
  onSaved,
}: {
  doc: Document;
  categories: readonly DocumentCategory[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const start = useMemo(() => ({ category: doc.category || 'general', description: doc.description ?? '' }), [doc]);
  const [category, setCategory] = useState(start.category);
  const [description, setDescription] = useState(start.description);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const options = categories.some((c) => categoryId(c) === category)
    ? categories
    : [...categories, { key: null, name: category, color: GREY }];

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await updateDocument(doc.id, changedDetails(start, { category, description }));
      toast.success(t('documents.detailsUpdated'), doc.original_filename);
      onSaved();
    } catch (e) {
      setError(`${t('documents.updateFailed')}: ${message(e)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      title={t('documents.editDetailsTitle')}
      onClose={onClose}
      onSubmit={() => void save()}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" busyText={saving ? t('documents.loadingShort') : null}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <p>
        <strong>{doc.original_filename}</strong>
      </p>
      <p className="muted">{t('documents.detailsNotice')}</p>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <Field label={t('documents.category')}>
        {(control) => (
          <select {...control} value={category} disabled={saving} onChange={(e) => setCategory(e.target.value)}>
            {options.map((c) => (
              <option key={categoryId(c)} value={categoryId(c)}>
                {categoryLabel(categoryId(c), categories, t)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={t('documents.descriptionOptional')}>
        {(control) => <textarea {...control} rows={3} value={description} disabled={saving} onChange={(e) => setDescription(e.target.value)} />}
      </Field>
    </Dialog>
  );
}

function CategoriesDialog({ categories, onClose }: { categories: readonly DocumentCategory[]; onClose: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { refresh } = useSpecialty();
  const [copy, setCopy] = useState<DocumentCategory[]>(() => [...categories]);
  const [draft, setDraft] = useState('');
  const [changed, setChanged] = useState(false);
  const [saving, setSaving] = useState(false);

  const add = () => {
    const name = draft.trim();
    if (name === '') return;
    if (copy.some((c) => categoryId(c).toLowerCase() === name.toLowerCase())) {
      toast.error(t('documents.categories.duplicate'));
      return;
    }
    setCopy([...copy, { key: null, name, color: GREY }]);
    setDraft('');
    setChanged(true);
  };

  const remove = (c: DocumentCategory) => {
    const name = categoryLabel(categoryId(c), copy, t);
    confirm({
      title: t('documents.categories.removeTitle'),
      message: fill(t('documents.categories.removeNamed'), { name }),
      variant: 'danger',
      confirmText: t('documents.categories.remove'),
      onConfirm: () => {
        setCopy((list) => list.filter((x) => categoryId(x) !== categoryId(c)));
        setChanged(true);
      },
    });
  };

  const save = async () => {
    setSaving(true);
    try {
      await saveDocumentCategories(JSON.stringify(copy));
      await refresh();
      toast.success(t('documents.categories.saved'));
      onClose();
    } catch (e) {
      toast.error(t('documents.categories.saveFailed'), message(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      title={t('documents.categories.title')}
      description={t('documents.categories.description')}
      onClose={onClose}
      actions={
        <>
          <Button onClick={onClose}>{t('common.close')}</Button>
          <Button variant="primary" disabled={!changed || saving} busyText={saving ? t('documents.loadingShort') : null} onClick={() => void save()}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      {copy.length === 0 ? (
        <EmptyState icon="documents" title={t('documents.categories.emptyTitle')} description={t('documents.categories.emptyBody')} />
      ) : (
        <ul className="category-list">
          {copy.map((c) => (
            <li key={categoryId(c)}>
              <span className={`badge badge-${c.color}`}>{categoryLabel(categoryId(c), copy, t)}</span>
              <Button size="sm" variant="ghost" onClick={() => remove(c)}>
                {t('documents.categories.remove')}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="category-add">
        <Field label={t('documents.categories.newLabel')}>
          {(control) => (
            <input
              {...control}
              type="text"
              value={draft}
              maxLength={80}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  add();
                }
              }}
            />
          )}
        </Field>
        <Button onClick={add} disabled={draft.trim() === ''}>
          {t('documents.categories.add')}
        </Button>
      </div>
    </Dialog>
  );
}

export function DocumentsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const { documentCategories } = useSpecialty();
  const categories = useMemo(() => parseCategories(documentCategories), [documentCategories]);
  const [category, setCategory] = useState('all');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [dialog, setDialog] = useState<{ kind: 'upload' } | { kind: 'details'; doc: Document } | { kind: 'categories' } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [downloading, setDownloading] = useState<string | null>(null);

  useEffect(() => setPage(0), [category, search]);
  const query = { category: category === 'all' ? null : category, search, offset: page * DOCUMENTS_PER_PAGE, limit: DOCUMENTS_PER_PAGE };
  const list = usePageData(() => listDocuments(query), JSON.stringify(query), { entities: DOCUMENT_TYPES });
  const total = usePageData(() => countDocuments(), 'all', { entities: DOCUMENT_TYPES });
  const [patientError, setPatientError] = useState<string | null>(null);
  const docs = list.data?.documents ?? [];
  // Only the patients the shown page names are read, never the whole register.
  const patientIds = useMemo(() => [...new Set(docs.map((d) => d.patient_id ?? '').filter((id) => id !== ''))].sort(), [docs]);
  const patients = usePageData(
    () =>
      patientsById(patientIds).then(
        (found) => {
          setPatientError(null);
          return found;
        },
        (e: unknown) => {
          setPatientError(message(e));
          return new Map<string, Patient>();
        },
      ),
    patientIds.join('\n'),
    { entities: PATIENT_TYPES },
  );
  const names = useMemo(() => new Map([...(patients.data?.values() ?? [])].map((p) => [p.id, displayName(p)])), [patients.data]);
  const matching = list.data?.total ?? 0;
  const pageCount = Math.ceil(matching / DOCUMENTS_PER_PAGE);
  const canCreate = hasPermission('records:create');
  const reload = () => {
    list.reload();
    total.reload();
  };

  const patientText = (id: string | null | undefined) => {
    if (!id) return t('documents.notAssigned');
    return names.get(id) ?? (patients.loading ? t('common.loading') : t('documents.unknownPatient'));
  };

  const download = async (doc: Document) => {
    if (downloading) return;
    try {
      const path = await pickSavePath(doc.original_filename || 'document');
      if (!path) return;
      setDownloading(doc.id);
      await saveDocumentToPath(doc.id, path);
      toast.success(t('documents.downloaded'), doc.original_filename);
    } catch (e) {
      toast.error(t('documents.downloadFailed'), message(e));
    } finally {
      setDownloading(null);
    }
  };

  const remove = (doc: Document) =>
    confirm({
      title: t('documents.deleteTitle'),
      message: fill(t('documents.deleteNamed'), { name: doc.original_filename }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        if (deleting) return;
        setDeleting(doc.id);
        try {
          await deleteDocument(doc.id);
          toast.success(t('documents.deleteSuccess'), doc.original_filename);
          reload();
        } catch (e) {
          toast.error(t('documents.deleteFailed'), message(e));
        } finally {
          setDeleting(null);
        }
      },
    });

  const shownName = (doc: Document, index: number) =>
    doc.original_filename.trim() !== '' ? doc.original_filename : fill(t('documents.untitled'), { number: index + 1 });

  return (
    <div className="page documents-page">
      <header className="page-header">
        <div>
          <h1>{t('documents.title')}</h1>
          <p className="muted">{fill(t('documents.storedCount'), { count: total.data ?? 0 })}</p>
        </div>
        <div className="page-actions">
          {hasPermission('settings:manage') ? (
            <Button onClick={() => setDialog({ kind: 'categories' })}>{t('documents.categories.manage')}</Button>
          ) : null}
          {canCreate ? (
            <Button variant="primary" onClick={() => setDialog({ kind: 'upload' })}>
              {t('documents.addDocument')}
            </Button>
          ) : null}
        </div>
      </header>

      <div className="documents-filters">
        <Field label={t('documents.category')} labelHidden>
          {(control) => (
            <select {...control} value={category} onChange={(e) => setCategory(e.target.value)}>
              <option value="all">{t('documents.allCategories')}</option>
              {categories.map((c) => (
                <option key={categoryId(c)} value={categoryId(c)}>
                  {categoryLabel(categoryId(c), categories, t)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <SearchInput value={search} onChange={setSearch} label={t('documents.searchLabel')} placeholder={t('documents.searchPlaceholder')} shown={matching} total={total.data ?? 0} />
      </div>
      {patientError ? (
        <p role="alert" className="notice">
          {`${t('documents.loadPatientsFailed')}: ${patientError}`}
        </p>
      ) : null}
      {list.error ? <LoadFailedBanner message={t('documents.loadFailed')} onRetry={reload} /> : null}

      {list.loading && !list.data ? (
        <LoadingView text={t('documents.loading')} />
      ) : docs.length === 0 && !list.error ? (
        <EmptyState
          icon="documents"
          title={t('documents.noDocumentsFound')}
          description={t('documents.addFirst')}
          {...(canCreate ? { action: { label: t('documents.addDocument'), onClick: () => setDialog({ kind: 'upload' }) } } : {})}
        />
      ) : (
        <>
          <ul className="document-grid">
            {docs.map((doc, i) => {
              const name = shownName(doc, i);
              return (
                <li key={doc.id} className="card document-card">
                  <div className="document-head">
                    <span className={`document-icon document-icon-${doc.file_type}`} aria-hidden="true">
                      <Icon name="documents" />
                      <span className="document-kind">{t(kindKey(doc.file_type))}</span>
                    </span>
                    <div className="document-title">
                      <strong className="document-name">{doc.original_filename}</strong>
                      <span className="muted">{formatSize(doc.file_size)}</span>
                    </div>
                  </div>
                  <span className={`badge badge-${categoryColor(doc.category, categories)}`}>{categoryLabel(doc.category, categories, t)}</span>
                  <p className="document-line">
                    {t('documents.patient')}: {patientText(doc.patient_id)}
                  </p>
                  {doc.description ? <p className="document-description">{doc.description}</p> : null}
                  <p className="document-line muted">
                    {t('documents.added')}: {uploadedText(doc.uploaded_at, language)}
                  </p>
                  <div className="document-actions">
                    <Button size="sm" aria-label={`${t('documents.download')} ${name}`} disabled={downloading === doc.id} busyText={downloading === doc.id ? t('documents.loadingShort') : null} onClick={() => void download(doc)}>
                      {t('documents.download')}
                    </Button>
                    {hasPermission('records:edit') ? (
                      <Button size="sm" aria-label={`${t('common.edit')} ${name}`} onClick={() => setDialog({ kind: 'details', doc })}>
                        {t('common.edit')}
                      </Button>
                    ) : null}
                    {hasPermission('records:delete') ? (
                      <Button size="sm" variant="destructive" aria-label={`${t('common.delete')} ${name}`} disabled={deleting === doc.id} onClick={() => remove(doc)}>
                        {t('common.delete')}
                      </Button>
                    ) : null}
                  </div>
                </li>
              );
            })}
          </ul>
          <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('documents.pagination')} />
        </>
      )}

      {dialog?.kind === 'upload' ? (
        <UploadDialog
          categories={categories}
          patients={NO_PATIENTS}
          onClose={() => setDialog(null)}
          onUploaded={() => {
            setDialog(null);
            reload();
          }}
        />
      ) : null}
      {dialog?.kind === 'details' ? (
        <DetailsDialog
          doc={dialog.doc}
          categories={categories}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            reload();
          }}
        />
      ) : null}
      {dialog?.kind === 'categories' ? <CategoriesDialog categories={categories} onClose={() => setDialog(null)} /> : null}
    </div>
  );
}

export default DocumentsPage;
