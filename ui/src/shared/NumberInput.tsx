import type { InputHTMLAttributes } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { numberProblem, type NumberLimits } from '../lib/numbers';
import { useTypedField } from './typedField';

export interface NumberInputProps extends NumberLimits, Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'min' | 'max' | 'type'> {
  /** The text as typed; `typedNumber` reads it when the form is sent. */
  value: string;
  onChange: (text: string) => void;
}

/**
 * Every amount and quantity a member types: read in the interface language (see readNumber). Text
 * that is no number, or a number outside min/max, marks the field: its message shows once the member
 * leaves it, and a dialog's form refuses to send (fieldsReadable).
 */
export function NumberInput({ value, onChange, min, max, integer, onBlur, ...rest }: NumberInputProps) {
  const { t, language } = useLanguage();
  const problem = numberProblem(value, { min, max, integer }, t, language);
  const { inputProps, message } = useTypedField(problem, rest['aria-describedby']);
  return (
    <>
      <input
        {...rest}
        {...inputProps}
        aria-invalid={inputProps['aria-invalid'] ?? rest['aria-invalid']}
        type="text"
        inputMode={integer ? 'numeric' : 'decimal'}
        autoComplete="off"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onBlur={(e) => {
          inputProps.onBlur();
          onBlur?.(e);
        }}
      />
      {message}
    </>
  );
}
