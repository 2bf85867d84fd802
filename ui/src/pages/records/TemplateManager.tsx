import { useMemo, useState } from 'react';
import { countTemplateUse, deleteTemplate, listTemplates, saveTemplate, type RecordTemplate } from '../../api/records';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { FIELD_TYPES, shownText } from '../../lib/recordTemplates';
import { SPECIALTIES } from '../../lib/specialties';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager } from '../../shared/pagination';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { emptyRow, fieldsFromRows, rowsFromFields, type FieldRow } from './templateForm';
import { errorMessage as message } from '../../shared/errorMessage';

export const TEMPLATES_PER_PAGE = 15;

interface OpenForm {
  id: string | null;
  name: string;
  specialty: string;
  rows: FieldRow[];
}

/** Lists, creates, edits, clones and deletes the practice's record templates. */
export function TemplateManager({ specialty }: { specialty: string }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const list = usePageData(() => listTemplates(specialty), specialty);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [form, setForm] = useState<OpenForm | null>(null);
  const [busy, setBusy] = useState(false);

  const all = list.data ?? [];
  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    return q ? all.filter((x) => x.name.toLowerCase().includes(q)) : all;
  }, [all, search]);
  const pageCount = Math.ceil(shown.length / TEMPLATES_PER_PAGE);
  const rows = shown.slice(page * TEMPLATES_PER_PAGE, (page + 1) * TEMPLATES_PER_PAGE);

  const openFrom = (tpl: RecordTemplate | null, clone: boolean) =>
    setForm(
      tpl
        ? {
            id: clone ? null : tpl.id,
            name: clone ? `${shownText(t, tpl.name)} (${t('common.copy')})` : shownText(t, tpl.name),
            specialty: tpl.specialty ?? '',
            rows: rowsFromFields(tpl.fields, t),
          }
        : { id: null, name: '', specialty: specialty === 'general' ? '' : specialty, rows: [emptyRow()] },
    );

  const setRow = (rowId: string, change: Partial<FieldRow>) =>
    setForm((f) => (f ? { ...f, rows: f.rows.map((r) => (r.rowId === rowId ? { ...r, ...change } : r)) } : f));

  const save = async () => {
    if (!form || form.name.trim() === '') return;
    setBusy(true);
    try {
      await saveTemplate({
        ...(form.id ? { id: form.id } : {}),
        name: form.name.trim(),
        specialty: form.specialty || null,
        fields: JSON.stringify(fieldsFromRows(form.rows)),
      });
      setForm(null);
      list.reload();
      toast.success(t('templates.saved'));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (tpl: RecordTemplate) => {
    const uses = await countTemplateUse(tpl.id).catch(() => 0);
    const text =
      uses === 0
        ? t('templates.deleteConfirmUnused')
        : fill(t(uses === 1 ? 'templates.deleteConfirmInUseOne' : 'templates.deleteConfirmInUse'), { count: uses });
    confirm({
      title: t('templates.deleteTitle'),
      message: text,
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        setBusy(true);
        try {
          await deleteTemplate(tpl.id);
          list.reload();
          toast.success(t('templates.deleted'));
        } catch (e) {
          toast.error(t('common.error'), message(e));
        } finally {
          setBusy(false);
        }
      },
    });
  };

  if (form) {
    return (
      <div className="template-form">
        <Field label={t('templates.name')} required>
          {(control) => <input {...control} type="text" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />}
        </Field>
        <Field label={t('templates.specialty')}>
          {(control) => (
            <select {...control} value={form.specialty} onChange={(e) => setForm({ ...form, specialty: e.target.value })}>
              <option value="">{t('templates.allSpecialties')}</option>
              {SPECIALTIES.map((s) => (
                <option key={s} value={s}>
                  {t(`specialty.${s}`, s)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <fieldset className="template-fields">
          <legend>{t('templates.fields')}</legend>
          {form.rows.map((r) => (
            <div key={r.rowId} className="template-field-row">
              <Field label={t('templates.fieldLabel')}>
                {(control) => <input {...control} type="text" value={r.label} onChange={(e) => setRow(r.rowId, { label: e.target.value })} />}
              </Field>
              <Field label={t('templates.fieldType')}>
                {(control) => (
                  <select {...control} value={r.type} onChange={(e) => setRow(r.rowId, { type: e.target.value as FieldRow['type'] })}>
                    {FIELD_TYPES.map((type) => (
                      <option key={type} value={type}>
                        {t(`fieldType.${type}`)}
                      </option>
                    ))}
                  </select>
                )}
              </Field>
              <Field label={t('templates.fieldUnit')}>
                {(control) => <input {...control} type="text" value={r.unit} onChange={(e) => setRow(r.rowId, { unit: e.target.value })} />}
              </Field>
              {r.type === 'select' ? (
                <Field label={t('templates.fieldOptions')}>
                  {(control) => <input {...control} type="text" value={r.options} onChange={(e) => setRow(r.rowId, { options: e.target.value })} />}
                </Field>
              ) : null}
              <Button size="sm" variant="ghost" onClick={() => setForm({ ...form, rows: form.rows.filter((x) => x.rowId !== r.rowId) })}>
                {t('common.remove')}
              </Button>
            </div>
          ))}
          <Button size="sm" onClick={() => setForm({ ...form, rows: [...form.rows, emptyRow()] })}>
            {`+ ${t('templates.addField')}`}
          </Button>
        </fieldset>
        <div className="template-form-actions">
          <Button onClick={() => setForm(null)}>{t('common.cancel')}</Button>
          <Button variant="primary" disabled={busy || form.name.trim() === ''} onClick={save}>
            {t('common.save')}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div className="template-manager">
      <div className="template-manager-header">
        <p className="muted">{t('templates.hint')}</p>
        <Button variant="primary" onClick={() => openFrom(null, false)}>
          {t('templates.new')}
        </Button>
      </div>
      {list.error ? <LoadFailedBanner onRetry={list.reload} /> : null}
      {all.length > TEMPLATES_PER_PAGE ? (
        <Field label={t('templates.search')} labelHidden>
          {(control) => (
            <input
              {...control}
              type="search"
              placeholder={t('templates.search')}
              value={search}
              onChange={(e) => {
                setSearch(e.target.value);
                setPage(0);
              }}
            />
          )}
        </Field>
      ) : null}
      {list.settled && all.length === 0 ? <p className="muted">{t('templates.none')}</p> : null}
      <ul className="template-list">
        {rows.map((tpl) => (
          <li key={tpl.id}>
            <span className="template-name">{shownText(t, tpl.name)}</span>
            {tpl.is_system === 1 ? <span className="badge">{t('templates.system')}</span> : null}
            <span className="template-actions">
              {tpl.is_system !== 1 ? (
                <Button size="sm" disabled={busy} onClick={() => openFrom(tpl, false)}>
                  {t('common.edit')}
                </Button>
              ) : null}
              <Button size="sm" disabled={busy} onClick={() => openFrom(tpl, true)}>
                {t('templates.clone')}
              </Button>
              {tpl.is_system !== 1 ? (
                <Button size="sm" variant="destructive" disabled={busy} onClick={() => remove(tpl)}>
                  {t('common.delete')}
                </Button>
              ) : null}
            </span>
          </li>
        ))}
      </ul>
      <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('templates.pagination')} />
    </div>
  );
}
