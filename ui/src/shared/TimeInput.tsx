import { useEffect, useState, type InputHTMLAttributes } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { formatClockTime } from '../lib/clockTime';
import { parseTimeText, timeProblem } from '../lib/timeText';
import { useTypedField } from './typedField';

export interface TimeInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type'> {
  /** HH:MM, or the text as typed while it is not a time yet. */
  value: string;
  /** HH:MM once the text is a time, else the text as typed (empty when cleared). */
  onChange: (value: string) => void;
}

/**
 * A time of day typed as members write it ("1030", "10:30", "9:30 pm"; see parseTimeText), shown in
 * the interface language once the member leaves the field. The desktop's time field would read
 * "1030" as midnight without a word; text that is no time marks this one (see NumberInput).
 */
export function TimeInput({ value, onChange, onBlur, ...rest }: TimeInputProps) {
  const { t, language } = useLanguage();
  const shown = (v: string) => (parseTimeText(v, language) ? formatClockTime(v, t) : v);
  const [text, setText] = useState(() => shown(value));

  // A value set from outside (a form reset, another field's change, a language switch) is shown
  // afresh; the member's own typing is left as typed.
  useEffect(() => {
    setText((cur) => ((parseTimeText(cur, language) ?? cur) === value ? cur : shown(value)));
  }, [value, language]); // eslint-disable-line react-hooks/exhaustive-deps

  const problem = timeProblem(text, t, language);
  const { inputProps, message } = useTypedField(problem, rest['aria-describedby']);
  return (
    <>
      <input
        {...rest}
        {...inputProps}
        aria-invalid={inputProps['aria-invalid'] ?? rest['aria-invalid']}
        type="text"
        autoComplete="off"
        value={text}
        onChange={(e) => {
          const next = e.target.value;
          setText(next);
          onChange(next.trim() === '' ? '' : (parseTimeText(next, language) ?? next));
        }}
        onBlur={(e) => {
          const time = parseTimeText(text, language);
          if (time) setText(formatClockTime(time, t));
          inputProps.onBlur();
          onBlur?.(e);
        }}
      />
      {message}
    </>
  );
}
