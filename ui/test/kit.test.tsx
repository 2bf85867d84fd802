import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { lookup } from '../src/i18n/lookup';
import { dateProblem, formatDate, parseDateText } from '../src/lib/dates';
import { numberProblem, parseNumberText } from '../src/lib/numbers';
import { Button } from '../src/shared/Button';
import { DateInput } from '../src/shared/DateInput';
import { Dialog } from '../src/shared/Dialog';
import { Field } from '../src/shared/Field';
import { focusableIn, isTabKey } from '../src/shared/focus';
import { patientRules } from '../src/pages/patients/PatientFormDialog';
import { placeToasts } from '../src/shared/toastPlacement';
import { ToastRegion } from '../src/shared/Toasts';

const en = (key: string) => lookup('en', key);
const es = (key: string) => lookup('es', key);

// Tab as WebKitGTK delivers it: Shift+Tab from the X server arrives with the key "Unidentified".
const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: shift ? 'Unidentified' : 'Tab', code: 'Tab', keyCode: 9, shiftKey: shift });

function FormDialog({ onClose = () => undefined }: { onClose?: () => void }) {
  return (
    <>
      <button type="button">behind</button>
      <Dialog
        title="New Patient"
        onClose={onClose}
        onSubmit={() => undefined}
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button type="submit" variant="primary">
              Create
            </Button>
          </>
        }
      >
        <Field label="First Name">{(c) => <input {...c} />}</Field>
        <Field label="Hidden">{(c) => <input {...c} style={{ display: 'none' }} />}</Field>
        <button type="button">+ Add ID</button>
        <details>
          <summary>Fiscal data</summary>
          <Field label="RFC">{(c) => <input {...c} />}</Field>
        </details>
        <Field label="Notes">{(c) => <textarea {...c} />}</Field>
      </Dialog>
    </>
  );
}

const focusedName = () => {
  const el = document.activeElement as HTMLElement;
  return (el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent) || el.textContent;
};

describe('dialog focus trap', () => {
  it('starts on the first field and walks every reachable control, skipping a closed section, both ways', () => {
    render(<FormDialog />);
    expect(focusedName()).toBe('First Name');
    const forward: string[] = [];
    for (let i = 0; i < 6; i++) {
      tab();
      forward.push(focusedName()!);
    }
    expect(forward).toEqual(['+ Add ID', 'Fiscal data', 'Notes', 'Cancel', 'Create', 'First Name']);
    const backward: string[] = [];
    for (let i = 0; i < 3; i++) {
      tab(true);
      backward.push(focusedName()!);
    }
    // Shift+Tab reported with the key "Unidentified" still goes back, and never to the page behind.
    expect(backward).toEqual(['Create', 'Cancel', 'Notes']);
    expect(document.activeElement?.closest('[role="dialog"]')).not.toBeNull();
  });

  it('reaches the section\'s fields once it is open', () => {
    render(<FormDialog />);
    const details = document.querySelector('details')!;
    details.open = true;
    const names = focusableIn(screen.getByRole('dialog')).map((el) => (el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent) || el.textContent);
    expect(names).toEqual(['First Name', '+ Add ID', 'Fiscal data', 'RFC', 'Notes', 'Cancel', 'Create']);
  });

  it('closes on Escape and gives the focus back; only the innermost dialog answers keys', async () => {
    function Nested() {
      const [outer, setOuter] = useState(true);
      const [inner, setInner] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOuter(true)}>
            open
          </button>
          {outer ? (
            <Dialog title="Outer" onClose={() => setOuter(false)} actions={<Button onClick={() => setInner(true)}>Delete</Button>}>
              <Field label="Name">{(c) => <input {...c} />}</Field>
            </Dialog>
          ) : null}
          {inner ? (
            <Dialog role="alertdialog" title="Sure?" onClose={() => setInner(false)} actions={<Button>Yes</Button>}>
              <p>Really</p>
            </Dialog>
          ) : null}
        </>
      );
    }
    render(<Nested />);
    screen.getByRole('button', { name: 'open' }).focus();
    await userEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(focusedName()).toBe('Yes');
    tab();
    expect(focusedName()).toBe('Yes');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape', code: 'Escape', keyCode: 27 });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Outer' })).toBeTruthy();
    expect(focusedName()).toBe('Delete');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    [{ key: 'Tab', code: 'Tab', keyCode: 9 }, true],
    [{ key: 'Unidentified', code: 'Tab', keyCode: 9 }, true],
    [{ key: 'Unidentified', code: '', keyCode: 9 }, true],
    [{ key: 'Unidentified', code: 'KeyA', keyCode: 65 }, false],
  ])('tells Tab from %j', (ev, expected) => {
    expect(isTabKey(ev)).toBe(expected);
  });
});

