import { useEffect, useMemo, useRef, useState } from 'react';
import { formatDate } from '../../lib/dates';
import { formatClockTime } from '../../lib/clockTime';
import {
  assignAppointment,
  cancelAppointment,
  checkConflicts,
  deleteAppointment,
  createAppointment,
  createRecurringAppointments,
  getAppointmentOperatory,
  setAppointmentOperatory,
  updateAppointment,
  updateAppointmentSeries,
  type Appointment,
  type CreateAppointmentInput,
  type UpdateAppointmentInput,
} from '../../api/appointments';
import { countPatients, createPatient, getPatient, listPatients } from '../../api/patients';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { parseNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { DateInput } from '../../shared/DateInput';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { TimeInput } from '../../shared/TimeInput';
import { PatientSelect, type PickablePatient } from '../../shared/PatientSelect';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import type { Operatory } from '../../shell/generated/commands';
import { BookingExtras, EMPTY_EXTRAS, finishBooking, type BookingProgress } from './BookingExtras';
import { ServiceTemplateField, endAfter } from './ServiceTemplateField';
import { VisitPlansSection } from './VisitPlansSection';
import { VisitPrescriptionsSection } from './VisitPrescriptionsSection';
import { CLOSED_STATUSES, STATUS_LABEL_KEYS, TYPE_LABEL_KEYS, localToday, occurrenceDates, parseYmd, type RepeatPattern } from './schedule';
import { errorMessage as message, fieldRefusal, type FieldRefusal } from '../../shared/errorMessage';

export interface StaffOption {
  id: string;
  name: string;
}

export type FormTarget =
  | { mode: 'new'; date: string; start?: string; end?: string; patientId?: string }
  | { mode: 'edit'; appointment: Appointment };

interface Props {
  target: FormTarget;
  patients: readonly (PickablePatient & { is_active?: number | null })[];
  staff: readonly StaffOption[];
  operatories: readonly Operatory[];
  patientName: (id: string) => string;
  onClose: () => void;
  /** After a booking or an edit: the appointment to show and highlight. */
  onSaved: (saved: Appointment) => void;
  /** After the appointment was deleted. */
  onRemoved?: () => void;
  /** A booking stopped after its appointment was written: the schedule should show it. */
  onBookedPartly?: () => void;
}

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

/** Where an edit applies: the opened appointment alone, it and the later occurrences, or the whole series. */
type EditScope = 'this' | 'following' | 'all';
const SCOPES: Array<[EditScope, string]> = [
  ['this', 'appointments.editThisOne'],
  ['following', 'appointments.editThisAndFollowing'],
  ['all', 'appointments.editWholeSeries'],
];

/** An occurrence of a recurring series: a later one names the first, the first carries the pattern. */
const HHMM = /^\d{2}:\d{2}$/;

export function inSeries(a: Appointment): boolean {
  return !!a.recurrence_parent_id || (!!a.recurrence_pattern && a.recurrence_pattern !== 'none');
}

/** The first `limit` active patients matching the typed words, in name order: who may be booked. */
function findActivePatients(text: string, limit: number) {
  return listPatients({ mode: 'active', query: text, offset: 0, limit });
}

/** Booking a new appointment (once or repeating) or looking at and re-roomimg a booked one. */
export function AppointmentForm({ target, patients, staff, operatories, patientName, onClose, onSaved, onRemoved, onBookedPartly }: Props) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const editing = target.mode === 'edit' ? target.appointment : null;
  const closed = editing ? CLOSED_STATUSES.has(editing.status ?? '') : false;
  // An open appointment's times, type, member, reminder and notes can be changed here.
  const locked = !!editing && closed;
  const series = !!editing && inSeries(editing);
  const [scope, setScope] = useState<EditScope>('this');
  const [patientId, setPatientId] = useState(editing?.patient_id ?? (target.mode === 'new' ? (target.patientId ?? '') : ''));
  const [type, setType] = useState(editing?.appointment_type ?? 'consultation');
  const [date, setDate] = useState(editing?.date ?? (target.mode === 'new' ? target.date : ''));
  const [start, setStart] = useState(editing?.start_time ?? (target.mode === 'new' ? (target.start ?? '09:00') : '09:00'));
  const [end, setEnd] = useState(editing?.end_time ?? (target.mode === 'new' ? (target.end ?? '10:00') : '10:00'));
  const [notes, setNotes] = useState(editing?.notes ?? '');
  const [serviceId, setServiceId] = useState(editing?.service_id ?? '');
  const [staffId, setStaffId] = useState(editing?.staff_id ?? '');
  const [repeat, setRepeat] = useState<RepeatPattern>('none');
  const [countText, setCountText] = useState('10');
  // An empty count is the default 10; one that cannot be read previews none (and the form refuses it).
  const count = countText.trim() === '' ? 10 : parseNumberText(countText, language);
  const [endDate, setEndDate] = useState('');
  const [reminder, setReminder] = useState(editing?.reminder_minutes_before ?? 1440);
  const [operatory, setOperatory] = useState('');
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [refused, setRefused] = useState<FieldRefusal | null>(null);
  const [overlaps, setOverlaps] = useState<Array<{ date: string; a: Appointment }>>([]);
  const [checkFailed, setCheckFailed] = useState(false);
  const [extras, setExtras] = useState(EMPTY_EXTRAS);
  // A booking that failed after its appointment was written: pressing "Add" again with the same
  // values resumes from the first unfinished step instead of booking twice.
  const retry = useRef<{ key: string; first: Appointment; progress: BookingProgress } | null>(null);

  // The operatory is not part of the appointment row: read it when an edit opens.
  useEffect(() => {
    if (!editing) return;
    let current = true;
    getAppointmentOperatory(editing.id).then(
      (id) => current && setOperatory(id ?? ''),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [editing]);

  const dates = useMemo(
    () => (editing ? [date] : repeat === 'none' ? [date] : count === null ? [] : occurrenceDates(date, repeat, count, endDate)),
    [editing, date, repeat, count, endDate],
  );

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

  // Patients registered from the form itself, until the page has read them.
  const [added, setAdded] = useState<Array<PickablePatient & { is_active?: number | null }>>([]);
  const [quickPatient, setQuickPatient] = useState(false);
  const knownPatients = useMemo(() => {
    const known = new Set(patients.map((p) => p.id));
    return [...patients, ...added.filter((p) => !known.has(p.id))];
  }, [patients, added]);
  // A patient preselected by a link who is no longer active (or gone) is not booked for unnoticed.
  const preselected = target.mode === 'new' ? (target.patientId ?? '') : '';
  const preselectedRead = usePageData(async () => (preselected ? await getPatient(preselected) : null), `preselected:${preselected}`);
  useEffect(() => {
    if (editing || preselected === '' || patientId !== preselected || !preselectedRead.settled || preselectedRead.loading || preselectedRead.error) return;
    const p = preselectedRead.data;
    if (!p || p.is_active === 0) setPatientId('');
  }, [editing, preselected, patientId, preselectedRead.settled, preselectedRead.loading, preselectedRead.error, preselectedRead.data]);
  // Whether the practice has any active patient to book for (a new one can be registered here).
  const activeCount = usePageData(async () => (editing ? null : await countPatients()), `active:${editing ? 'edit' : 'new'}`);

  const changeOperatory = async (next: string) => {
    if (!editing) {
      setOperatory(next);
      return;
    }
    const before = operatory;
    setOperatory(next);
    try {
      await setAppointmentOperatory(editing.id, next === '' ? null : next);
    } catch (e) {
      setOperatory(before);
      toast.error(t('common.error'), message(e));
    }
  };

  const saveEdit = async (appointment: Appointment) => {
    if (!start || !end || !date) {
      setProblem(t('appointments.requiredFields'));
      return;
    }
    if (!(start < end)) {
      setProblem(t('appointments.endAfterStart'));
      toast.error(t('common.error'), t('appointments.endAfterStart'));
      return;
    }
    // Only what changed is sent, so a series edit leaves each occurrence's other values as they are.
    const input: UpdateAppointmentInput = {};
    if (scope !== 'all' && date !== appointment.date) input.date = date;
    if (start !== appointment.start_time) input.start_time = start;
    if (end !== appointment.end_time) input.end_time = end;
    if (type !== appointment.appointment_type) input.appointment_type = type;
    if (serviceId !== (appointment.service_id ?? '')) input.service_id = serviceId === '' ? null : serviceId;
    const nextNotes = notes.trim() === '' ? null : notes;
    if (nextNotes !== (appointment.notes ?? null)) input.notes = nextNotes;
    if (reminder !== (appointment.reminder_minutes_before ?? 1440)) input.reminder_minutes_before = reminder;
    const staffChanged = staffId !== (appointment.staff_id ?? '');
    setSaving(true);
    setProblem(null);
    try {
      let saved: Appointment = appointment;
      if (scope === 'this') {
        // A new member is asked through the assignment, which tells them; removing one is an edit.
        if (staffChanged && staffId !== '') saved = await assignAppointment(appointment.id, staffId, language);
        else if (staffChanged) input.staff_id = null;
        if (Object.keys(input).length > 0) saved = await updateAppointment(appointment.id, input);
        toast.success(t('appointments.appointmentUpdated'), t('appointments.appointmentUpdatedDesc'));
      } else {
        if (staffChanged) input.staff_id = staffId === '' ? null : staffId;
        const result = await updateAppointmentSeries(appointment.id, input, scope);
        saved = result.appointments.find((a) => a.id === appointment.id) ?? result.appointments[0] ?? appointment;
        if (result.created_count === 0) toast.info(t('appointments.seriesNothingChangedTitle'), t('appointments.seriesNothingChangedDesc'));
        else toast.success(t('appointments.appointmentUpdated'), fill(t('appointments.seriesUpdatedDesc'), { count: result.created_count }));
      }
      onSaved(saved);
    } catch (e) {
      setProblem(message(e));
      setRefused(fieldRefusal(e));
      toast.error(t('common.error'), message(e));
    } finally {
      setSaving(false);
    }
  };

  const submit = async () => {
    if (saving) return;
    if (editing) {
      if (!locked) await saveEdit(editing);
      return;
    }
    if (!patientId || !date || !start || !end) {
      setProblem(t('appointments.requiredFields'));
      toast.error(t('common.error'), t('appointments.requiredFields'));
      return;
    }
    if (!(start < end)) {
      setProblem(t('appointments.endAfterStart'));
      toast.error(t('common.error'), t('appointments.endAfterStart'));
      return;
    }
    if (count === null) return;
    setSaving(true);
    setProblem(null);
    const input: CreateAppointmentInput = {
      patient_id: patientId,
      date,
      start_time: start,
      end_time: end,
      appointment_type: type,
      notes: notes.trim() === '' ? null : notes,
      staff_id: staffId === '' ? null : staffId,
      reminder_minutes_before: reminder,
      treatment_plan_template_id: extras.templateId === '' ? null : extras.templateId,
      ...(repeat !== 'none'
        ? { recurrence_pattern: repeat, recurrence_count: Math.trunc(count), recurrence_end_date: endDate === '' ? null : endDate }
        : {}),
    };
    const key = JSON.stringify(input);
    let written = false;
    try {
      let first: Appointment;
      if (retry.current?.key === key) {
        first = retry.current.first;
      } else {
        first = repeat !== 'none' ? (await createRecurringAppointments(input)).appointments[0]! : await createAppointment(input);
        retry.current = { key, first, progress: { linesAdded: new Set(), itemsPlanned: new Set() } };
      }
      written = true;
      await finishBooking(first.id, extras, language, retry.current!.progress);
      retry.current = null;
      if (operatory !== '') {
        try {
          await setAppointmentOperatory(first.id, operatory);
        } catch (e) {
          toast.error(t('common.error'), message(e));
        }
      }
      toast.success(t('appointments.appointmentCreated'), t('appointments.appointmentCreatedDesc'));
      onSaved(first);
    } catch (e) {
      setProblem(message(e));
      setRefused(fieldRefusal(e));
      toast.error(t('common.error'), message(e));
      if (written) onBookedPartly?.();
    } finally {
      setSaving(false);
    }
  };

  const [removal, setRemoval] = useState<'cancel' | 'delete' | null>(null);
  const [reason, setReason] = useState('');
  const [removing, setRemoving] = useState(false);
  const remove = async () => {
    if (!editing || !removal || removing) return;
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
        (onRemoved ?? onClose)();
      }
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setRemoving(false);
    }
  };

  const past = !editing && parseYmd(date) !== null && date < localToday();
  const several = dates.length > 1;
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
    <>
    <Dialog
      title={t(editing ? 'appointments.editAppointment' : 'appointments.newAppointment')}
      onClose={onClose}
      size="wide"
      refusal={refused}
      onSubmit={() => void submit()}
      actions={
        <>
          <Button type="button" onClick={onClose}>
            {t(editing ? 'common.close' : 'common.cancel')}
          </Button>
          {editing && !closed ? (
            <Button type="button" variant="destructive" onClick={() => setRemoval('cancel')}>
              {t('appointments.cancelAppointment')}
            </Button>
          ) : null}
          {editing ? (
            <Button type="button" variant="destructive" onClick={() => setRemoval('delete')}>
              {t('appointments.deleteAppointment')}
            </Button>
          ) : null}
          {editing && locked ? null : (
            <Button type="submit" variant="primary" disabled={saving}>
              {saving ? t('common.loading') : t(editing ? 'common.save' : 'common.add')}
            </Button>
          )}
        </>
      }
    >
      <div className="appointment-form">
        {problem ? (
          <p role="alert" className="notice notice-error">
            {problem}
          </p>
        ) : null}
        {activeCount.data === 0 && added.length === 0 ? <p className="muted">{t('appointments.noPatients')}</p> : null}
        <div className="appointment-form-patient">
          <Field label={t('appointments.patient')} required>
            {(control) => (
              <PatientSelect
                {...control}
                patients={knownPatients}
                search={editing ? undefined : findActivePatients}
                value={patientId}
                onChange={(id) => setPatientId(id)}
                emptyOptionLabel={t('appointments.selectPatient')}
                disabled={!!editing}
              />
            )}
          </Field>
          {editing ? null : (
            <Button type="button" variant="secondary" onClick={() => setQuickPatient(true)}>
              + {t('appointments.newPatient')}
            </Button>
          )}
        </div>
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
                <Field label={t('appointments.maxOccurrences')} hint={fill(t('appointments.occurrencePreview'), { count: dates.length })}>
                  {(control) => <NumberInput {...control} value={countText} onChange={setCountText} min={2} max={52} integer />}
                </Field>
              </>
            ) : null}
          </div>
        )}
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
        {editing ? null : <BookingExtras value={extras} onChange={setExtras} />}
        {editing ? (
          <>
            <VisitPlansSection appointmentId={editing.id} />
            <VisitPrescriptionsSection appointmentId={editing.id} />
          </>
        ) : null}
        {checkFailed ? (
          <p role="alert" className="notice notice-warning">
            {t('appointments.conflictCheckFailed')}
          </p>
        ) : null}
        {overlaps.length > 0 ? (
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
        ) : null}
      </div>
    </Dialog>
    {quickPatient ? (
      <QuickPatientDialog
        onClose={() => setQuickPatient(false)}
        onCreated={(p) => {
          setAdded((list) => [...list, p]);
          setPatientId(p.id);
          setQuickPatient(false);
        }}
      />
    ) : null}
    {editing && removal ? (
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
    ) : null}
    </>
  );
}

