import { useEffect, useState, type InputHTMLAttributes } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { dateProblem, formatDate, parseDateText, type DateLimits } from '../lib/dates';
import { useTypedField } from './typedField';

export interface DateInputProps extends DateLimits, Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'min' | 'max' | 'type'> {
  /** YYYY-MM-DD, or the text as typed while it is not a date yet. */
  value: string;
  /** YYYY-MM-DD once the text is a date, else the text as typed (empty when cleared). */
  onChange: (value: string) => void;
}

/**
 * A date typed in the interface language's order (the desktop's date field would follow the
 * desktop's locale instead). A typed date outside min/max, or text that is no date, makes the field
 * marked (see useTypedField): its message shows under it and a dialog's form refuses to send it.
 */
export function DateInput({ value, onChange, min, max, onBlur, ...rest }: DateInputProps) {
  const { t, language } = useLanguage();
  const [text, setText] = useState(() => formatDate(value, language));

  // A value set from outside (a form reset, another workstation's change, a language switch) is
  // shown afresh; the member's own typing is left as typed.
  useEffect(() => {
    setText((cur) => {
      const typed = parseDateText(cur, language) ?? cur;
      return typed === value ? cur : formatDate(value, language);
    });
  }, [value, language]);

  // Text that is no day of the calendar, or a day outside the limits, marks the field: the message
  // shows under it once the member leaves it or sends the form, and a form refuses to send it.
  const problem = dateProblem(text, { min, max }, t, language);
  const { inputProps, message } = useTypedField(problem, rest['aria-describedby']);

  return (
    <>
    <input
      {...rest}
      {...inputProps}
      aria-invalid={inputProps['aria-invalid'] ?? rest['aria-invalid']}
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
        inputProps.onBlur();
        onBlur?.(e);
      }}
    />
    {message}
    </>
  );
}
