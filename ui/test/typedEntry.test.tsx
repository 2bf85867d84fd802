// What members type into number and time fields, as each interface language reads it, and the kit
// fields that refuse what cannot be read instead of sending 0 or midnight.
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { type Language } from '../src/i18n/catalogue';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { lookup } from '../src/i18n/lookup';
import { formatNumberText, numberProblem, readNumber, typedNumber, type NumberReading } from '../src/lib/numbers';
import { parseTimeText, timeProblem } from '../src/lib/timeText';
import { Button } from '../src/shared/Button';
import { Dialog } from '../src/shared/Dialog';
import { Field } from '../src/shared/Field';
import { NumberInput } from '../src/shared/NumberInput';
import { TimeInput } from '../src/shared/TimeInput';
import { DateInput } from '../src/shared/DateInput';

const n = (value: number): NumberReading => ({ kind: 'number', value });
const comma = (suggestion: string): NumberReading => ({ kind: 'decimalComma', suggestion });
const ambiguous = (thousands: number, decimal: number): NumberReading => ({ kind: 'ambiguous', thousands, decimal });
const unreadable: NumberReading = { kind: 'unreadable' };

describe('typed numbers', () => {
  // [text, English reading, Spanish reading]
  it.each([
    ['12.50', n(12.5), n(12.5)],
    [' 0.40 ', n(0.4), n(0.4)],
    ['850.50', n(850.5), n(850.5)],
    ['12', n(12), n(12)],
    ['.5', n(0.5), n(0.5)],
    ['12.', n(12), n(12)],
    ['-3.25', n(-3.25), n(-3.25)],
    ['+3', n(3), n(3)],
    ['-0', n(0), n(0)],
    // A decimal comma: Spanish writers' own form, refused in English with the point form offered.
    ['12,50', comma('12.50'), n(12.5)],
    ['0,40', comma('0.40'), n(0.4)],
    ['35,50', comma('35.50'), n(35.5)],
    ['850,50', comma('850.50'), n(850.5)],
    [',5', comma('0.5'), n(0.5)],
    ['0,125', comma('0.125'), n(0.125)],
    ['12,3456', comma('12.3456'), n(12.3456)],
    // One comma before three digits is 1250 to some writers and 1.25 to others: refused in both.
    ['1,250', ambiguous(1250, 1.25), ambiguous(1250, 1.25)],
    ['-999,999', ambiguous(-999999, -999.999), ambiguous(-999999, -999.999)],
    // The point alone is the interface's decimal mark in both languages.
    ['1.250', n(1.25), n(1.25)],
    // Thousands where they cannot be a decimal mark: repeated, or followed by the other separator.
    ['1,250.00', n(1250), n(1250)],
    ['12,345.6', n(12345.6), n(12345.6)],
    ['1,234,567', n(1234567), n(1234567)],
    ['1,234,567.89', n(1234567.89), n(1234567.89)],
    ['1.234,50', comma('1234.50'), n(1234.5)],
    ['1.234.567', unreadable, n(1234567)],
    ['1.234.567,89', comma('1234567.89'), n(1234567.89)],
    // Groups that are no thousands, separators in the wrong order or twice, and what is no number.
    ['1,23,456', unreadable, unreadable],
    ['1,2345.00', unreadable, unreadable],
    ['0,250.5', unreadable, unreadable],
    ['12.5.1', unreadable, unreadable],
    ['1,234.567,8', unreadable, unreadable],
    ['12,5,0', unreadable, unreadable],
    ['1e3', unreadable, unreadable],
    ['0x10', unreadable, unreadable],
    ['12 50', unreadable, unreadable],
    ['$12', unreadable, unreadable],
    ['abc', unreadable, unreadable],
    ['-', unreadable, unreadable],
    ['.', unreadable, unreadable],
    [',', unreadable, unreadable],
    ['', { kind: 'empty' }, { kind: 'empty' }],
    ['   ', { kind: 'empty' }, { kind: 'empty' }],
    // More digits than a saved number holds; zeros at either end do not count.
    ['0.30000000000000004', n(0.30000000000000004), n(0.30000000000000004)],
    ['123456789012345678', { kind: 'tooLong' }, { kind: 'tooLong' }],
    ['0.123456789012345678', { kind: 'tooLong' }, { kind: 'tooLong' }],
    ['000012.5000000000000000', n(12.5), n(12.5)],
  ] as const)('%j reads in English and in Spanish', (text, english, spanish) => {
    expect(readNumber(text, 'en')).toEqual(english);
    expect(readNumber(text, 'es')).toEqual(spanish);
  });

  it.each([
    ['en', '12,50', {}, 'Use a point for decimals: 12.50'],
    ['en', '1,250', {}, '“1,250” could be 1250 or 1.25: type 1250 without the comma, or 1.25 with a point'],
    ['es', '1,250', {}, '«1,250» puede ser 1250 o 1.25: escriba 1250 sin la coma, o 1.25 con punto decimal'],
    ['en', 'abc', {}, 'Enter a number, such as 12.50'],
    ['es', 'abc', {}, 'Escriba un número, como 12,50 o 12.50'],
    ['en', '2.5', { integer: true }, 'Enter a whole number, such as 3'],
    ['es', '2,5', { integer: true }, 'Escriba un número entero, como 3'],
    ['en', '-5', { min: 0 }, 'Minimum value is 0'],
    ['es', '120,5', { max: 100 }, 'El valor máximo es 100'],
    ['es', '0,5', { min: 0.01 }, null],
    ['en', '123456789012345678', {}, 'Too many digits: at most 17'],
    ['en', '', { min: 1 }, null],
  ] as const)('%s %j gets its message', (lang, text, limits, message) => {
    expect(numberProblem(text, limits, (k) => lookup(lang, k), lang)).toBe(message);
  });

  it.each([0.4, 12.5, 1e-7, 123456789.25, -3.75, 0.30000000000000004])('writes %s so that both languages read it back', (value) => {
    for (const lang of ['en', 'es'] as const) expect(readNumber(formatNumberText(value, lang), lang)).toEqual(n(value));
  });

  it('sends a number, null for an empty field, and never 0 for text that is none', () => {
    expect(typedNumber('0,40', 'es')).toBe(0.4);
    expect(typedNumber(' ', 'en')).toBeNull();
    expect(() => typedNumber('12,50', 'en')).toThrow('"12,50" is not a number');
  });
});

