// The visit timeline: every visit of the history with the notes written on it, and each note
// written outside a visit on its own, newest first. A visit that has no note yet is still a visit.
import type { ClinicalRecord } from '../../api/records';
import type { PatientHistoryEntry } from '../../shell/generated/commands';

/** What the timeline needs of a visit of the history. */
export type HistoryVisit = Pick<PatientHistoryEntry, 'appointment_id' | 'patient_id' | 'appointment_date' | 'status' | 'appointment_type'>;

export interface VisitEntry {
  key: string;
  patientId: string;
  appointmentId: string | null;
  /** The visit's date; for a note without a visit, the time it was written. */
  date: string;
  notes: ClinicalRecord[];
  /** The visit's status and type, when the history knows the visit. */
  status: string | null;
  type: string | null;
}

export function visitEntries(notes: readonly ClinicalRecord[], visits: readonly HistoryVisit[] = []): VisitEntry[] {
  const byKey = new Map<string, VisitEntry>();
  for (const v of visits) {
    byKey.set(`visit:${v.appointment_id}`, {
      key: `visit:${v.appointment_id}`,
      patientId: v.patient_id,
      appointmentId: v.appointment_id,
      date: v.appointment_date,
      notes: [],
      status: v.status,
      type: v.appointment_type,
    });
  }
  for (const n of notes) {
    const key = n.appointment_id ? `visit:${n.appointment_id}` : `note:${n.id}`;
    const entry = byKey.get(key);
    if (entry) {
      entry.notes.push(n);
      // A visit the history does not know is dated by its newest note.
      if (entry.status === null && n.created_at > entry.date) entry.date = n.created_at;
    } else {
      byKey.set(key, { key, patientId: n.patient_id, appointmentId: n.appointment_id ?? null, date: n.created_at, notes: [n], status: null, type: null });
    }
  }
  // Dates compared as days, then times: a visit's date and a note's moment sort together.
  const day = (e: VisitEntry) => e.date.slice(0, 10);
  return [...byKey.values()].sort((a, b) => (day(a) !== day(b) ? (day(a) < day(b) ? 1 : -1) : a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
}

/** Entries whose patient name or a note's title or text holds the search, in any case. */
export function searchEntries(entries: readonly VisitEntry[], search: string, nameOf: (id: string) => string): VisitEntry[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...entries];
  return entries.filter(
    (e) => nameOf(e.patientId).toLowerCase().includes(q) || e.notes.some((n) => n.title.toLowerCase().includes(q) || n.content.toLowerCase().includes(q)),
  );
}
