// The dental settings: the practice's operatories (treatment rooms or chairs) and the tooth
// numbering shown on the chart. Changes need settings:manage.
import { useCallback, useEffect, useRef, useState } from 'react';
import { deleteOperatory, listOperatories, saveToothNumbering, upsertOperatory, type Operatory } from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { toothLabel } from '../odontogram/toothNames';

export const NUMBERINGS = ['fdi', 'universal', 'palmer'] as const;

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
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
  const [busy, setBusy] = useState(false);
  const [savingNumbering, setSavingNumbering] = useState(false);
  const [failed, setFailed] = useState(false);
  const busyRef = useRef(false);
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

  const run = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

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
        {failed ? <LoadFailedBanner onRetry={() => void load()} /> : null}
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
    </>
  );
}
