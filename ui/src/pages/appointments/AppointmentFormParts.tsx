// The views and the calendar check of the appointment form, one concern each.
import { useEffect, useRef, useState } from 'react';
import { cancelAppointment, checkConflicts, deleteAppointment, type Appointment } from '../../api/appointments';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatDate } from '../../lib/dates';
import { formatClockTime } from '../../lib/clockTime';
import { Button } from '../../shared/Button';
import { DateInput } from '../../shared/DateInput';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { TimeInput } from '../../shared/TimeInput';
import { useToast } from '../../shell/providers/ToastProvider';
import type { Operatory } from '../../shell/generated/commands';
import { errorMessage as message } from '../../shared/errorMessage';
import { ServiceTemplateField, endAfter } from './ServiceTemplateField';
import { STATUS_LABEL_KEYS, TYPE_LABEL_KEYS, type RepeatPattern } from './schedule';
import type { EditScope } from './useAppointmentSave';

const REPEATS: Array<[RepeatPattern, string]> = [
  ['none', 'appointments.doesNotRepeat'],
  ['daily', 'appointments.daily'],
  ['weekly', 'appointments.weekly'],
  ['biweekly', 'appointments.biweekly'],
  ['monthly', 'appointments.monthly'],
];
const REMINDERS: Array<[number, string]> = [
  [0, 'appointments.reminderNone'],
  [60, 'appointments.reminder1h'],
  [120, 'appointments.reminder2h'],
  [1440, 'appointments.reminder1d'],
  [2880, 'appointments.reminder2d'],
  [10080, 'appointments.reminder1w'],
];

const SCOPES: Array<[EditScope, string]> = [
  ['this', 'appointments.editThisOne'],
  ['following', 'appointments.editThisAndFollowing'],
  ['all', 'appointments.editWholeSeries'],
];

const HHMM = /^\d{2}:\d{2}$/;

export type Overlap = { date: string; a: Appointment };

/** The other appointments of the member at the times asked, on every date the booking will take. */
export function useConflictCheck(staffId: string, date: string, start: string, end: string, dates: string[], editing: Appointment | null) {
  const [overlaps, setOverlaps] = useState<Overlap[]>([]);
  const [checkFailed, setCheckFailed] = useState(false);
  // The member's calendar is checked for every date the booking will take; a newer change wins.
  const checkRound = useRef(0);
  useEffect(() => {
    const round = ++checkRound.current;
    setCheckFailed(false);
    // Times the member is still typing (text that is no time yet) are not asked about.
    if (!staffId || !date || !HHMM.test(start) || !HHMM.test(end) || !(start < end) || dates.length === 0) {
      setOverlaps([]);
      return;
    }
    void (async () => {
      const found: Array<{ date: string; a: Appointment }> = [];
      for (const d of dates) {
        try {
          const rows = await checkConflicts(staffId, d, start, end, editing?.id ?? null);
          if (round !== checkRound.current) return;
          for (const a of rows) found.push({ date: d, a });
        } catch {
          if (round !== checkRound.current) return;
          setCheckFailed(true);
        }
      }
      if (round === checkRound.current) setOverlaps(found);
    })();
  }, [staffId, date, start, end, dates, editing]);
  return { overlaps, checkFailed };
}

/** The appointments the booking would overlap, the first four named. */
export function OverlapsNotice({ overlaps, several, patientName }: { overlaps: Overlap[]; several: boolean; patientName: (id: string) => string }) {
  const { t, language } = useLanguage();
  if (overlaps.length === 0) return null;
  const overlapTitle = fill(
    t(
      several
        ? overlaps.length === 1
          ? 'appointments.conflictBannerTitleSeriesOne'
          : 'appointments.conflictBannerTitleSeries'
        : overlaps.length === 1
          ? 'appointments.conflictBannerTitleOne'
          : 'appointments.conflictBannerTitle',
    ),
    { count: overlaps.length },
  );
  return (
      <div role="status" className="notice notice-warning appointment-overlaps">
      <strong>{overlapTitle}</strong>
      <ul>
        {overlaps.slice(0, 4).map(({ date: d, a }) => (
          <li key={`${d}-${a.id}`}>
            {several ? `${formatDate(d, language)} ` : ''}
            {formatClockTime(a.start_time, t)}–{formatClockTime(a.end_time, t)} {patientName(a.patient_id)}
          </li>
        ))}
      </ul>
      {overlaps.length > 4 ? <p>{fill(t('appointments.moreOverlaps'), { count: overlaps.length - 4 })}</p> : null}
      <p>{t('appointments.conflictBannerHint')}</p>
    </div>
  );
}

