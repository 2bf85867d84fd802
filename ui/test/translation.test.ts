import { afterEach, describe, expect, it, vi } from 'vitest';
import { translateError } from '../src/i18n/translateError';
import { CommandError, invokeCommand } from '../src/shell/commands';
import { failWith, fakeHost, type FakeHost } from './fakeHost';

describe('permission-denied texts', () => {
  it.each([
    ['en', 'billing:edit', 'Your access role does not allow this (Billing: Edit invoices, payments and service prices). If you need it, ask an owner or an administrator of this practice to change your role.'],
    ['es', 'billing:edit', 'Su rol de acceso no le permite hacer esto (Facturación: editar facturas, pagos y precios de servicios). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.'],
    ['es', 'reports:view', 'Su rol de acceso no le permite hacer esto (Reportes: ver). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.'],
    ['en', 'staff:view', 'Your access role does not allow this (staff:view). If you need it, ask an owner or an administrator of this practice to change your role.'],
    ['es', 'settings:view', 'Su rol de acceso no le permite hacer esto (settings:view). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.'],
  ] as const)('%s %s', (language, permission, expected) => {
    expect(translateError(`PERMISSION_DENIED: ${permission}`, language)).toBe(expected);
  });

  it.each(['PERMISSION_DENIED: Reports:view', 'PERMISSION_DENIED: reports', 'PERMISSION_DENIED: reports:view extra', 'permission_denied: reports:view'])(
    'leaves %j alone',
    (text) => {
      expect(translateError(text, 'es')).toBe(text);
      expect(translateError(text, 'en')).toBe(text);
    },
  );
});