/** The essentials of a new patient, registered without leaving the booking. */
function QuickPatientDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (p: PickablePatient & { is_active?: number | null }) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [first, setFirst] = useState('');
  const [last, setLast] = useState('');
  const [phone, setPhone] = useState('');
  const [busy, setBusy] = useState(false);
  const ready = first.trim() !== '' && last.trim() !== '';
  const create = async () => {
    if (busy) return;
    if (!ready) {
      toast.error(t('common.error'), t('appointments.patientNameRequired'));
      return;
    }
    setBusy(true);
    try {
      const p = await createPatient({ first_name: first.trim(), last_name: last.trim(), phone: phone.trim() === '' ? null : phone.trim() });
      toast.success(t('appointments.patientCreated'));
      onCreated(p);
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('appointments.newPatientTitle')}
      description={t('appointments.newPatientHint')}
      size="narrow"
      onClose={onClose}
      onSubmit={() => void create()}
      actions={
        <>
          <Button type="button" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={!ready || busy}>
            {busy ? t('common.loading') : t('common.create')}
          </Button>
        </>
      }
    >
      <Field label={t('patients.firstName')} required>
        {(control) => <input {...control} value={first} onChange={(e) => setFirst(e.target.value)} required />}
      </Field>
      <Field label={t('patients.lastName')} required>
        {(control) => <input {...control} value={last} onChange={(e) => setLast(e.target.value)} required />}
      </Field>
      <Field label={t('common.phone')}>
        {(control) => <input {...control} type="tel" value={phone} onChange={(e) => setPhone(e.target.value)} />}
      </Field>
    </Dialog>
  );
}
