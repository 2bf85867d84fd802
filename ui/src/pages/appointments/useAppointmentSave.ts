// Saving the appointment form: an edit sends only what changed (to the one appointment or its series),
// a booking writes the appointment (or the series) and then its extras, resuming a booking that
// stopped part-way instead of writing it twice.
import { useRef, useState } from 'react';
import {
  assignAppointment,
  createAppointment,
  createRecurringAppointments,
  setAppointmentOperatory,
  updateAppointment,
  updateAppointmentSeries,
  type Appointment,
  type CreateAppointmentInput,
  type UpdateAppointmentInput,
} from '../../api/appointments';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { useToast } from '../../shell/providers/ToastProvider';
import { errorMessage as message, fieldRefusal, type FieldRefusal } from '../../shared/errorMessage';
import { finishBooking, type BookingExtrasValue, type BookingProgress } from './BookingExtras';
import type { RepeatPattern } from './schedule';

/** Where an edit applies: the opened appointment alone, it and the later occurrences, or the whole series. */
export type EditScope = 'this' | 'following' | 'all';

export interface AppointmentValues {
  editing: Appointment | null;
  locked: boolean;
  scope: EditScope;
  patientId: string;
  type: string;
  date: string;
  start: string;
  end: string;
  notes: string;
  serviceId: string;
  staffId: string;
  repeat: RepeatPattern;
  count: number | null;
  endDate: string;
  reminder: number;
  operatory: string;
  extras: BookingExtrasValue;
}

export function useAppointmentSave(values: AppointmentValues, onSaved: (saved: Appointment) => void, onBookedPartly?: () => void) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { editing, locked, scope, patientId, type, date, start, end, notes, serviceId, staffId, repeat, count, endDate, reminder, operatory, extras } = values;
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [refused, setRefused] = useState<FieldRefusal | null>(null);
  // A booking that failed after its appointment was written: pressing "Add" again with the same
  // values resumes from the first unfinished step instead of booking twice.
  const retry = useRef<{ key: string; first: Appointment; progress: BookingProgress } | null>(null);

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

  return { saving, problem, refused, submit };
}
