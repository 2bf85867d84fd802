// Page-wide signals between parts of the window that share no state: the appointment book tells the
// notification centre that the visits changed, so reminders follow a moved visit at once instead of
// at the next half-hourly scan.
const APPOINTMENTS_CHANGED = 'kalvoro:appointments-changed';

export function announceAppointmentsChanged(): void {
  window.dispatchEvent(new Event(APPOINTMENTS_CHANGED));
}

/** Calls `fn` after each change of the appointment book; answers the function that stops it. */
export function onAppointmentsChanged(fn: () => void): () => void {
  window.addEventListener(APPOINTMENTS_CHANGED, fn);
  return () => window.removeEventListener(APPOINTMENTS_CHANGED, fn);
}
