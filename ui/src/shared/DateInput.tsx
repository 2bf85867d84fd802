import { useEffect, useRef, useState, type InputHTMLAttributes } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { dateProblem, formatDate, parseDateText, type DateLimits } from '../lib/dates';

export interface DateInputProps extends DateLimits, Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'min' | 'max' | 'type'> {
  /** YYYY-MM-DD, or the text as typed while it is not a date yet. */
  value: string;
  /** YYYY-MM-DD once the text is a date, else the text as typed (empty when cleared). */
  onChange: (value: string) => void;
}

/**
 * A date typed in the interface language's order (the desktop's date field would follow the
 * desktop's locale instead). A typed date outside min/max, or text that is no date, makes the field
 * invalid, so a form that submits natively refuses it; forms that check themselves use `dateProblem`.
 */
export function DateInput({ value, onChange, min, max, onBlur, ...rest }: DateInputProps) {
  const { t, language } = useLanguage();
  const ref = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(() => formatDate(value, language));

  // A value set from outside (a form reset, another workstation's change, a language switch) is
  // shown afresh; the member's own typing is left as typed.
  useEffect(() => {
    setText((cur) => {
      const typed = parseDateText(cur, language) ?? cur;
      return typed === value ? cur : formatDate(value, language);
    });
  }, [value, language]);

  const problem = dateProblem(text, { min, max }, t, language);
  useEffect(() => {
    ref.current?.setCustomValidity(problem ?? '');
  }, [problem]);

  return (
    <input
      {...rest}
      ref={ref}
      type="text"
      inputMode="numeric"
      autoComplete="off"
      placeholder={rest.placeholder ?? t('common.datePlaceholder')}
      value={text}
      onChange={(e) => {
        const next = e.target.value;
        setText(next);
        onChange(next.trim() === '' ? '' : (parseDateText(next, language) ?? next));
      }}
      onBlur={(e) => {
        // A complete date is written out in full once the member leaves the field.
        const iso = parseDateText(text, language);
        if (iso) setText(formatDate(iso, language));
        onBlur?.(e);
      }}
    />
  );
}
