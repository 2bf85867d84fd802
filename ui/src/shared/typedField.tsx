import { createContext, useContext, useEffect, useId, useRef, useState, type ReactNode } from 'react';

// A kit field that reads its text (a number, a time) marks itself while the text cannot be read, and
// shows why once the member leaves it or tries to send the form. A form refuses to send while any of
// its fields is marked: nothing typed is ever sent as a 0 or a blank in its place.

const MARK = 'data-unreadable';
const REVEAL = 'kalvoro-reveal-problem';

/**
 * Shows the message of every marked field under `root` and moves the focus to the first; true when
 * none is marked and the form may be sent. The dialog's form calls it before its onSubmit; a page
 * that sends fields from elsewhere calls it on their container.
 */
export function fieldsReadable(root: ParentNode | null | undefined): boolean {
  if (!root) return true;
  const marked = Array.from(root.querySelectorAll<HTMLElement>(`[${MARK}]`));
  for (const el of marked) el.dispatchEvent(new Event(REVEAL));
  marked[0]?.focus();
  return marked.length === 0;
}

/** Lets a Field show its control's own problem in the field's error place. */
export const FieldProblemSlot = createContext<((problem: string | null) => void) | null>(null);

/**
 * The wiring of a reading field: the input's mark, validity, described-by and the message, shown in
 * the enclosing Field's error place, or after the input when there is none.
 */
export function useTypedField(problem: string | null, describedBy: string | undefined) {
  const ref = useRef<HTMLInputElement>(null);
  const [revealed, setRevealed] = useState(false);
  const slot = useContext(FieldProblemSlot);
  const messageId = useId();
  const shown = revealed ? problem : null;

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const reveal = () => setRevealed(true);
    el.addEventListener(REVEAL, reveal);
    return () => el.removeEventListener(REVEAL, reveal);
  }, []);
  // Set on every render: the document-wide validation texts clear a field's validity as it is typed in.
  useEffect(() => {
    ref.current?.setCustomValidity(problem ?? '');
  });
  useEffect(() => {
    if (!slot) return;
    slot(shown);
    return () => slot(null);
  }, [slot, shown]);

  const own = shown && !slot ? messageId : undefined;
  const inputProps = {
    ref,
    [MARK]: problem ? '' : undefined,
    'aria-invalid': shown ? (true as const) : undefined,
    'aria-describedby': [describedBy, own].filter(Boolean).join(' ') || undefined,
    // Only a problem is worth a render here: a render on leaving the field would put back a value
    // that a script has just cleared (WebDriver's clear leaves the field this way).
    onBlur: () => {
      if (problem) setRevealed(true);
    },
  };
  const message: ReactNode = own ? (
    <span id={messageId} className="form-error field-problem" role="alert">
      {shown}
    </span>
  ) : null;
  return { inputProps, message };
}
