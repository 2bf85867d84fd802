import { useEffect, useMemo, useRef, useState } from 'react';
import { createNote, getNote, listTemplates, updateNote, type RecordTemplate } from '../../api/records';
import { useLanguage } from '../../i18n/LanguageProvider';
import { parseFields, parseFieldValues, shownText, summaryOf, type FieldValue, type FieldValues } from '../../lib/recordTemplates';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import { StructuredForm } from './StructuredForm';
import { TemplateManager } from './TemplateManager';
import { errorMessage as message, fieldRefusal, type FieldRefusal } from '../../shared/errorMessage';

export const RECORD_TYPES = ['consultation', 'treatment', 'prescription', 'lab', 'imaging', 'notes'] as const;

export interface EditorTarget {
  patientId: string;
  patientName: string;
  appointmentId: string | null;
  noteId: string | null;
}

interface Draft {
  record_type: string;
  title: string;
  content: string;
  template_id: string | null;
  field_values: string | null;
}

/** The fields of `next` that differ from `start`; a structured note's text goes only with its values. */
export function changedNoteFields(start: Draft, next: Draft): Partial<Draft> {
  const out: Partial<Draft> = {};
  if (next.record_type !== start.record_type) out.record_type = next.record_type;
  if (next.title !== start.title) out.title = next.title;
  const valuesChanged = next.template_id !== start.template_id || next.field_values !== start.field_values;
  if (valuesChanged) {
    out.template_id = next.template_id;
    out.field_values = next.field_values;
  }
  if (next.template_id ? valuesChanged : next.content !== start.content) out.content = next.content;
  return out;
}

