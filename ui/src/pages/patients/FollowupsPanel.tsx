import { useEffect, useState } from 'react';
import { roleLabel } from '../../lib/labels';
import { completeFollowup, createFollowup, deleteFollowup, updateFollowup, type PatientFollowup } from '../../api/patients';
import { listStaff, type StaffMember } from '../../api/staff';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { Pager, paginateItems } from '../../shared/pagination';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import {
  CHANNELS,
  CHART_PAGE_SIZE,
  chartMoment,
  dueForCreate,
  editorOf,
  followupChanges,
  splitFollowups,
  type FollowupEditor,
} from './chartModel';
import { errorMessage as message } from '../../shared/errorMessage';
import { useBusyAction } from '../../shared/useBusyAction';

const CHANNEL_KEYS: Readonly<Record<string, string>> = {
  phone: 'patients.channelPhone',
  sms: 'patients.channelSms',
  email: 'patients.channelEmail',
  in_person: 'patients.channelInPerson',
};

const staffName = (s: StaffMember) => `${s.first_name} ${s.last_name}`;

const EMPTY_FORM: FollowupEditor = { reason: '', due: '', channel: 'phone', notes: '', assignee: '' };

function FollowupFields({
  value,
  onChange,
  staff,
  disabled,
}: {
  value: FollowupEditor;
  onChange: (next: FollowupEditor) => void;
  staff: readonly StaffMember[];
  disabled: boolean;
}) {
  const { t } = useLanguage();
  const set = (key: keyof FollowupEditor) => (v: string) => onChange({ ...value, [key]: v });
  return (
    <div className="followup-fields">
      <Field label={t('patients.followupReason')} required>
        {(control) => (
          <input
            {...control}
            type="text"
            value={value.reason}
            placeholder={t('patients.followupReasonPlaceholder')}
            disabled={disabled}
            onChange={(e) => set('reason')(e.target.value)}
          />
        )}
      </Field>
      <Field label={t('patients.followupDueAt')} required>
        {(control) => (
          <input {...control} type="datetime-local" value={value.due} disabled={disabled} onChange={(e) => set('due')(e.target.value)} />
        )}
      </Field>
      <Field label={t('patients.followupChannel')}>
        {(control) => (
          <select {...control} value={value.channel} disabled={disabled} onChange={(e) => set('channel')(e.target.value)}>
            {CHANNELS.map((c) => (
              <option key={c} value={c}>
                {t(CHANNEL_KEYS[c]!)}
              </option>
            ))}
            {(CHANNELS as readonly string[]).includes(value.channel) ? null : <option value={value.channel}>{value.channel}</option>}
          </select>
        )}
      </Field>
      <Field label={t('patients.followupAssignee')}>
        {(control) => (
          <select {...control} value={value.assignee} disabled={disabled} onChange={(e) => set('assignee')(e.target.value)}>
            <option value="">{t('patients.followupUnassigned')}</option>
            {staff.map((s) => (
              <option key={s.id} value={s.id}>
                {s.role ? `${staffName(s)} (${roleLabel(t, s.role)})` : staffName(s)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={t('patients.notes')}>
        {(control) => <textarea {...control} rows={2} value={value.notes} disabled={disabled} onChange={(e) => set('notes')(e.target.value)} />}
      </Field>
    </div>
  );
}

/** The chart's follow-ups tab: the open and completed follow-ups of one patient, and their changes. */
export function FollowupsPanel({ patientId, followups, onChanged }: { patientId: string; followups: readonly PatientFollowup[]; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const [staff, setStaff] = useState<StaffMember[]>([]);
  const [creating, setCreating] = useState(false);
  const [form, setForm] = useState<FollowupEditor>(EMPTY_FORM);
  const [editing, setEditing] = useState<{ id: string; snapshot: FollowupEditor; value: FollowupEditor } | null>(null);
  const [completing, setCompleting] = useState<{ id: string; outcome: string } | null>(null);
  const { busy, run } = useBusyAction();
  const [openPage, setOpenPage] = useState(0);
  const [closedPage, setClosedPage] = useState(0);

  // The staff list is read once; a failed read leaves nobody to assign.
  useEffect(() => {
    let live = true;
    listStaff().then(
      (rows) => live && setStaff(rows.filter((s) => (s as { is_active?: unknown }).is_active !== 0 && (s as { is_active?: unknown }).is_active !== false)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    setOpenPage(0);
    setClosedPage(0);
  }, [patientId]);

  const { open, closed } = splitFollowups(followups);
  const openWindow = paginateItems(open, CHART_PAGE_SIZE, openPage);
  const closedWindow = paginateItems(closed, CHART_PAGE_SIZE, closedPage);
  const staffById = new Map(staff.map((s) => [s.id, s]));
  const channelText = (c: string) => (CHANNEL_KEYS[c] ? t(CHANNEL_KEYS[c]!) : c);
  const canCreate = hasPermission('appointments:create');
  const canEdit = hasPermission('appointments:edit');
  const canDelete = hasPermission('appointments:delete');

  const create = () =>
    run(async () => {
      try {
        await createFollowup({
          patient_id: patientId,
          appointment_id: null,
          treatment_template_id: null,
          reason: form.reason.trim(),
          notes: form.notes.trim() === '' ? null : form.notes.trim(),
          channel: form.channel,
          due_at: dueForCreate(form.due),
          assigned_to_staff_id: form.assignee === '' ? null : form.assignee,
        });
        setForm(EMPTY_FORM);
        setCreating(false);
        onChanged();
        toast.success(t('patients.followupCreated'));
      } catch (e) {
        toast.error(t('patients.followupCreateFailed'), message(e));
      }
    });

  const saveEdit = () => {
    if (!editing) return;
    if (editing.value.reason.trim() === '') {
      toast.error(t('common.error'), t('patients.followupReasonRequired'));
      return;
    }
    const changes = followupChanges(editing.snapshot, editing.value);
    void run(async () => {
      try {
        await updateFollowup(editing.id, changes);
        setEditing(null);
        onChanged();
        toast.success(t('patients.followupUpdated'));
      } catch (e) {
        toast.error(t('common.error'), message(e));
      }
    });
  };

  const complete = () => {
    if (!completing) return;
    const outcome = completing.outcome.trim();
    void run(async () => {
      try {
        const closedNow = await completeFollowup(completing.id, { completed_by_staff_id: null, outcome: outcome === '' ? null : outcome });
        if (closedNow) toast.success(t('patients.followupCompleted'));
        else toast.warning(t('patients.followupAlreadyComplete'));
        setCompleting(null);
        onChanged();
      } catch (e) {
        toast.error(t('patients.followupCompleteFailed'), message(e));
      }
    });
  };

  const askCancel = (f: PatientFollowup) =>
    confirm({
      title: t('patients.followupCancel'),
      message: fill(t('patients.followupCancelConfirmReason'), { reason: f.reason }),
      variant: 'danger',
      confirmText: t('patients.followupCancel'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          try {
            await deleteFollowup(f.id);
            onChanged();
            toast.success(t('patients.followupDeleted'));
          } catch (e) {
            toast.error(t('common.error'), message(e));
          }
        }),
    });

  return (
    <section className="chart-followups" aria-label={t('patients.followupsTitle')}>
      <div className="chart-section-head">
        <h2>{t('patients.followupsTitle')}</h2>
        {canCreate ? (
          <Button
            variant={creating ? 'secondary' : 'primary'}
            disabled={busy}
            onClick={() => {
              setCreating((c) => !c);
              setForm(EMPTY_FORM);
            }}
          >
            {creating ? t('common.cancel') : t('patients.followupsNew')}
          </Button>
        ) : null}
      </div>

      {creating ? (
        <form
          className="followup-form card"
          onSubmit={(e) => {
            e.preventDefault();
            if (form.reason.trim() !== '' && form.due !== '') void create();
          }}
        >
          <FollowupFields value={form} onChange={setForm} staff={staff} disabled={busy} />
          <div className="followup-form-actions">
            <Button type="submit" variant="primary" disabled={busy || form.reason.trim() === '' || form.due === ''}>
              {t('common.save')}
            </Button>
          </div>
        </form>
      ) : null}

      <h3>{fill(t('patients.followupsOpenCount'), { n: open.length })}</h3>
      {open.length === 0 ? (
        <p className="muted">{t('patients.followupsOpenEmpty')}</p>
      ) : (
        <ul className="followup-list">
          {openWindow.items.map((f) => {
            const assignee = f.assigned_to_staff_id ? staffById.get(f.assigned_to_staff_id) : undefined;
            return (
              <li key={f.id} className="followup-item card" data-followup={f.id}>
                <strong className="followup-reason">{f.reason}</strong>
                <div className="muted">
                  {fill(t('patients.followupDue'), { date: chartMoment(f.due_at, language) })} · {channelText(f.channel)}
                  {assignee ? ` · ${t('patients.followupAssignee')}: ${staffName(assignee)}` : null}
                </div>
                {f.notes ? <p>{f.notes}</p> : null}
                {editing?.id === f.id ? (
                  <form
                    className="followup-form"
                    onSubmit={(e) => {
                      e.preventDefault();
                      saveEdit();
                    }}
                  >
                    <FollowupFields value={editing.value} onChange={(value) => setEditing({ ...editing, value })} staff={staff} disabled={busy} />
                    <div className="followup-form-actions">
                      <Button onClick={() => setEditing(null)} disabled={busy}>
                        {t('common.cancel')}
                      </Button>
                      <Button type="submit" variant="primary" disabled={busy}>
                        {t('common.save')}
                      </Button>
                    </div>
                  </form>
                ) : completing?.id === f.id ? (
                  <div className="followup-complete">
                    <Field label={t('patients.followupOutcome')}>
                      {(control) => (
                        <textarea
                          {...control}
                          rows={2}
                          value={completing.outcome}
                          placeholder={t('patients.followupOutcomePlaceholder')}
                          disabled={busy}
                          onChange={(e) => setCompleting({ ...completing, outcome: e.target.value })}
                        />
                      )}
                    </Field>
                    <div className="followup-form-actions">
                      <Button onClick={() => setCompleting(null)} disabled={busy}>
                        {t('common.cancel')}
                      </Button>
                      <Button variant="primary" onClick={complete} disabled={busy}>
                        {t('patients.followupConfirmCompleteButton')}
                      </Button>
                    </div>
                  </div>
                ) : (
                  <div className="followup-actions">
                    {canEdit ? (
                      <Button
                        size="sm"
                        variant="primary"
                        disabled={busy}
                        onClick={() => {
                          setEditing(null);
                          setCompleting({ id: f.id, outcome: '' });
                        }}
                      >
                        {t('patients.followupComplete')}
                      </Button>
                    ) : null}
                    {canEdit ? (
                      <Button
                        size="sm"
                        disabled={busy}
                        onClick={() => {
                          const snapshot = editorOf(f);
                          setCompleting(null);
                          setEditing({ id: f.id, snapshot, value: snapshot });
                        }}
                      >
                        {t('common.edit')}
                      </Button>
                    ) : null}
                    {canDelete ? (
                      <Button size="sm" variant="destructive" disabled={busy} onClick={() => askCancel(f)}>
                        {t('patients.followupCancel')}
                      </Button>
                    ) : null}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <Pager page={openWindow.page} pageCount={openWindow.pageCount} onChange={setOpenPage} label={t('patients.followupsOpenPagination')} />

      {closed.length > 0 ? (
        <>
          <h3>{fill(t('patients.followupsClosedCount'), { n: closed.length })}</h3>
          <ul className="followup-list">
            {closedWindow.items.map((f) => (
              <li key={f.id} className="followup-item followup-closed card" data-followup={f.id}>
                <strong className="followup-reason">{f.reason}</strong>
                <div className="muted">
                  {t('patients.completed')}: {f.completed_at ? chartMoment(f.completed_at, language) : '-'}
                </div>
                {f.outcome ? <p>{f.outcome}</p> : null}
              </li>
            ))}
          </ul>
          <Pager page={closedWindow.page} pageCount={closedWindow.pageCount} onChange={setClosedPage} label={t('patients.followupsClosedPagination')} />
        </>
      ) : null}
    </section>
  );
}
