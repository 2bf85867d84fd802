// The dental settings: the practice's operatories (treatment rooms or chairs), the tooth numbering
// shown on the chart and the imaging types images are filed under. Changes need settings:manage.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { deleteOperatory, listOperatories, saveDentalImageTypes, saveToothNumbering, upsertOperatory, type Operatory } from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { EmptyState } from '../../shared/EmptyState';
import { imageTypeId, imageTypeLabel, parseImageTypes, type DentalImageType } from '../odontogram/imaging';
import { toothLabel } from '../odontogram/toothNames';
import { errorMessage as message } from '../../shared/errorMessage';
import { useBusyAction } from '../../shared/useBusyAction';

export const NUMBERINGS = ['fdi', 'universal', 'palmer'] as const;

/** Whether a type with this identity (its key, else its name) is listed, ignoring case. */
export function hasImageType(list: readonly DentalImageType[], text: string): boolean {
  const wanted = text.trim().toLocaleLowerCase();
  return list.some((e) => imageTypeId(e).toLocaleLowerCase() === wanted);
}

function ImagingTypes({ canManage }: { canManage: boolean }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { dentalImageTypes, refresh } = useSpecialty();
  const stored = useMemo(() => parseImageTypes(dentalImageTypes), [dentalImageTypes]);
  const [draft, setDraft] = useState<DentalImageType[] | null>(null);
  const [text, setText] = useState('');
  const [diagnostic, setDiagnostic] = useState(false);
  const [saving, setSaving] = useState(false);
  const list = draft ?? stored;

  const add = () => {
    const name = text.trim();
    if (!name) return;
    if (hasImageType(list, name)) {
      toast.error(t('dental.imageTypes.duplicate'));
      return;
    }
    setDraft([...list, { name, diagnostic }]);
    setText('');
    setDiagnostic(false);
  };

  const remove = (entry: DentalImageType) => {
    const name = imageTypeLabel(imageTypeId(entry), list, t);
    confirm({
      title: t('dental.imageTypes.removeTitle'),
      message: fill(t('dental.imageTypes.removeNamed'), { name }),
      variant: 'danger',
      confirmText: t('common.remove'),
      onConfirm: () => setDraft((cur) => (cur ?? stored).filter((e) => e !== entry)),
    });
  };

  const save = async () => {
    if (!draft || saving) return;
    setSaving(true);
    try {
      await saveDentalImageTypes(JSON.stringify(draft));
      await refresh();
      setDraft(null);
      toast.success(t('dental.imageTypes.saved'));
    } catch (e) {
      toast.error(t('dental.imageTypes.saveFailed'), message(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="card settings-card" aria-labelledby="imaging-types-heading">
      <h2 id="imaging-types-heading">{t('dental.imageTypes.title')}</h2>
      <p className="muted">{t('dental.imageTypes.description')}</p>
      {list.length === 0 ? (
        <EmptyState title={t('dental.imageTypes.emptyTitle')} description={t('dental.imageTypes.emptyBody')} />
      ) : (
        <ul className="lab-recall-list imaging-types">
          {list.map((entry, i) => {
            const name = imageTypeLabel(imageTypeId(entry), list, t);
            return (
              <li key={`${imageTypeId(entry)}-${i}`}>
                <span>{name}</span>
                {entry.diagnostic ? <span className="badge">{t('dental.imageTypes.lossless')}</span> : null}
                {canManage ? (
                  <Button size="sm" variant="destructive" aria-label={fill(t('dental.imageTypes.removeLabel'), { name })} disabled={saving} onClick={() => remove(entry)}>
                    {t('common.remove')}
                  </Button>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
      {canManage ? (
        <form
          className="lab-recall-form"
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
        >
          <input
            type="text"
            aria-label={t('dental.imageTypes.newLabel')}
            placeholder={t('dental.imageTypes.newPlaceholder')}
            value={text}
            maxLength={80}
            onChange={(e) => setText(e.target.value)}
          />
          <label className="viewer-check">
            <input type="checkbox" checked={diagnostic} onChange={(e) => setDiagnostic(e.target.checked)} />
            <span>{t('dental.imageTypes.diagnosticLabel')}</span>
          </label>
          <Button type="submit" disabled={saving || text.trim() === ''}>
            {t('common.add')}
          </Button>
        </form>
      ) : null}
      {draft ? (
        <div className="settings-actions">
          <Button disabled={saving} onClick={() => setDraft(null)}>
            {t('common.cancel')}
          </Button>
          <Button variant="primary" disabled={saving} busyText={saving ? t('common.saving') : null} onClick={() => void save()}>
            {t('common.save')}
          </Button>
        </div>
      ) : null}
    </section>
  );
}

export function DentalTab() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const { toothNumbering, refresh } = useSpecialty();
  const numbering = (NUMBERINGS as readonly string[]).includes(toothNumbering) ? toothNumbering : 'fdi';
  const [operatories, setOperatories] = useState<Operatory[]>([]);
  const [name, setName] = useState('');
  const { busy, run } = useBusyAction((e) => toast.error(t('common.error'), message(e)));
  const [savingNumbering, setSavingNumbering] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useLatestOnly();
  const canManage = hasPermission('settings:manage');

  const load = useCallback(async () => {
    const current = latest();
    try {
      const list = await listOperatories();
      if (!current()) return;
      setOperatories(list);
      setFailed(false);
    } catch {
      if (!current()) return;
      setOperatories([]);
      setFailed(true);
    }
  }, [latest]);

  useEffect(() => {
    void load();
  }, [load]);

  const add = () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    void run(async () => {
      await upsertOperatory({ name: trimmed, sort_order: operatories.length });
      setName('');
      await load();
      toast.success(t('dental.operatoryAdded'));
    });
  };

  const remove = (o: Operatory) =>
    confirm({
      title: t('dental.deleteOperatory'),
      message: fill(t('dental.deleteOperatoryConfirm'), { name: o.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteOperatory(o.id);
          await load();
          toast.success(t('dental.operatoryRemoved'));
        }),
    });

  const chooseNumbering = async (next: string) => {
    if (next === numbering || savingNumbering) return;
    setSavingNumbering(true);
    try {
      await saveToothNumbering(next);
      await refresh();
      toast.success(t('dental.numbering.saved'));
    } catch (e) {
      toast.error(t('dental.numbering.saveFailed'), message(e));
    } finally {
      setSavingNumbering(false);
    }
  };

  return (
    <>
      <section className="card settings-card" aria-labelledby="operatories-heading">
        <h2 id="operatories-heading">{t('dental.operatories')}</h2>
        <p className="muted">{t('dental.operatoriesHint')}</p>
        {failed ? <LoadFailedBanner message={t('dental.operatoriesLoadFailed')} onRetry={() => void load()} /> : null}
        {canManage ? (
          <form
            className="lab-recall-form"
            onSubmit={(e) => {
              e.preventDefault();
              add();
            }}
          >
            <input type="text" aria-label={t('dental.operatoryName')} placeholder={t('dental.operatoryName')} value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
            <Button type="submit" disabled={busy || name.trim() === ''}>
              {t('dental.addProcedure')}
            </Button>
          </form>
        ) : null}
        {operatories.length === 0 && !failed ? <p className="muted">{t('dental.noOperatories')}</p> : null}
        <ul className="lab-recall-list">
          {operatories.map((o) => (
            <li key={o.id}>
              <span>{o.name}</span>
              {canManage ? (
                <Button size="sm" variant="destructive" disabled={busy} onClick={() => remove(o)}>
                  {t('common.delete')}
                </Button>
              ) : null}
            </li>
          ))}
        </ul>
      </section>
      <section className="card settings-card" aria-labelledby="numbering-heading">
        <h2 id="numbering-heading">{t('dental.numbering.title')}</h2>
        <p className="muted">{t('dental.numbering.description')}</p>
        <div role="radiogroup" aria-labelledby="numbering-heading">
          {NUMBERINGS.map((n) => (
            <label key={n} className="viewer-check">
              <input
                type="radio"
                name="tooth-numbering"
                value={n}
                checked={numbering === n}
                disabled={savingNumbering || !canManage}
                onChange={() => void chooseNumbering(n)}
              />
              <span>{`${t(`dental.numbering.${n}`)}  ·  ${toothLabel(16, n)}  ·  ${toothLabel(36, n)}`}</span>
            </label>
          ))}
        </div>
      </section>
      <ImagingTypes canManage={canManage} />
    </>
  );
}
