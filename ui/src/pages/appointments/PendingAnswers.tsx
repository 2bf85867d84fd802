import { useEffect, useState } from 'react';
import { myPendingAssignments, respondToAssignment, type Appointment } from '../../api/appointments';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import { formatTime } from '../../lib/dates';

const APPOINTMENT_TYPES: ReadonlySet<string> = new Set(['appointment', 'appointments']);

interface Props {
  /** The members an assignment can be handed to. */
  staff: ReadonlyArray<{ id: string; name: string }>;
  patientName: (id: string) => string;
  memberName: (id: string) => string | undefined;
  formatDate: (date: string) => string;
  /** After an answer: the schedule shows the new assignment state. */
  onAnswered: () => void;
  /** Told which patients the waiting appointments name, so that the page reads their names. */
  onPatients?: (ids: string[]) => void;
}

/** The appointments assigned to the signed-in member that wait for an answer, each with its answer buttons. */
export function PendingAnswers({ staff, patientName, memberName, formatDate, onAnswered, onPatients }: Props) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const pending = usePageData(myPendingAssignments, 'pending-answers', { entities: APPOINTMENT_TYPES });
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    if (pending.data) onPatients?.([...new Set(pending.data.map((a) => a.patient_id))].sort());
  }, [pending.data]); // eslint-disable-line react-hooks/exhaustive-deps
  const [handTo, setHandTo] = useState<Record<string, string>>({});

  const answer = async (a: Appointment, response: 'accepted' | 'declined' | 'delegated') => {
    if (busy || !a.staff_id) return;
    const delegate = handTo[a.id] ?? '';
    if (response === 'delegated' && delegate === '') return;
    setBusy(a.id);
    try {
      await respondToAssignment(a.id, response, a.staff_id, language, response === 'delegated' ? delegate : undefined);
      const name = patientName(a.patient_id);
      if (response === 'accepted') toast.success(t('appointments.assignmentAcceptedNotif'), fill(t('appointments.assignmentAcceptedDesc'), { name }));
      else if (response === 'declined') toast.info(t('appointments.assignmentDeclinedNotif'), fill(t('appointments.assignmentDeclinedDesc'), { name }));
      else toast.info(t('appointments.assignmentDelegated'), fill(t('appointments.assignmentCreatedDesc'), { name: memberName(delegate) ?? delegate }));
      pending.reload();
      onAnswered();
    } catch (e) {
      toast.error(t('common.error'), e instanceof Error ? e.message : String(e));
      pending.reload();
    } finally {
      setBusy(null);
    }
  };

  const list = pending.data ?? [];
  if (list.length === 0) return null;
  return (
    <section className="notice notice-info appointment-answers" aria-label={t('appointments.pendingForYouTitle')}>
      <strong>{t('appointments.pendingForYouTitle')}</strong>
      <ul>
        {list.map((a) => (
          <li key={a.id}>
            <span>
              {fill(t('appointments.pendingForYouItem'), {
                assigner: (a.assigned_by ? memberName(a.assigned_by) : undefined) ?? '—',
                patient: patientName(a.patient_id),
                date: formatDate(a.date),
                time: formatTime(a.start_time, language),
              })}
            </span>
            <Button variant="primary" disabled={busy !== null} onClick={() => void answer(a, 'accepted')}>
              {t('appointments.accept')}
            </Button>
            <Button variant="secondary" disabled={busy !== null} onClick={() => void answer(a, 'declined')}>
              {t('appointments.decline')}
            </Button>
            <select
              aria-label={t('appointments.delegateChoose')}
              value={handTo[a.id] ?? ''}
              onChange={(e) => setHandTo((m) => ({ ...m, [a.id]: e.target.value }))}
            >
              <option value="">{t('appointments.delegateChoose')}</option>
              {staff
                .filter((s) => s.id !== a.staff_id)
                .map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
            </select>
            <Button variant="secondary" disabled={busy !== null || !handTo[a.id]} onClick={() => void answer(a, 'delegated')}>
              {t('appointments.delegate')}
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}
