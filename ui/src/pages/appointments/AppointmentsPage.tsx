import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { formatClockTime } from '../../lib/clockTime';
import { useSearchParams } from 'react-router';
import { appointmentsInRange, appointmentsOnDate, listMirroredMembers, type Appointment } from '../../api/appointments';
import { listOperatories } from '../../api/dental';
import { patientsByIds as readPatients } from '../../api/patients';
import { listLogins } from '../../api/staff';
import { useLanguage } from '../../i18n/LanguageProvider';
import { translateError } from '../../i18n/translateError';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { DateInput } from '../../shared/DateInput';
import { EmptyState } from '../../shared/EmptyState';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { ListSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import type { Operatory, Patient } from '../../shell/generated/commands';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { AppointmentServicesDialog, loadServicesDialog, servicesEditable, type ServicesDialogData } from './AppointmentServicesDialog';
import { AppointmentForm, type FormTarget, type StaffOption } from './AppointmentForm';
import { CompleteVisitDialog, MaterialsDialog } from './VisitCompletion';
import { PendingAnswers } from './PendingAnswers';
import {
  STATUS_LABEL_KEYS,
  STATUS_MARKS,
  TYPE_LABEL_KEYS,
  hourOf,
  localToday,
  monthGrid,
  monthGridMove,
  parseYmd,
  slotTimes,
  stepView,
  viewRange,
  visibleHours,
  weekDays,
  type CalendarView,
} from './schedule';
import './appointments.css';
import { formatDate } from '../../lib/dates';

const APPOINTMENT_TYPES: ReadonlySet<string> = new Set(['appointment', 'appointments']);
const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);
const HIGHLIGHT_MS = 6000;

interface Reference {
  staff: StaffOption[];
  operatories: Operatory[];
  failed: string[];
}

/** The reference lists the page and its form need, each read on its own; the failed ones are named. */
async function loadReference(): Promise<Reference> {
  const [logins, members, operatories] = await Promise.allSettled([listLogins(), listMirroredMembers(), listOperatories()]);
  const failed: string[] = [];
  const value = <T,>(r: PromiseSettledResult<T>, name: string, empty: T): T => {
    if (r.status === 'fulfilled') return r.value;
    failed.push(name);
    return empty;
  };
  const staff: StaffOption[] = value(logins, 'staff', []).map((u) => ({ id: u.id, name: u.username }));
  for (const m of value(members, 'members', [])) {
    if (!staff.some((s) => s.id === m.qv_user_id)) staff.push({ id: m.qv_user_id, name: m.display_name || m.email });
  }
  return { staff, operatories: value(operatories, 'operatories', []), failed };
}

function statusClass(status: string | null | undefined): string {
  return `status-${(status ?? 'scheduled').replace(/[^a-z-]/g, '')}`;
}