/** Cancelling (with its reason) or deleting the opened appointment, asked first. */
export function RemovalDialog({
  editing,
  removal,
  setRemoval,
  reason,
  setReason,
  onSaved,
  onRemoved,
}: {
  editing: Appointment;
  removal: 'cancel' | 'delete';
  setRemoval: (next: 'cancel' | 'delete' | null) => void;
  reason: string;
  setReason: (text: string) => void;
  onSaved: (saved: Appointment) => void;
  onRemoved: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const [removing, setRemoving] = useState(false);
  const remove = async () => {
    if (removing) return;
    setRemoving(true);
    try {
      if (removal === 'cancel') {
        const cancelled = await cancelAppointment(editing.id, reason.trim() === '' ? null : reason.trim());
        toast.success(t('appointments.appointmentCancelled'), t('appointments.appointmentCancelledDesc'));
        setRemoval(null);
        onSaved(cancelled);
      } else {
        await deleteAppointment(editing.id);
        toast.success(t('appointments.appointmentDeleted'), t('appointments.appointmentDeletedDesc'));
        setRemoval(null);
        onRemoved();
      }
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setRemoving(false);
    }
  };
  return (
    <Dialog
      role="alertdialog"
      tone="danger"
      size="narrow"
      title={t(removal === 'cancel' ? 'appointments.cancelAppointment' : 'appointments.deleteAppointment')}
      description={t(removal === 'cancel' ? 'appointments.cancelConsequence' : 'appointments.deleteConfirm')}
      onClose={() => setRemoval(null)}
      onSubmit={() => void remove()}
      actions={
        <>
          <Button type="button" onClick={() => setRemoval(null)}>
            {t('common.back')}
          </Button>
          <Button type="submit" variant="destructive" disabled={removing}>
            {removing ? t('common.loading') : t(removal === 'cancel' ? 'appointments.cancelAppointment' : 'common.delete')}
          </Button>
        </>
      }
    >
      {removal === 'cancel' ? (
        <Field label={t('appointments.cancelReason')}>
          {(control) => (
            <input {...control} value={reason} placeholder={t('appointments.enterCancelReason')} onChange={(e) => setReason(e.target.value)} />
          )}
        </Field>
      ) : null}
    </Dialog>
  );
}

/** The form's values and their setters, as the field groups below show and change them. */
export interface FormFields {
  editing: Appointment | null;
  locked: boolean;
  series: boolean;
  past: boolean;
  scope: EditScope;
  setScope: (s: EditScope) => void;
  type: string;
  setType: (s: string) => void;
  date: string;
  setDate: (s: string) => void;
  start: string;
  setStart: (s: string) => void;
  end: string;
  setEnd: (s: string) => void;
  notes: string;
  setNotes: (s: string) => void;
  serviceId: string;
  setServiceId: (s: string) => void;
  staffId: string;
  setStaffId: (s: string) => void;
  repeat: RepeatPattern;
  setRepeat: (r: RepeatPattern) => void;
  countText: string;
  setCountText: (s: string) => void;
  endDate: string;
  setEndDate: (s: string) => void;
  reminder: number;
  setReminder: (n: number) => void;
  operatory: string;
  changeOperatory: (next: string) => Promise<void>;
  occurrences: number;
}

/** The appointment's kind: its type, its room and (for a booked one) its service. */
export function KindFields({ f, operatories }: { f: FormFields; operatories: readonly Operatory[] }) {
  const { t } = useLanguage();
  const { type, setType, locked, operatory, changeOperatory, editing, serviceId, setServiceId, setEnd, start } = f;
  return (
    <>
    <div className="appointment-form-row">
      <Field label={t('appointments.appointmentType')} required>
        {(control) => (
          <select {...control} value={type} disabled={locked} onChange={(e) => setType(e.target.value)}>
            {Object.entries(TYPE_LABEL_KEYS).map(([value, key]) => (
              <option key={value} value={value}>
                {t(key)}
              </option>
            ))}
          </select>
        )}
      </Field>
      {operatories.length > 0 ? (
        <Field label={t('appointments.operatory')}>
          {(control) => (
            <select {...control} value={operatory} onChange={(e) => void changeOperatory(e.target.value)}>
              <option value="">{t('appointments.noOperatory')}</option>
              {operatories
                .filter((o) => o.is_active !== 0 || o.id === operatory)
                .map((o) => (
                  <option key={o.id} value={o.id}>
                    {o.name}
                  </option>
                ))}
            </select>
          )}
        </Field>
      ) : null}
    </div>
    {editing ? (
      <ServiceTemplateField
        value={serviceId}
        disabled={locked}
        onChange={(id, service) => {
          setServiceId(id);
          // An open visit takes the service's length from its start.
          if (!locked && service?.default_duration != null) setEnd(endAfter(start, service.default_duration));
        }}
      />
    ) : null}
    </>
  );
}

/** When: the scope of a series edit, the date and times, and how a new booking repeats. */
export function WhenFields({ f }: { f: FormFields }) {
  const { t } = useLanguage();
  const { series, locked, scope, setScope, editing, setDate, past, date, start, end, setStart, setEnd, repeat, setRepeat, endDate, setEndDate, countText, setCountText } = f;
  return (
    <>
    {series && !locked ? (
      <fieldset className="appointment-form-scope">
        <legend>{t('appointments.editSeriesPrompt')}</legend>
        {SCOPES.map(([value, key]) => (
          <label key={value}>
            <input
              type="radio"
              name="edit-scope"
              value={value}
              checked={scope === value}
              onChange={() => {
                setScope(value);
                if (value === 'all' && editing) setDate(editing.date);
              }}
            />
            {t(key)}
          </label>
        ))}
      </fieldset>
    ) : null}
    <div className="appointment-form-row">
      <Field
        label={t('appointments.date')}
        required
        hint={past ? t('appointments.pastDateWarning') : scope === 'all' && series && !locked ? t('appointments.seriesDateKept') : undefined}
      >
        {(control) => <DateInput {...control} value={date} onChange={setDate} disabled={locked || scope === 'all'} required />}
      </Field>
      <Field label={t('appointments.startTime')} required>
        {(control) => <TimeInput {...control} value={start} disabled={locked} onChange={setStart} required />}
      </Field>
      <Field label={t('appointments.endTime')} required>
        {(control) => <TimeInput {...control} value={end} disabled={locked} onChange={setEnd} required />}
      </Field>
    </div>
    {editing ? (
      <p className="muted">
        {t('appointments.status')}: {t(STATUS_LABEL_KEYS[editing.status ?? ''] ?? '') || editing.status}
      </p>
    ) : (
      <div className="appointment-form-row">
        <Field label={t('appointments.repeat')}>
          {(control) => (
            <select {...control} value={repeat} onChange={(e) => setRepeat(e.target.value as RepeatPattern)}>
              {REPEATS.map(([value, key]) => (
                <option key={value} value={value}>
                  {t(key)}
                </option>
              ))}
            </select>
          )}
        </Field>
        {repeat !== 'none' ? (
          <>
            <Field label={t('appointments.endDate')}>
              {(control) => <DateInput {...control} value={endDate} onChange={setEndDate} min={date} />}
            </Field>
            <Field label={t('appointments.maxOccurrences')} hint={fill(t('appointments.occurrencePreview'), { count: f.occurrences })}>
              {(control) => <NumberInput {...control} value={countText} onChange={setCountText} min={2} max={52} integer />}
            </Field>
          </>
        ) : null}
      </div>
    )}
    </>
  );
}

/** Who and what is kept: the reminder, the member assigned, the notes. */
export function CareFields({ f, staff }: { f: FormFields; staff: readonly { id: string; name: string }[] }) {
  const { t } = useLanguage();
  const { reminder, setReminder, locked, staffId, setStaffId, notes, setNotes } = f;
  return (
    <>
    <div className="appointment-form-row">
      <Field label={t('appointments.reminder')}>
        {(control) => (
          <select {...control} value={reminder} disabled={locked} onChange={(e) => setReminder(Number(e.target.value))}>
            {REMINDERS.map(([value, key]) => (
              <option key={value} value={value}>
                {t(key)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={t('appointments.assignToStaff')}>
        {(control) => (
          <select {...control} value={staffId} disabled={locked} onChange={(e) => setStaffId(e.target.value)}>
            <option value="">{t('appointments.noAssignment')}</option>
            {staff.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        )}
      </Field>
    </div>
    <Field label={t('appointments.notes')} argument="notes">
      {(control) => <textarea {...control} value={notes} disabled={locked} placeholder={t('appointments.notesPlaceholder')} onChange={(e) => setNotes(e.target.value)} />}
    </Field>
    </>
  );
}
