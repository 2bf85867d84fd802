// The system's refusals as a member reads them: by their code, in the interface language, under the
// field they name; stock units in words; a search text the system would refuse is not sent.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { refusedKey, translateError } from '../src/i18n/translateError';
import { searchTextProblem } from '../src/lib/searchText';
import { ItemFormDialog } from '../src/pages/inventory/ItemDialogs';
import { fieldRefusal } from '../src/shared/errorMessage';
import { CommandError } from '../src/shell/commands';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, failWith } from './fakeHost';

describe('refusals opened by a code', () => {
  it.each([
    [
      'TEXT_TOO_LONG: `name` is too long: 2000 characters, at most 200.',
      'en',
      'Too much text in the name: 2000 characters, where at most 200 fit. Shorten it and try again.',
    ],
    [
      'TEXT_TOO_LONG: `name` is too long: 2000 characters, at most 200.',
      'es',
      'Hay demasiado texto en el nombre: 2000 caracteres, y caben como máximo 200. Acórtelo e inténtelo de nuevo.',
    ],
    [
      'TEXT_TOO_LONG: `notes` is too long: 100001 characters, at most 100000.',
      'es',
      'Hay demasiado texto en las notas: 100001 caracteres, y caben como máximo 100000. Acórtelo e inténtelo de nuevo.',
    ],
    // A key without words of its own is "this text".
    [
      'TEXT_TOO_LONG: `itemIds` is too long: 257 characters, at most 256.',
      'en',
      'Too much text in this text: 257 characters, where at most 256 fit. Shorten it and try again.',
    ],
    [
      'TEXT_CONTROL_CHARACTERS: `first_name` must not contain control characters.',
      'en',
      'The first name holds invisible control characters that cannot be saved. Delete them or type the text again.',
    ],
    [
      'TEXT_CONTROL_CHARACTERS: `first_name` must not contain control characters.',
      'es',
      'El nombre contiene caracteres de control invisibles que no se pueden guardar. Bórrelos o vuelva a escribir el texto.',
    ],
    [
      'SEARCH_TOO_LONG: The search text is too long: 100000 characters (limit 200)',
      'es',
      'El texto de búsqueda es demasiado largo: 100000 caracteres, y se buscan como máximo 200. Acórtelo.',
    ],
    [
      'SEARCH_TOO_LONG: The search text is too long: 100000 characters (limit 200)',
      'en',
      'The search text is too long: 100000 characters, where at most 200 are searched. Shorten it.',
    ],
  ] as const)('%s in %s', (raw, language, shown) => {
    expect(translateError(raw, language)).toBe(shown);
  });

  it('names the refused field by its key, and only for a coded refusal', () => {
    expect(refusedKey('TEXT_TOO_LONG: `last_name` is too long: 201 characters, at most 200.')).toBe('last_name');
    expect(refusedKey('TEXT_CONTROL_CHARACTERS: `notes` must not contain control characters.')).toBe('notes');
    // The words alone carry no kind.
    expect(refusedKey('`name` is too long: 2000 characters, at most 200.')).toBeNull();
    expect(refusedKey('Patient not found')).toBeNull();
    const e = new CommandError('Too much text in the name: …', 'TEXT_TOO_LONG: `name` is too long: 2000 characters, at most 200.', 'create_inventory_item');
    expect(fieldRefusal(e)).toEqual({ field: 'name', message: 'Too much text in the name: …' });
    expect(fieldRefusal(new Error('database is busy'))).toBeNull();
  });

  it('writes a stock unit named by its code as the Spanish word for the quantity', () => {
    expect(translateError('Cannot remove 99999 pair of Guantes. Total: 40, Reserved for upcoming appointments: 0, Available to remove: 40', 'es')).toBe(
      'No se pueden retirar 99999 pares de Guantes. Total: 40, Reservado para citas próximas: 0, Disponible para retirar: 40',
    );
    expect(translateError('Insufficient stock for Gasas. Total: 1 box, Reserved: 0, Available: 1, Requested: 3', 'es')).toBe(
      'Inventario insuficiente para Gasas. Total: 1 caja, Reservado: 0, Disponible: 1, Solicitado: 3',
    );
    // A unit the practice typed itself stays as typed.
    expect(translateError('Cannot set stock to 3 tiras: 5 unit(s) are currently reserved for upcoming appointments.', 'es')).toBe(
      'No se puede fijar el inventario en 3 tiras: hay 5 unidad(es) reservadas para citas próximas.',
    );
  });

  it('keeps a search text the system refuses from being sent, counting characters as it does', () => {
    expect(searchTextProblem('x'.repeat(200), 'en')).toBeNull();
    expect(searchTextProblem('😀'.repeat(200), 'en')).toBeNull();
    expect(searchTextProblem('x'.repeat(100_000), 'es')).toBe('El texto de búsqueda es demasiado largo: 100000 caracteres, y se buscan como máximo 200. Acórtelo.');
  });
});

describe('a refusal in a form', () => {
  it('shows under the field it names, in the interface language', async () => {
    localStorage.setItem('language', 'es');
    const host = fakeHost({
      create_inventory_item: failWith('TEXT_TOO_LONG: `name` is too long: 2000 characters, at most 200.'),
    });
    try {
      render(
        <LanguageProvider>
          <ToastProvider>
            <ItemFormDialog item={null} categories={[]} onClose={() => undefined} onSaved={() => undefined} />
          </ToastProvider>
        </LanguageProvider>,
      );
      const dialog = await screen.findByRole('dialog');
      const name = within(dialog).getByLabelText(/^Nombre/) as HTMLInputElement;
      fireEvent.change(name, { target: { value: 'G'.repeat(2000) } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Crear' }));
      const message = 'Hay demasiado texto en el nombre: 2000 caracteres, y caben como máximo 200. Acórtelo e inténtelo de nuevo.';
      await waitFor(() => expect(name.getAttribute('aria-invalid')).toBe('true'));
      const described = name.getAttribute('aria-describedby')!.split(' ').map((id) => document.getElementById(id)?.textContent);
      expect(described).toContain(message);
      expect(host.calls.filter((c) => c.cmd === 'create_inventory_item')).toHaveLength(1);
    } finally {
      host.remove();
      localStorage.clear();
    }
  });
});