export default function AppointmentsPage() {
  const { t, language } = useLanguage();
  const { hasPermission } = useAccess();
  const canCreate = hasPermission('appointments:create');
  const canEdit = hasPermission('appointments:edit');
  const [visit, setVisit] = useState<{ kind: 'complete' | 'materials'; appointment: Appointment } | null>(null);
  const locale = language === 'es' ? 'es-MX' : 'en-US';
  const [params, setParams] = useSearchParams();
  const [mode, setMode] = useState<'list' | 'calendar'>('list');
  const [date, setDate] = useState(localToday());
  const [view, setView] = useState<CalendarView>('week');
  const [staffFilter, setStaffFilter] = useState('');
  const [form, setForm] = useState<FormTarget | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const preselected = params.get('patient') ?? undefined;
  const toast = useToast();
  const [services, setServices] = useState<ServicesDialogData | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const fail = (e: unknown) => {
    const text = translateError(e instanceof Error ? e.message : String(e), language);
    setBanner(text);
    toast.error(t('common.error'), text);
  };
  const openServices = async (a: Appointment) => {
    try {
      setServices(await loadServicesDialog(a));
    } catch (e) {
      fail(e);
    }
  };

  const range = mode === 'list' ? { from: date, to: date } : viewRange(view, date);
  const schedule = usePageData<Appointment[]>(
    () => (mode === 'list' ? appointmentsOnDate(date) : appointmentsInRange(range.from, range.to)),
    `${mode}|${range.from}|${range.to}`,
    { entities: APPOINTMENT_TYPES },
  );
  const reference = usePageData(loadReference, 'reference');

  // "?action=new" opens the booking form once, for members who may book.
  useEffect(() => {
    if (params.get('action') !== 'new' || !schedule.settled) return;
    if (canCreate) setForm({ mode: 'new', date, ...(preselected ? { patientId: preselected } : {}) });
    const next = new URLSearchParams(params);
    next.delete('action');
    setParams(next, { replace: true });
  }, [params, schedule.settled, canCreate, date, preselected, setParams]);

  useEffect(() => {
    if (!highlight) return;
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight]);

  // Only the patients the shown appointments (and the booking form) name are read, never the whole register.
  const formPatient = form?.mode === 'new' ? (form.patientId ?? '') : '';
  const [waitingIds, setWaitingIds] = useState<string[]>([]);
  const patientIds = useMemo(
    () => [...new Set([...(schedule.data ?? []).map((a) => a.patient_id), ...waitingIds, preselected ?? '', formPatient].filter((id) => id !== ''))].sort(),
    [schedule.data, waitingIds, preselected, formPatient],
  );
  const named = usePageData(() => readPatients(patientIds), patientIds.join('\n'), { entities: PATIENT_TYPES });
  const patientsById = useMemo(() => named.data ?? new Map<string, Patient>(), [named.data]);
  const knownPatients = useMemo(() => [...patientsById.values()], [patientsById]);
  const staffById = useMemo(() => new Map((reference.data?.staff ?? []).map((s) => [s.id, s.name])), [reference.data]);
  const patientName = useCallback(
    (id: string) => {
      const p = patientsById.get(id);
      if (p) return `${p.first_name} ${p.last_name}`;
      return named.loading ? t('common.loading') : t('appointments.unknownPatient');
    },
    [patientsById, named.loading, t],
  );
  const firstName = (id: string) => patientsById.get(id)?.first_name ?? t('appointments.unknownPatient');

  const shown = useMemo(
    () => (schedule.data ?? []).filter((a) => staffFilter === '' || a.staff_id === staffFilter),
    [schedule.data, staffFilter],
  );
  const byDate = useMemo(() => {
    const map = new Map<string, Appointment[]>();
    for (const a of [...shown].sort((x, y) => (x.start_time < y.start_time ? -1 : x.start_time > y.start_time ? 1 : 0))) {
      const list = map.get(a.date) ?? [];
      list.push(a);
      map.set(a.date, list);
    }
    return map;
  }, [shown]);

  const fullDate = (d: string) => {
    const p = parseYmd(d);
    if (!p) return d;
    return new Date(p.y, p.m - 1, p.d).toLocaleDateString(locale, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
  };
  const shortDate = (d: string, options: Intl.DateTimeFormatOptions) => {
    const p = parseYmd(d);
    return p ? new Date(p.y, p.m - 1, p.d).toLocaleDateString(locale, options) : d;
  };
  const statusLabel = (s: string | null | undefined) => (STATUS_LABEL_KEYS[s ?? ''] ? t(STATUS_LABEL_KEYS[s ?? '']!) : (s ?? ''));
  const typeLabel = (s: string | null | undefined) => (TYPE_LABEL_KEYS[s ?? ''] ? t(TYPE_LABEL_KEYS[s ?? '']!) : (s ?? ''));

  const openNew = (d: string, hour?: number) => {
    if (!canCreate) return;
    const times = hour === undefined ? null : slotTimes(hour);
    setForm({ mode: 'new', date: d, ...(times ? { start: times.start, end: times.end } : {}), ...(preselected ? { patientId: preselected } : {}) });
  };
  const openEdit = (a: Appointment) => setForm({ mode: 'edit', appointment: a });

  const onSaved = (saved: Appointment) => {
    setForm(null);
    setHighlight(saved.id);
    if (saved.date !== date) setDate(saved.date);
    else schedule.reload();
  };

  const today = localToday();
  const title =
    mode === 'list' || view === 'day'
      ? fullDate(date)
      : view === 'week'
        ? `${shortDate(range.from, { day: 'numeric', month: 'short' })} – ${shortDate(range.to, { day: 'numeric', month: 'short', year: 'numeric' })}`
        : shortDate(date, { month: 'long', year: 'numeric' });

  const entry = (a: Appointment, form: 'day' | 'week' | 'month') => (
    <button
      type="button"
      key={a.id}
      className={`appointment-entry ${statusClass(a.status)}${highlight === a.id ? ' is-highlighted' : ''}`}
      aria-current={highlight === a.id ? 'true' : undefined}
      onClick={() => openEdit(a)}
    >
      <span className="appointment-mark" aria-hidden="true">
        {STATUS_MARKS[a.status ?? ''] ?? '○'}
      </span>{' '}
      {form === 'month' ? (
        <>
          {formatClockTime(a.start_time, t)} {firstName(a.patient_id)}
        </>
      ) : form === 'week' ? (
        <>
          {formatClockTime(a.start_time, t)} <strong>{patientName(a.patient_id)}</strong> · {statusLabel(a.status)}
        </>
      ) : (
        <>
          <strong>{patientName(a.patient_id)}</strong> {formatClockTime(a.start_time, t)}–{formatClockTime(a.end_time, t)} · {typeLabel(a.appointment_type)} · {statusLabel(a.status)}
        </>
      )}
    </button>
  );

  const emptySlot = (d: string, hour: number) =>
    canCreate ? (
      <button type="button" className="appointment-slot" aria-label={fill(t('appointments.bookAtTime'), { time: `${String(hour).padStart(2, '0')}:00` })} onClick={() => openNew(d, hour)} />
    ) : null;

  const hours = visibleHours(shown.map((a) => a.start_time));
  const inHour = (d: string, hour: number) => (byDate.get(d) ?? []).filter((a) => hourOf(a.start_time) === hour);

  const dayView = (
    <table className="calendar-grid calendar-day" aria-label={fullDate(date)}>
      <tbody>
        {hours.map((h) => {
          const list = inHour(date, h);
          return (
            <tr key={h}>
              <th scope="row">{formatClockTime(`${h}:00`, t)}</th>
              <td>{list.length > 0 ? list.map((a) => entry(a, 'day')) : emptySlot(date, h)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );

  const days = weekDays(date);
  const weekView = (
    <table className="calendar-grid calendar-week" aria-label={title}>
      <thead>
        <tr>
          <td />
          {days.map((d) => (
            <th key={d} scope="col" className={d === today ? 'is-today' : undefined}>
              <button type="button" className="calendar-day-head" aria-pressed={d === date} onClick={() => setDate(d)}>
                {shortDate(d, { weekday: 'short' })} {parseYmd(d)!.d}
              </button>
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {hours.map((h) => (
          <tr key={h}>
            <th scope="row">{formatClockTime(`${h}:00`, t)}</th>
            {days.map((d) => {
              const list = inHour(d, h);
              return <td key={d}>{list.length > 0 ? list.map((a) => entry(a, 'week')) : emptySlot(d, h)}</td>;
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );

  const grid = monthGrid(date);
  const monthRef = useRef<HTMLTableElement>(null);
  const [focusDay, setFocusDay] = useState<string | null>(null);
  useEffect(() => {
    if (!focusDay) return;
    monthRef.current?.querySelector<HTMLButtonElement>(`[data-date="${focusDay}"]`)?.focus();
  }, [focusDay]);
  const monthKey = (e: KeyboardEvent<HTMLButtonElement>, d: string) => {
    const next = monthGridMove(grid, d, e.key);
    if (next === d && !['ArrowRight', 'ArrowLeft', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(e.key)) return;
    e.preventDefault();
    setFocusDay(next);
  };
  const weekdayHeads = ['calendar.sun', 'calendar.mon', 'calendar.tue', 'calendar.wed', 'calendar.thu', 'calendar.fri', 'calendar.sat'];
  const monthView = (
    <table className="calendar-grid calendar-month" ref={monthRef} aria-label={title}>
      <thead>
        <tr>
          {weekdayHeads.map((k) => (
            <th key={k} scope="col">
              {t(k)}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {grid.map((week, i) => (
          <tr key={i}>
            {week.map((d, j) => {
              if (!d) return <td key={j} className="is-blank" />;
              const list = byDate.get(d) ?? [];
              return (
                <td key={d} className={d === today ? 'is-today' : undefined}>
                  <button
                    type="button"
                    className="calendar-day-number"
                    data-date={d}
                    tabIndex={d === (focusDay ?? date) ? 0 : -1}
                    aria-label={fullDate(d)}
                    onKeyDown={(e) => monthKey(e, d)}
                    onClick={() => {
                      setDate(d);
                      setView('day');
                    }}
                  >
                    {parseYmd(d)!.d}
                  </button>
                  {list.slice(0, 3).map((a) => entry(a, 'month'))}
                  {list.length > 3 ? <span className="calendar-more">{fill(t('calendar.more'), { count: list.length - 3 })}</span> : null}
                </td>
              );
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );

  const columns: Column<Appointment>[] = [
    { key: 'time', header: t('appointments.time'), cell: (a) => `${formatClockTime(a.start_time, t)} – ${formatClockTime(a.end_time, t)}` },
    { key: 'patient', header: t('appointments.patient'), cell: (a) => patientName(a.patient_id) },
    { key: 'type', header: t('appointments.appointmentType'), cell: (a) => typeLabel(a.appointment_type) },
    {
      key: 'staff',
      header: t('appointments.assignedTo'),
      cell: (a) =>
        a.staff_id ? (
          <>
            {staffById.get(a.staff_id) ?? ''}
            {a.assignment_status && a.assignment_status !== 'accepted' ? (
              <span className={`badge assignment-${a.assignment_status}`}>
                {t(`appointments.assignment${a.assignment_status.charAt(0).toUpperCase()}${a.assignment_status.slice(1)}`)}
              </span>
            ) : null}
          </>
        ) : null,
    },
    // The notes take what the row leaves, so the actions stay in sight at any window width.
    { key: 'notes', header: t('appointments.notes'), cell: (a) => a.notes ?? '', grow: true },
    { key: 'status', header: t('appointments.status'), cell: (a) => <span className={`badge ${statusClass(a.status)}`}>{statusLabel(a.status)}</span> },
    {
      key: 'actions',
      header: <span className="visually-hidden">{t('common.actions')}</span>,
      align: 'end',
      cell: (a) => (
        <>
          {canEdit && servicesEditable(a.status) ? (
            <Button variant="ghost" size="sm" onClick={() => void openServices(a)}>
              {t('appointments.services')}
            </Button>
          ) : null}
          {canEdit && (a.status === 'scheduled' || a.status === 'confirmed') ? (
            <Button variant="ghost" size="sm" onClick={() => setVisit({ kind: 'complete', appointment: a })}>
              {t('visitCompletion.complete')}
            </Button>
          ) : null}
          {a.status === 'completed' ? (
            <Button variant="ghost" size="sm" onClick={() => setVisit({ kind: 'materials', appointment: a })}>
              {t('visitCompletion.materials')}
            </Button>
          ) : null}
          <Button variant="ghost" size="sm" onClick={() => openEdit(a)}>
            {t('common.edit')}
          </Button>
        </>
      ),
    },
  ];

  const failedReference = reference.data?.failed ?? [];

  return (
    <div className="page appointments-page">
      <header className="page-header">
        <div>
          <h1>{t('appointments.title')}</h1>
          <p className="muted">{t('appointments.subtitle')}</p>
        </div>
        <div className="page-actions">
          {(reference.data?.staff.length ?? 0) > 0 ? (
            <Field label={t('appointments.filterByStaff')}>
              {(control) => (
                <select {...control} value={staffFilter} onChange={(e) => setStaffFilter(e.target.value)}>
                  <option value="">{t('appointments.allStaff')}</option>
                  {reference.data!.staff.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name}
                    </option>
                  ))}
                </select>
              )}
            </Field>
          ) : null}
          <div className="segmented" role="group" aria-label={t('appointments.viewMode')}>
            <Button variant={mode === 'list' ? 'primary' : 'secondary'} aria-pressed={mode === 'list'} onClick={() => setMode('list')}>
              {t('appointments.list')}
            </Button>
            <Button variant={mode === 'calendar' ? 'primary' : 'secondary'} aria-pressed={mode === 'calendar'} onClick={() => setMode('calendar')}>
              {t('appointments.calendar')}
            </Button>
          </div>
          {canCreate ? (
            <Button variant="primary" onClick={() => openNew(date)}>
              {t('appointments.newAppointment')}
            </Button>
          ) : null}
        </div>
      </header>

      {named.error ? <LoadFailedBanner message={fill(t('appointments.referenceLoadFailed'), { items: named.error })} onRetry={named.reload} /> : null}
      {failedReference.length > 0 || reference.error ? (
        <LoadFailedBanner
          message={fill(t('appointments.referenceLoadFailed'), { items: reference.error ? reference.error : failedReference.join(', ') })}
          onRetry={reference.reload}
        />
      ) : null}
      {schedule.error ? <LoadFailedBanner message={schedule.error} onRetry={schedule.reload} /> : null}
      {banner ? (
        <div className="notice notice-error" role="alert">
          <span>{banner}</span>
          <Button size="sm" variant="ghost" aria-label={t('common.close')} onClick={() => setBanner(null)}>
            ×
          </Button>
        </div>
      ) : null}
      <PendingAnswers
        staff={reference.data?.staff ?? []}
        patientName={patientName}
        onPatients={(ids) => setWaitingIds((old) => (old.join('\n') === ids.join('\n') ? old : ids))}
        memberName={(id) => staffById.get(id)}
        formatDate={(d) => formatDate(d, language)}
        onAnswered={schedule.reload}
      />

      <div className="appointments-nav">
        {/* The list keeps the place of the calendar's day, week and month choice, so switching
            between them moves nothing else in the row. */}
        <div
          className={`segmented${mode === 'calendar' ? '' : ' placeholder'}`}
          role="group"
          aria-label={t('appointments.calendar')}
          aria-hidden={mode === 'calendar' ? undefined : true}
          inert={mode === 'calendar' ? undefined : true}
        >
          {(['day', 'week', 'month'] as const).map((v) => (
            <Button key={v} variant={view === v ? 'primary' : 'secondary'} aria-pressed={view === v} tabIndex={mode === 'calendar' ? undefined : -1} onClick={() => setView(v)}>
              {t(`calendar.${v}`)}
            </Button>
          ))}
        </div>
        <Button variant="secondary" aria-label={mode === 'list' ? t('appointments.previousDay') : t('calendar.previous')} onClick={() => setDate(mode === 'list' ? stepView('day', date, -1) : stepView(view, date, -1))}>
          ‹
        </Button>
        <Button variant="secondary" onClick={() => setDate(localToday())}>
          {t('calendar.today')}
        </Button>
        <Button variant="secondary" aria-label={mode === 'list' ? t('appointments.nextDay') : t('calendar.next')} onClick={() => setDate(mode === 'list' ? stepView('day', date, 1) : stepView(view, date, 1))}>
          ›
        </Button>
        <Field label={t('appointments.selectedDate')} labelHidden>
          {(control) => <DateInput {...control} value={date} onChange={(v) => parseYmd(v) && setDate(v)} />}
        </Field>
        <h2 className="appointments-title" aria-live="polite">
          {title}
        </h2>
      </div>

      {schedule.loading && !schedule.data ? (
        <ListSkeleton label={t('appointments.loading')} />
      ) : mode === 'list' ? (
        shown.length === 0 ? (
          <EmptyState
            icon="calendar"
            title={t('appointments.noAppointmentsDay')}
            description={t('appointments.scheduleFirst')}
            {...(canCreate ? { action: { label: t('appointments.scheduleAppointment'), onClick: () => openNew(date) } } : {})}
          />
        ) : (
          <DataTable label={t('appointments.title')} columns={columns} rows={shown} rowKey={(a) => a.id} className="appointments-table" />
        )
      ) : view === 'day' ? (
        dayView
      ) : view === 'week' ? (
        weekView
      ) : (
        monthView
      )}

      {visit?.kind === 'complete' ? (
        <CompleteVisitDialog
          appointment={visit.appointment}
          title={`${typeLabel(visit.appointment.appointment_type)} - ${patientName(visit.appointment.patient_id)}`}
          onClose={() => setVisit(null)}
          onSettled={schedule.reload}
        />
      ) : null}
      {visit?.kind === 'materials' ? (
        <MaterialsDialog
          appointment={visit.appointment}
          title={`${typeLabel(visit.appointment.appointment_type)} - ${patientName(visit.appointment.patient_id)}`}
          onClose={() => setVisit(null)}
        />
      ) : null}
      {form ? (
        <AppointmentForm
          target={form}
          patients={knownPatients}
          staff={reference.data?.staff ?? []}
          operatories={reference.data?.operatories ?? []}
          patientName={patientName}
          onClose={() => setForm(null)}
          onSaved={onSaved}
          onRemoved={() => {
            setForm(null);
            schedule.reload();
          }}
          onBookedPartly={schedule.reload}
        />
      ) : null}
      {services ? (
        <AppointmentServicesDialog opened={services} patientName={patientName(services.appointment.patient_id)} onClose={() => setServices(null)} onError={fail} />
      ) : null}
    </div>
  );
}
