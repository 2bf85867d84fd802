import { useEffect, useState } from 'react';
import { recordChange } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { useToast } from '../../shell/providers/ToastProvider';
import { repeatedTemplates } from './prescriptionView';
import { errorMessage as message } from '../../shared/errorMessage';

/** A template attached to a visit, as the sections list it. */
interface AttachedRow {
  id: string;
  template_id: string;
}

/** What a section attaches, lists and detaches, and the texts it shows for it. */
export interface AttachedKind<T extends AttachedRow> {
  /** The synchronised entity every attach and detach is recorded under. */
  entity: string;
  list: (appointmentId: string) => Promise<T[]>;
  attach: (appointmentId: string, templateId: string) => Promise<T>;
  detach: (id: string) => Promise<unknown>;
  /** Logged when the list cannot be read; the section then shows none. */
  readFailure: string;
  attachedKey: string;
  detachedKey: string;
}

/**
 * The templates attached to an open appointment: read, attach the chosen one, detach, and which repeat.
 * `onLoaded` sees every list read before it is shown.
 */
export function useAttachedTemplates<T extends AttachedRow>(appointmentId: string, kind: AttachedKind<T>, onLoaded?: (rows: T[]) => void) {
  const { t } = useLanguage();
  const toast = useToast();
  const [rows, setRows] = useState<T[]>([]);
  const [choice, setChoice] = useState('');
  const [busy, setBusy] = useState(false);

  const reload = async () => {
    let read: T[] = [];
    try {
      read = await kind.list(appointmentId);
    } catch (e) {
      console.error(kind.readFailure, e);
    }
    onLoaded?.(read);
    setRows(read);
  };

  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appointmentId]);

  const detach = async (id: string) => {
    try {
      await kind.detach(id);
      await recordChange(kind.entity, 'delete', id, { id });
      await reload();
      toast.success(t(kind.detachedKey));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    }
  };

  const attach = async () => {
    if (choice === '' || busy) return;
    setBusy(true);
    try {
      const row = await kind.attach(appointmentId, choice);
      await recordChange(kind.entity, 'create', row.id, row);
      setChoice('');
      await reload();
      toast.success(t(kind.attachedKey));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(false);
    }
  };

  return { rows, repeated: repeatedTemplates(rows), reload, detach, attach, choice, setChoice, busy };
}

/** The section head: its title and how many are attached. */
export function AttachedHead({ id, title, count }: { id: string; title: string; count: number }) {
  const { t } = useLanguage();
  return (
    <div className="visit-attached-head">
      <h3 id={id}>{title}</h3>
      <span className="muted">{count === 0 ? t('visitPlans.noneAttached') : fill(t('visitPlans.attachedCount'), { n: count })}</span>
    </div>
  );
}

/** A template's name, marked when the same template is attached to the visit more than once. */
export function TemplateName({ name, repeated }: { name: string; repeated: boolean }) {
  const { t } = useLanguage();
  return (
    <strong className="visit-attached-name">
      {name}
      {repeated ? (
        <span className="visit-attached-repeat" title={t('visitPlans.duplicate')}>
          <span aria-hidden="true">*</span>
          <span className="sr-only">{t('visitPlans.duplicate')}</span>
        </span>
      ) : null}
    </strong>
  );
}

/** The template picker under the list and its Attach button. */
export function AttachPicker({
  placeholder,
  options,
  choice,
  setChoice,
  busy,
  onAttach,
}: {
  placeholder: string;
  options: ReadonlyArray<{ id: string; label: string }>;
  choice: string;
  setChoice: (id: string) => void;
  busy: boolean;
  onAttach: () => void;
}) {
  const { t } = useLanguage();
  return (
    <div className="visit-attached-add">
      <select aria-label={placeholder} value={choice} onChange={(e) => setChoice(e.target.value)}>
        <option value="">{placeholder}</option>
        {options.map((o) => (
          <option key={o.id} value={o.id}>
            {o.label}
          </option>
        ))}
      </select>
      <Button size="sm" disabled={choice === '' || busy} onClick={onAttach}>
        {t('visitPlans.attach')}
      </Button>
    </div>
  );
}
