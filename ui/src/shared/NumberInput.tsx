import { useEffect, useRef, type InputHTMLAttributes } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { numberProblem, type NumberLimits } from '../lib/numbers';

export interface NumberInputProps extends NumberLimits, Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'min' | 'max' | 'type'> {
  /** The text as typed, with the language's decimal separator. */
  value: string;
  onChange: (text: string) => void;
}

/**
 * A number typed with the interface language's decimal separator. Text that is no number, or a
 * number outside min/max, makes the field invalid; forms that check themselves use `numberProblem`
 * and `parseNumberText`.
 */
export function NumberInput({ value, onChange, min, max, integer, ...rest }: NumberInputProps) {
  const { t, language } = useLanguage();
  const ref = useRef<HTMLInputElement>(null);
  const problem = numberProblem(value, { min, max, integer }, t, language);
  useEffect(() => {
    ref.current?.setCustomValidity(problem ?? '');
  }, [problem]);
  return <input {...rest} ref={ref} type="text" inputMode={integer ? 'numeric' : 'decimal'} autoComplete="off" value={value} onChange={(e) => onChange(e.target.value)} />;
}
