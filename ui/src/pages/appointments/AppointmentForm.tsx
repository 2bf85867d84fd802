import { useEffect, useMemo, useState } from 'react';
import { getAppointmentOperatory, setAppointmentOperatory, type Appointment } from '../../api/appointments';
import { countPatients, createPatient, getPatient, listPatients } from '../../api/patients';
import { useLanguage } from '../../i18n/LanguageProvider';
import { parseNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { PatientSelect, type PickablePatient } from '../../shared/PatientSelect';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import type { Operatory } from '../../shell/generated/commands';
import { BookingExtras, EMPTY_EXTRAS } from './BookingExtras';
import { VisitPlansSection } from './VisitPlansSection';
import { VisitPrescriptionsSection } from './VisitPrescriptionsSection';
import { CLOSED_STATUSES, localToday, occurrenceDates, parseYmd, type RepeatPattern } from './schedule';
import { errorMessage as message } from '../../shared/errorMessage';
import { CareFields, KindFields, OverlapsNotice, RemovalDialog, WhenFields, useConflictCheck, type FormFields } from './AppointmentFormParts';
import { useAppointmentSave, type EditScope } from './useAppointmentSave';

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

/** An occurrence of a recurring series: a later one names the first, the first carries the pattern. */
export function inSeries(a: Appointment): boolean {
  return !!a.recurrence_parent_id || (!!a.recurrence_pattern && a.recurrence_pattern !== 'none');
}

/** The first `limit` active patients matching the typed words, in name order: who may be booked. */
function findActivePatients(text: string, limit: number) {
  return listPatients({ mode: 'active', query: text, offset: 0, limit });
}

/** The values the member types into the form, first those of the appointment opened (or the slot picked). */
function useAppointmentFields(target: FormTarget, editing: Appointment | null) {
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
  const [endDate, setEndDate] = useState('');
  const [reminder, setReminder] = useState(editing?.reminder_minutes_before ?? 1440);
  return {
    scope,
    setScope,
    patientId,
    setPatientId,
    type,
    setType,
    date,
    setDate,
    start,
    setStart,
    end,
    setEnd,
    notes,
    setNotes,
    serviceId,
    setServiceId,
    staffId,
    setStaffId,
    repeat,
    setRepeat,
    countText,
    setCountText,
    endDate,
    setEndDate,
    reminder,
    setReminder,
  };
}

/** The room of the appointment: read when an edit opens (it is not part of the appointment row), and
 * for a booked one changed at once, put back when the change is refused. */
function useOperatory(editing: Appointment | null) {
  const { t } = useLanguage();
  const toast = useToast();
  const [operatory, setOperatory] = useState('');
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
  return { operatory, changeOperatory };
}

/** The patients the form offers: the page's, and those registered from the form until the page has read them. */
function usePatientChoice(
  target: FormTarget,
  patients: Props['patients'],
  editing: Appointment | null,
  patientId: string,
  setPatientId: (id: string) => void,
) {
  const [added, setAdded] = useState<Array<PickablePatient & { is_active?: number | null }>>([]);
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
  return { added, setAdded, knownPatients, activeCount };
}

/** Booking a new appointment (once or repeating) or looking at and re-roomimg a booked one. */
export function AppointmentForm({ target, patients, staff, operatories, patientName, onClose, onSaved, onRemoved, onBookedPartly }: Props) {
  const { t, language } = useLanguage();
  const editing = target.mode === 'edit' ? target.appointment : null;
  const closed = editing ? CLOSED_STATUSES.has(editing.status ?? '') : false;
  // An open appointment's times, type, member, reminder and notes can be changed here.
  const locked = !!editing && closed;
  const series = !!editing && inSeries(editing);
  const fields = useAppointmentFields(target, editing);
  const { scope, patientId, type, date, start, end, notes, serviceId, staffId, repeat, endDate, reminder, setPatientId, countText } = fields;
  // An empty count is the default 10; one that cannot be read previews none (and the form refuses it).
  const count = countText.trim() === '' ? 10 : parseNumberText(countText, language);
  const [extras, setExtras] = useState(EMPTY_EXTRAS);
  const { operatory, changeOperatory } = useOperatory(editing);

  const dates = useMemo(
    () => (editing ? [date] : repeat === 'none' ? [date] : count === null ? [] : occurrenceDates(date, repeat, count, endDate)),
    [editing, date, repeat, count, endDate],
  );

  const { overlaps, checkFailed } = useConflictCheck(staffId, date, start, end, dates, editing);

  const { added, setAdded, knownPatients, activeCount } = usePatientChoice(target, patients, editing, patientId, setPatientId);
  const [quickPatient, setQuickPatient] = useState(false);

  const { saving, problem, refused, submit } = useAppointmentSave(
    { editing, locked, scope, patientId, type, date, start, end, notes, serviceId, staffId, repeat, count, endDate, reminder, operatory, extras },
    onSaved,
    onBookedPartly,
  );

  const [removal, setRemoval] = useState<'cancel' | 'delete' | null>(null);
  const [reason, setReason] = useState('');
  const past = !editing && parseYmd(date) !== null && date < localToday();
  const several = dates.length > 1;
  const f: FormFields = { ...fields, editing, locked, series, past, operatory, changeOperatory, occurrences: dates.length };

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
        <KindFields f={f} operatories={operatories} />
        <WhenFields f={f} />
        <CareFields f={f} staff={staff} />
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
        <OverlapsNotice overlaps={overlaps} several={several} patientName={patientName} />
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
      <RemovalDialog
        editing={editing}
        removal={removal}
        setRemoval={setRemoval}
        reason={reason}
        setReason={setReason}
        onSaved={onSaved}
        onRemoved={onRemoved ?? onClose}
      />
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