describe('dates by interface language', () => {
  it.each([
    ['en', '1985-03-12', '03/12/1985'],
    ['es', '1985-03-12', '12/03/1985'],
    ['es', '2024-02-29', '29/02/2024'],
    ['en', '', ''],
    ['es', 'not a date', 'not a date'],
  ] as const)('%s writes %s as %j', (language, iso, shown) => {
    expect(formatDate(iso, language)).toBe(shown);
  });

  it.each([
    ['en', '03/12/1985', '1985-03-12'],
    ['es', '12/03/1985', '1985-03-12'],
    ['es', '12-3-1985', '1985-03-12'],
    ['en', '3.12.1985', '1985-03-12'],
    ['es', '12031985', '1985-03-12'],
    ['en', '1985-03-12', '1985-03-12'],
    ['en', '02/29/2023', null],
    ['es', '31/04/2020', null],
    ['en', '13/01/2020', null],
    ['en', '03/12/85', null],
    ['en', 'yesterday', null],
  ] as const)('%s reads %j as %j', (language, text, iso) => {
    expect(parseDateText(text, language)).toBe(iso);
  });

  it('refuses a typed date past the maximum, naming it in the language', () => {
    expect(dateProblem('03/12/2031', { max: '2026-12-17' }, en, 'en')).toBe('The date cannot be later than 12/17/2026');
    expect(dateProblem('12/03/2031', { max: '2026-12-17' }, es, 'es')).toBe('La fecha no puede ser posterior al 17/12/2026');
    expect(dateProblem('1985-03-12', { max: '2026-12-17' }, es, 'es')).toBeNull();
    // A date in the right form that names no day says so; one in another form says how to type it.
    expect(dateProblem('31/02/1985', {}, es, 'es')).toBe('31/02/1985 no es un día del calendario. Revise el día y el mes.');
    expect(dateProblem('02/31/1985', {}, en, 'en')).toBe('02/31/1985 is not a day of the calendar. Check the day and the month.');
    expect(dateProblem('13/13/1985', {}, en, 'en')).toBe('13/13/1985 is not a day of the calendar. Check the day and the month.');
    expect(dateProblem('31-2', {}, es, 'es')).toBe('Escriba la fecha como dd/mm/aaaa');
    expect(dateProblem('', { max: '2000-01-01' }, en, 'en')).toBeNull();
  });

  it('refuses a birth year before 1900 and a birth date naming no day, in the member\'s words', () => {
    const birth = (language: 'en' | 'es', text: string) => patientRules(language === 'en' ? en : es, language, '2026-12-17').date_of_birth!.custom!(text);
    expect(birth('en', '03/12/1850')).toBe('Check the year: a birth date before 01/01/1900 is not accepted.');
    expect(birth('es', '12/03/1850')).toBe('Revise el año: no se acepta una fecha de nacimiento anterior al 01/01/1900.');
    expect(birth('es', '31/02/1990')).toBe('31/02/1990 no es un día del calendario. Revise el día y el mes.');
    expect(birth('en', '01/01/1900')).toBeNull();
    expect(birth('en', '12/18/2026')).toBe('The date cannot be later than 12/17/2026');
  });

  it('types and shows a date in the interface language, not the desktop\'s', async () => {
    localStorage.setItem('language', 'es');
    const seen: string[] = [];
    function Probe() {
      const [value, setValue] = useState('');
      return (
        <Field label="Nacimiento">
          {(c) => (
            <DateInput
              {...c}
              value={value}
              max="2026-12-17"
              onChange={(v) => {
                seen.push(v);
                setValue(v);
              }}
            />
          )}
        </Field>
      );
    }
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    const input = screen.getByLabelText('Nacimiento') as HTMLInputElement;
    expect(input.placeholder).toBe('dd/mm/aaaa');
    await userEvent.type(input, '12/03/1985');
    expect(seen.at(-1)).toBe('1985-03-12');
    expect(input.validity.valid).toBe(true);
    await userEvent.clear(input);
    await userEvent.type(input, '12/03/2031');
    expect(seen.at(-1)).toBe('2031-03-12');
    // The field itself refuses it, so a form that submits natively does too.
    expect(input.validationMessage).toBe('La fecha no puede ser posterior al 17/12/2026');
  });

  it('reads numbers in the language and holds them to their limits', () => {
    expect(parseNumberText('16.5', 'es')).toBe(16.5);
    expect(parseNumberText('1,5', 'en')).toBeNull();
    expect(numberProblem('-5', { min: 0, max: 100 }, en, 'en')).toBe('Minimum value is 0');
    // The true minus sign is a minus, not text that is no number.
    expect(numberProblem('\u22125', { min: 0, max: 100 }, en, 'en')).toBe('Minimum value is 0');
    expect(parseNumberText('\u22122.5', 'en')).toBe(-2.5);
    expect(numberProblem('120', { min: 0, max: 100 }, es, 'es')).toBe('El valor máximo es 100');
    expect(numberProblem('abc', {}, en, 'en')).toBe('Enter a number, such as 12.50');
    expect(numberProblem('2.5', { integer: true }, en, 'en')).toBe('Enter a whole number, such as 3');
  });
});