describe('typed times', () => {
  // [text, English reading, Spanish reading]
  it.each([
    ['1030', '10:30', '10:30'],
    ['10:30', '10:30', '10:30'],
    ['930', '09:30', '09:30'],
    ['0930', '09:30', '09:30'],
    ['9:30', '09:30', '09:30'],
    ['9', '09:00', '09:00'],
    ['0', '00:00', '00:00'],
    ['2130', '21:30', '21:30'],
    ['23:59', '23:59', '23:59'],
    ['10.30', '10:30', '10:30'],
    ['10h30', '10:30', '10:30'],
    // On the 24-hour clock without a mark: "130" is half past one at night, shown as such.
    ['130', '01:30', '01:30'],
    ['9:30 pm', '21:30', '21:30'],
    ['9:30PM', '21:30', '21:30'],
    ['9:30 p.m.', '21:30', '21:30'],
    ['9:30 p. m.', '21:30', '21:30'],
    ['9:30 a. m.', '09:30', '09:30'],
    ['930pm', '21:30', '21:30'],
    ['9 pm', '21:00', '21:00'],
    ['9p', '21:00', '21:00'],
    ['12 am', '00:00', '00:00'],
    ['12:15 am', '00:15', '00:15'],
    ['12:15 pm', '12:15', '12:15'],
    // Spanish writes a 24-hour time with "h" after it.
    ['14:30 h', null, '14:30'],
    ['14 h', null, '14:00'],
    ['10h', null, '10:00'],
    ['8:05 hrs', null, '08:05'],
    // No such time, or no time at all.
    ['2400', null, null],
    ['24:00', null, null],
    ['1060', null, null],
    ['10:60', null, null],
    ['13 pm', null, null],
    ['0 am', null, null],
    ['10:3', null, null],
    ['10:300', null, null],
    ['12345', null, null],
    ['10:30:00', null, null],
    ['10 30', null, null],
    ['1030 x', null, null],
    ['pm', null, null],
    ['abc', null, null],
    ['', null, null],
  ] as const)('%j reads in English and in Spanish', (text, english, spanish) => {
    expect(parseTimeText(text, 'en')).toBe(english);
    expect(parseTimeText(text, 'es')).toBe(spanish);
  });

  it('says which forms it takes, in both languages', () => {
    expect(timeProblem('2400', (k) => lookup('en', k), 'en')).toBe('Enter a time such as 10:30, 1030 or 2:15 pm');
    expect(timeProblem('2400', (k) => lookup('es', k), 'es')).toBe('Escriba una hora como 10:30, 1030 o 14:15');
    expect(timeProblem('', (k) => lookup('es', k), 'es')).toBeNull();
  });
});

function setLanguage(language: Language) {
  localStorage.setItem('language', language);
}

