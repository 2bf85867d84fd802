// The visit history as far as the notes tell it: notes of one visit together, a note written
// outside a visit on its own, newest first.
import type { ClinicalRecord } from '../../api/records';

export interface VisitEntry {
  key: string;
  patientId: string;
  appointmentId: string | null;
  /** The time of its newest note. */
  date: string;
  notes: ClinicalRecord[];
}

export function visitEntries(notes: readonly ClinicalRecord[]): VisitEntry[] {
  const byKey = new Map<string, VisitEntry>();
  for (const n of notes) {
    const key = n.appointment_id ? `visit:${n.appointment_id}` : `note:${n.id}`;
    const entry = byKey.get(key);
    if (entry) {
      entry.notes.push(n);
      if (n.created_at > entry.date) entry.date = n.created_at;
    } else {
      byKey.set(key, { key, patientId: n.patient_id, appointmentId: n.appointment_id ?? null, date: n.created_at, notes: [n] });
    }
  }
  return [...byKey.values()].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
}

/** Entries whose patient name or a note's title or text holds the search, in any case. */
export function searchEntries(entries: readonly VisitEntry[], search: string, nameOf: (id: string) => string): VisitEntry[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...entries];
  return entries.filter(
    (e) => nameOf(e.patientId).toLowerCase().includes(q) || e.notes.some((n) => n.title.toLowerCase().includes(q) || n.content.toLowerCase().includes(q)),
  );
}