describe('toast placement', () => {
  const view = { width: 1400, height: 900 };
  const size = { width: 340, height: 150 };
  // A dialog filling the window, its actions bottom right and a field top left.
  const full = { left: 16, top: 16, width: 1368, height: 868 };
  const actionsBottomRight = [{ left: 1200, top: 830, width: 160, height: 40 }];
  const fieldTopLeft = [{ left: 40, top: 80, width: 600, height: 40 }];
  const rows = [{ left: 40, top: 60, width: 1320, height: 200 }, { left: 40, top: 420, width: 1320, height: 460 }];
  it.each([
    ['no dialog', null, [], [], { corner: 'bottom-right' }],
    ['a centred dialog with room beside it', { left: 445, top: 200, width: 510, height: 500 }, [], [], { corner: 'bottom-right', maxWidth: 413 }],
    ['a dialog reaching the right edge', { left: 600, top: 400, width: 800, height: 500 }, [], [], { corner: 'bottom-left', maxWidth: 568 }],
    ['a dialog too close to both edges to stand beside', { left: 120, top: 400, width: 1160, height: 500 }, [], [], { corner: 'top-right' }],
    ['a dialog filling the window, over its title and not its buttons', full, fieldTopLeft, actionsBottomRight, { corner: 'top-right' }],
    ['a dialog whose corners all hold controls, in the gap between two rows', full, rows, actionsBottomRight, { corner: 'top-right', top: 264 }],
    ['a dialog with controls everywhere, covering the fewest action buttons', full, [{ left: 16, top: 16, width: 1368, height: 868 }], actionsBottomRight, { corner: 'top-right' }],
  ] as const)('with %s', (_name, dialog, controls, actions, placement) => {
    expect(placeToasts(view, size, dialog, controls, actions)).toEqual(placement);
  });

  it('moves the region off an open dialog and back when it closes', () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.getAttribute('role') === 'dialog') return { left: 600, top: 400, width: 800, height: 500, right: 1400, bottom: 900, x: 600, y: 400, toJSON: () => ({}) } as DOMRect;
      if (this.classList.contains('toast-region')) return { left: 0, top: 0, width: 340, height: 150, right: 340, bottom: 150, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
      return { left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    Object.assign(window, { innerWidth: 1400, innerHeight: 900 });
    function Page() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            open
          </button>
          {open ? (
            <Dialog title="Form" onClose={() => setOpen(false)}>
              <input aria-label="x" />
            </Dialog>
          ) : null}
          <ToastRegion toasts={[{ id: '1', type: 'success', title: 'Saved' }]} onClose={() => undefined} />
        </>
      );
    }
    render(<Page />);
    const region = () => screen.getByRole('region', { name: 'Notifications' });
    expect(region().dataset.corner).toBe('bottom-right');
    act(() => screen.getByRole('button', { name: 'open' }).click());
    expect(region().dataset.corner).toBe('bottom-left');
    expect(within(region()).getByText('Saved')).toBeTruthy();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(region().dataset.corner).toBe('bottom-right');
    vi.restoreAllMocks();
  });
});