// A dialog with an amount and a time, the way the pages use them.
function AmountDialog({ onSubmit, tip = '' }: { onSubmit: (values: { amount: string; time: string }) => void; tip?: string }) {
  const [amount, setAmount] = useState('');
  const [time, setTime] = useState('09:00');
  return (
    <Dialog
      title="Pay"
      onClose={() => undefined}
      onSubmit={() => onSubmit({ amount, time })}
      actions={
        <Button type="submit" variant="primary">
          Save
        </Button>
      }
    >
      <Field label="Amount">{(c) => <NumberInput {...c} value={amount} min={0} onChange={setAmount} />}</Field>
      <Field label="Start">{(c) => <TimeInput {...c} value={time} onChange={setTime} />}</Field>
      <NumberInput aria-label="Tip" value={tip} onChange={() => undefined} />
    </Dialog>
  );
}

describe('number and time fields in a dialog', () => {
  it.each([
    ['en', '12,50', 'Use a point for decimals: 12.50', '12.50', '1030', '10:30 AM', '10:30'],
    ['es', '1,250', '«1,250» puede ser 1250 o 1.25: escriba 1250 sin la coma, o 1.25 con punto decimal', '0,40', '930 pm', '9:30 p. m.', '21:30'],
  ] as const)('in %s refuses %j on the field, sends nothing, then sends what it reads', async (lang, bad, message, good, typedTime, shownTime, time) => {
    setLanguage(lang);
    const sent = vi.fn();
    render(
      <LanguageProvider>
        <AmountDialog onSubmit={sent} />
      </LanguageProvider>,
    );
    const user = userEvent.setup();
    const amount = (await screen.findByLabelText('Amount')) as HTMLInputElement;
    await user.type(amount, bad);
    // Not while typing: the message comes when the member leaves the field or sends the form.
    expect(screen.queryByText(message)).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(sent).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(document.activeElement).toBe(amount);
    expect(amount.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(amount.getAttribute('aria-describedby')!.split(' ').pop()!)!.textContent).toBe(message);

    await user.clear(amount);
    await user.type(amount, good);
    expect(screen.queryByRole('alert')).toBeNull();
    const start = screen.getByLabelText('Start') as HTMLInputElement;
    await user.clear(start);
    await user.type(start, typedTime);
    await user.tab();
    expect(start.value).toBe(shownTime);
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(sent).toHaveBeenCalledTimes(1);
    expect(sent.mock.calls[0]![0]).toEqual({ amount: good, time });
  });

  it('shows a time it cannot read on leaving the field, and a field without a label box its message after itself', async () => {
    setLanguage('en');
    const sent = vi.fn();
    const { rerender } = render(
      <LanguageProvider>
        <AmountDialog onSubmit={sent} />
      </LanguageProvider>,
    );
    const user = userEvent.setup();
    const start = (await screen.findByLabelText('Start')) as HTMLInputElement;
    expect(start.value).toBe('9:00 AM');
    await user.clear(start);
    await user.type(start, '2400');
    await user.tab();
    expect(screen.getByRole('alert').textContent).toBe('Enter a time such as 10:30, 1030 or 2:15 pm');
    expect(start.value).toBe('2400');
    await user.clear(start);
    await user.type(start, '2:15 pm');
    expect(screen.queryByRole('alert')).toBeNull();

    rerender(
      <LanguageProvider>
        <AmountDialog onSubmit={sent} tip="1,2,3" />
      </LanguageProvider>,
    );
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(sent).not.toHaveBeenCalled();
    const tip = screen.getByLabelText('Tip');
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Enter a number, such as 12.50');
    expect(tip.nextElementSibling).toBe(alert);
    expect(tip.getAttribute('aria-describedby')).toBe(alert.id);
  });
});

function BookingDialog({ onSubmit }: { onSubmit: (date: string) => void }) {
  const [date, setDate] = useState('');
  return (
    <Dialog
      title="Book"
      onClose={() => undefined}
      onSubmit={() => onSubmit(date)}
      actions={
        <Button type="submit" variant="primary">
          Save
        </Button>
      }
    >
      <Field label="Date">{(c) => <DateInput {...c} value={date} onChange={setDate} />}</Field>
    </Dialog>
  );
}

describe('a date field in a dialog', () => {
  it.each([
    ['en', '02/30/2026', '02/30/2026 is not a day of the calendar. Check the day and the month.', '02/28/2026', '2026-02-28'],
    ['es', '30/02/2026', '30/02/2026 no es un día del calendario. Revise el día y el mes.', '28/02/2026', '2026-02-28'],
  ] as const)('in %s refuses %j under the field and sends nothing, then sends the day', async (lang, bad, message, good, iso) => {
    setLanguage(lang);
    const sent = vi.fn();
    render(
      <LanguageProvider>
        <BookingDialog onSubmit={sent} />
      </LanguageProvider>,
    );
    const user = userEvent.setup();
    const field = (await screen.findByLabelText('Date')) as HTMLInputElement;
    await user.type(field, bad);
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(sent).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(document.activeElement).toBe(field);
    await user.clear(field);
    await user.type(field, good);
    expect(screen.queryByRole('alert')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(sent).toHaveBeenCalledWith(iso);
  });
});
