import { createContext, useContext, useId, useState, type ReactNode } from 'react';
import type { FieldRefusal } from './errorMessage';
import { FieldProblemSlot } from './typedField';

/** The last refusal of the form around, which the field whose argument it names shows as its error. */
export const RefusalContext = createContext<FieldRefusal | null>(null);

/** What a field hands to its control: the id its label names and the texts that describe it. */
export interface ControlProps {
  id: string;
  'aria-describedby'?: string;
  'aria-invalid'?: true;
  'aria-required'?: true;
}

export interface FieldProps {
  label: ReactNode;
  /** Draws the control, given the props that tie it to the label, hint and error. */
  children: (control: ControlProps) => ReactNode;
  hint?: ReactNode;
  error?: string | null;
  required?: boolean;
  className?: string;
  /** Hides the label from sight (it still names the control). */
  labelHidden?: boolean;
  /** The command argument(s) the field edits: a refusal of the form naming one shows here. */
  argument?: string | readonly string[];
}

/**
 * A form field: its label, the control, a hint and the error of the last check, or else the problem
 * the control found with its own text (a number or time that cannot be read).
 */
export function Field({ label, children, hint, error: checked, required, className, labelHidden, argument }: FieldProps) {
  const id = useId();
  const [ownProblem, setOwnProblem] = useState<string | null>(null);
  const refusal = useContext(RefusalContext);
  const refused = refusal && argument !== undefined && (typeof argument === 'string' ? [argument] : argument).includes(refusal.field) ? refusal.message : null;
  const error = checked || ownProblem || refused;
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const describedBy = [hint ? hintId : null, error ? errorId : null].filter(Boolean).join(' ') || undefined;
  return (
    <div className={['field', error ? 'field-invalid' : '', className ?? ''].filter(Boolean).join(' ')}>
      <label htmlFor={id} className={labelHidden ? 'sr-only' : 'field-label'}>
        {label}
        {required ? <span aria-hidden="true"> *</span> : null}
      </label>
      <FieldProblemSlot.Provider value={setOwnProblem}>
        {children({ id, 'aria-describedby': describedBy, 'aria-invalid': error ? true : undefined, 'aria-required': required ? true : undefined })}
      </FieldProblemSlot.Provider>
      {hint ? (
        <small id={hintId} className="field-hint">
          {hint}
        </small>
      ) : null}
      {error ? (
        <p id={errorId} className="form-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

/** A check box with its label beside it. */
export function CheckField({ label, checked, onChange, disabled }: { label: ReactNode; checked: boolean; onChange: (checked: boolean) => void; disabled?: boolean }) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}