describe('system texts written for developers', () => {
  it.each([
    ['Unit cost must be a finite, non-negative number (got -50).', 'The unit cost cannot be below zero.', 'El costo unitario no puede ser menor que cero.'],
    ['Tax rate must be between 0 and 100 (got 120).', 'The tax rate must be from 0 to 100.', 'La tasa de impuesto debe estar entre 0 y 100.'],
    ['dispensed_quantity must be at most 500 (got 900).', 'The quantity dispensed can be at most 500.', 'La cantidad surtida puede ser como máximo 500.'],
    ['Quantity must be zero or positive (got -2). Use the correct transaction type to add or remove.', 'The quantity cannot be below zero. To take stock out, choose a removal instead.', 'La cantidad no puede ser menor que cero. Para retirar existencias, elija una salida.'],
    // The bounds one helper checks for many fields: the field named in words.
    ['Cost per unit must be at most 9999999999.99 (got 20000000000).', 'The cost per unit is larger than the program accepts. Check what was typed.', 'El costo por unidad es mayor de lo que el programa acepta. Revise lo escrito.'],
    ["An item's total (quantity times unit price) must be at most 9999999999.99 (got 1e+11).", "A line's total is larger than the program accepts. Check what was typed.", 'El total de una línea es mayor de lo que el programa acepta. Revise lo escrito.'],
    ['Hourly rate must be zero or positive (got -50).', 'The hourly rate cannot be below zero.', 'La tarifa por hora no puede ser menor que cero.'],
  ] as const)('%j reads as the member would say it', (text, en, es) => {
    expect(translateError(text, 'en')).toBe(en);
    expect(translateError(text, 'es')).toBe(es);
  });

  it('never shows the number received or a field name', async () => {
    const { BOUNDED_FIELDS, FIELD_BOUNDS, PLAIN_WORDS } = await import('../src/i18n/systemMessages');
    for (const [, en, es] of [...PLAIN_WORDS, ...FIELD_BOUNDS, ...BOUNDED_FIELDS]) for (const shown of [en, es]) expect(shown).not.toMatch(/\(got|recibid|finite|finito|_quantity|_per_/);
  });

  it('keeps the system text of a bounded field it has no words for', () => {
    const text = 'Widget count must be at most 1000000000 (got 2000000000).';
    expect(translateError(text, 'en')).toBe(text);
  });
});

describe('system texts in Spanish', () => {
  it.each([
    // exact rows
    ['A role with this name already exists', 'Ya existe un rol con este nombre'],
    ["ACCESS_DENIED: You do not have access to this organization's data", 'ACCESO DENEGADO: No tiene acceso a los datos de esta organización'],
    // a row with a run of blanks only matches byte for byte
    [
      'Only the device hosting sync can replace the network key. Open this on the                  hosting device.',
      'Solo el dispositivo que aloja la sincronización puede reemplazar la clave de red. Abra esto en el dispositivo anfitrión.',
    ],
    [
      'Only the device hosting sync can replace the network key. Open this on the hosting device.',
      'Only the device hosting sync can replace the network key. Open this on the hosting device.',
    ],
    [
      `This batch still holds 2.5 units. Record it as waste or expired stock so the${' '.repeat(14)}movement is on file, then it can be removed.`,
      'Este lote todavía contiene 2.5 unidades. Regístrelas como merma o como caducadas para que el movimiento quede registrado; después podrá eliminarlo.',
    ],
    // patterns, parts carried over
    ['Discount (50.00) cannot exceed subtotal (20.00).', 'El descuento (50.00) no puede exceder el subtotal (20.00).'],
    [
      'Insufficient stock for Gloves. Total: 10 box, Reserved: 4, Available: 6, Requested: 8',
      'Inventario insuficiente para Gloves. Total: 10 cajas, Reservado: 4, Disponible: 6, Solicitado: 8',
    ],
    [
      'Destination folder does not exist: /media/usb',
      'La carpeta de destino no existe: /media/usb. Verifique que la unidad o la carpeta de red esté conectada.',
    ],
    // an exact-looking pattern row wins over the leading row that also matches
    ['calendar sign-in returned an error: access_denied', 'Se canceló el inicio de sesión del calendario.'],
    // computed rows
    ['Unlocked 1 database(s).', 'Se desbloqueó 1 base de datos.'],
    ['Unlocked 3 database(s).', 'Se desbloquearon 3 bases de datos.'],
    ['Unlocked 2 database(s). These could not be opened with this key: a.db, b.db.', 'Se desbloquearon 2 bases de datos. Esta clave no abre: a.db, b.db.'],
    ['Unlocked 1 database(s). These could not be opened with this key: x.db.', 'Se desbloqueó 1 base de datos. Esta clave no abre: x.db.'],
    ['File is too large: 209715200 bytes (limit 104857600 bytes)', 'Ese archivo supera el límite de 100 MB. Elija un archivo más pequeño.'],
    ['File is too large: 5 bytes (limit 1572864 bytes)', 'Ese archivo supera el límite de 2 MB. Elija un archivo más pequeño.'],
    // digits only where the row asks for digits
    ['File is too large: many bytes (limit 10 bytes)', 'File is too large: many bytes (limit 10 bytes)'],
    // leading rows keep the rest
    ['Network error: connection refused', 'Error de red: connection refused'],
    ['Request timeout: 15000ms', 'Se agotó el tiempo de espera: 15000ms'],
    ['calendar sign-in returned an error: server_error', 'El inicio de sesión del calendario devolvió un error: server_error'],
    ['Pending restore aborted: backup schema v120 exceeds app v99. Update Kalvoro and retry.', 'Restauración pendiente cancelada: el esquema del respaldo v120 supera el de la aplicación v99. Actualice Kalvoro e inténtelo de nuevo.'],
    ['Pending restore aborted: disk full', 'Restauración pendiente cancelada: disk full'],
    // unknown texts pass through
    ['Something nobody translated', 'Something nobody translated'],
    ['', ''],
  ])('%j', (text, expected) => {
    expect(translateError(text, 'es')).toBe(expected);
  });

  it('shows every text unchanged in English', () => {
    for (const text of ['A role with this name already exists', 'Unlocked 1 database(s).', 'Network error: x']) {
      expect(translateError(text, 'en')).toBe(text);
    }
  });
});

describe('invokeCommand failures', () => {
  let host: FakeHost;
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  it.each([
    ['en', 'Your access role does not allow this (Billing: Edit invoices, payments and service prices).'],
    ['es', 'Su rol de acceso no le permite hacer esto (Facturación: editar facturas, pagos y precios de servicios).'],
  ] as const)('PERMISSION_DENIED reaches a %s page in its language with the raw text kept', async (language, start) => {
    localStorage.setItem('language', language);
    host = fakeHost({ reconcile_invoice_materials: failWith('PERMISSION_DENIED: billing:edit') });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const err = await invokeCommand('reconcile_invoice_materials', { invoiceId: 'i1' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect((err as CommandError).message.startsWith(start)).toBe(true);
    expect((err as CommandError).raw).toBe('PERMISSION_DENIED: billing:edit');
    expect(String(err)).toBe((err as CommandError).message);
  });

  it('warns on the console for ordinary commands but not for the log store', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host = fakeHost({ get_branding: failWith('boom'), save_app_logs: failWith('disk'), trace_frontend: failWith('x') });
    await expect(invokeCommand('save_app_logs', { entries: [] })).rejects.toThrow('disk');
    await expect(invokeCommand('trace_frontend', { event: 'e', detail: 'd' })).rejects.toThrow('x');
    expect(warn).not.toHaveBeenCalled();
    await expect(invokeCommand('get_branding')).rejects.toThrow('boom');
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]![0])).toContain('get_branding');
  });

  it('passes camelCase arguments and returns the parsed result', async () => {
    host = fakeHost({ get_member_specialty: (args) => ({ user: args.userId, specialties: ['dental'] }) });
    await expect(invokeCommand('get_member_specialty', { userId: 'u1' })).resolves.toEqual({ user: 'u1', specialties: ['dental'] });
    expect(host.calls[0]).toMatchObject({ cmd: 'get_member_specialty', args: { userId: 'u1' } });
  });
});