export function NoteEditor({ target, specialty, onClose, onSaved }: { target: EditorTarget; specialty: string; onClose: () => void; onSaved: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const templates = usePageData<RecordTemplate[]>(() => listTemplates(specialty), specialty);
  const [managing, setManaging] = useState(false);
  const [refused, setRefused] = useState<FieldRefusal | null>(null);
  // A structured form sent with no field filled: said, and the form's first field takes the focus.
  const [emptyForm, setEmptyForm] = useState(false);
  const formRef = useRef<HTMLDivElement>(null);
  const [recordType, setRecordType] = useState<string>('notes');
  const [title, setTitle] = useState('');
  const [content, setContent] = useState('');
  const [templateId, setTemplateId] = useState('');
  const [values, setValues] = useState<FieldValues>({});
  const [noteLoad, setNoteLoad] = useState<'none' | 'loading' | 'failed' | 'loaded'>(target.noteId ? 'loading' : 'none');
  const [saving, setSaving] = useState(false);
  const start = useRef<Draft | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!target.noteId) return;
    let live = true;
    getNote(target.noteId).then(
      (note) => {
        if (!live) return;
        if (!note) return setNoteLoad('failed');
        const parsed = parseFieldValues(note.field_values) as FieldValues;
        setRecordType(note.record_type);
        setTitle(note.title);
        setContent(note.content);
        setTemplateId(note.template_id ?? '');
        setValues(note.template_id ? parsed : {});
        start.current = {
          record_type: note.record_type,
          title: note.title.trim(),
          content: note.template_id ? note.content : note.content.trim(),
          template_id: note.template_id ?? null,
          field_values: note.template_id ? JSON.stringify(parsed) : null,
        };
        setNoteLoad('loaded');
      },
      () => live && setNoteLoad('failed'),
    );
    return () => {
      live = false;
    };
  }, [target.noteId]);

  const template = useMemo(() => (templates.data ?? []).find((x) => x.id === templateId) ?? null, [templates.data, templateId]);
  const fields = useMemo(() => parseFields(template?.fields), [template]);
  const structured = templateId !== '';
  const blocked = noteLoad === 'loading' || noteLoad === 'failed';
  const canSave = !saving && !blocked && title.trim() !== '' && (structured || content.trim() !== '');

  const chooseFormat = (id: string) => {
    setTemplateId(id);
    setValues({});
    const tpl = (templates.data ?? []).find((x) => x.id === id);
    if (tpl) setTitle(shownText(t, tpl.name));
  };

  const setValue = (key: string, value: FieldValue | undefined) =>
    setValues((v) => {
      const next = { ...v };
      if (value === undefined) delete next[key];
      else next[key] = value;
      return next;
    });

  const save = async () => {
    if (!canSave) return;
    if (structured && !template) {
      toast.error(t('common.error'), templates.error ? t('records.templateUnresolvedNoSave') : t('records.templateMissingNoSave'));
      return;
    }
    const summary = structured ? summaryOf(fields, values, t) : '';
    if (structured && summary === '') {
      setEmptyForm(true);
      formRef.current?.querySelector<HTMLElement>('input, select, textarea')?.focus();
      return;
    }
    setEmptyForm(false);
    setRefused(null);
    const draft: Draft = {
      record_type: recordType,
      title: title.trim(),
      content: structured ? summary : content.trim(),
      template_id: structured ? templateId : null,
      field_values: structured ? JSON.stringify(values) : null,
    };
    setSaving(true);
    try {
      if (target.noteId && start.current) {
        await updateNote(target.noteId, changedNoteFields(start.current, draft));
        toast.success(t('records.noteUpdated'));
      } else {
        await createNote({ patient_id: target.patientId, appointment_id: target.appointmentId, ...draft });
        toast.success(t('records.noteAdded'));
      }
      onSaved();
    } catch (e) {
      setRefused(fieldRefusal(e));
      toast.error(t('common.error'), message(e));
    } finally {
      setSaving(false);
    }
  };

  if (managing) {
    return (
      <Dialog
        title={t('records.manageTemplates')}
        size="wide"
        onClose={() => {
          setManaging(false);
          templates.reload();
        }}
        actions={
          <Button
            variant="primary"
            onClick={() => {
              setManaging(false);
              templates.reload();
            }}
          >
            {t('common.done')}
          </Button>
        }
      >
        <TemplateManager specialty={specialty} />
      </Dialog>
    );
  }

  return (
    <Dialog
      title={target.noteId ? t('records.editNoteTitle') : t('records.addNoteTitle')}
      size="wide"
      onClose={onClose}
      refusal={refused}
      onSubmit={save}
      initialFocus={titleRef}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" disabled={!canSave} busyText={saving ? t('records.saving') : null}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <p className="muted">{target.patientName}</p>
      {noteLoad === 'failed' ? <p role="alert" className="form-error">{t('records.templateUnresolvedNoSave')}</p> : null}
      {templates.error ? <LoadFailedBanner message={t('records.templatesLoadFailed')} onRetry={templates.reload} /> : null}
      <div className="note-editor-grid">
        <Field label={t('records.recordType')}>
          {(control) => (
            <select {...control} value={recordType} disabled={saving} onChange={(e) => setRecordType(e.target.value)}>
              {RECORD_TYPES.map((type) => (
                <option key={type} value={type}>
                  {t(`records.${type}`)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t('records.noteFormat')}>
          {(control) => (
            <select {...control} value={templateId} disabled={saving} onChange={(e) => chooseFormat(e.target.value)}>
              <option value="">{t('records.freeTextNote')}</option>
              {(templates.data ?? []).map((tpl) => (
                <option key={tpl.id} value={tpl.id}>
                  {shownText(t, tpl.name)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <div className="note-editor-manage">
          <Button size="sm" onClick={() => setManaging(true)}>
            {t('records.manageTemplates')}
          </Button>
        </div>
      </div>
      <Field label={t('records.recordTitle')} required argument="title">
        {(control) => <input {...control} ref={titleRef} type="text" value={title} disabled={saving} onChange={(e) => setTitle(e.target.value)} />}
      </Field>
      {structured ? (
        <>
          <p className="muted">{t('records.structuredHint')}</p>
          {emptyForm ? (
            <p role="alert" className="form-error">
              {t('records.structuredEmpty')}
            </p>
          ) : null}
          <div ref={formRef}>
            <StructuredForm
              fields={fields}
              values={values}
              onChange={(key, value) => {
                setEmptyForm(false);
                setValue(key, value);
              }}
              disabled={saving}
            />
          </div>
        </>
      ) : (
        <Field label={t('records.recordContent')} required argument="content">
          {(control) => <textarea {...control} rows={5} value={content} disabled={saving} onChange={(e) => setContent(e.target.value)} />}
        </Field>
      )}
    </Dialog>
  );
}
