import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorKind, HostError, invoke, readFailure } from '../src/shell/bridge';
import { CommandError, invokeCommand } from '../src/shell/commands';
import { fakeHost, failWith, failWithKind, type FakeHost } from './fakeHost';

describe('failure kinds from the host', () => {
  let host: FakeHost | undefined;
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  it.each([
    ['{"error":"Row 4 is not there","kind":"not_found"}', 'Row 4 is not there', 'not_found'],
    ['{"error":"Odd","kind":"no_such_kind"}', 'Odd', 'failed'],
    ['{"error":"No kind"}', 'No kind', 'failed'],
    ['{"kind":"busy"}', '{"kind":"busy"}', 'failed'],
    ['{not json', '{not json', 'failed'],
    ['Plain words', 'Plain words', 'failed'],
  ])('reads %s as its text and kind', (message, text, kind) => {
    expect(readFailure(message)).toEqual({ text, kind });
  });

  it('carries the kind on the bridge failure and on the command failure, beside the text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host = fakeHost({ get_patient: failWithKind('Patient not found', 'not_found'), get_roles: failWith('Disk gone') });
    const raw = await invoke('get_patient', { id: 'p1' }).catch((e: unknown) => e);
    expect(raw).toBeInstanceOf(HostError);
    expect(raw).toMatchObject({ message: 'Patient not found', kind: 'not_found' });
    const typed = await invokeCommand('get_patient', { id: 'p1' }).catch((e: unknown) => e);
    expect(typed).toBeInstanceOf(CommandError);
    expect(typed).toMatchObject({ raw: 'Patient not found', kind: 'not_found', command: 'get_patient' });
    const untold = await invokeCommand('get_roles', {}).catch((e: unknown) => e);
    expect(untold).toMatchObject({ raw: 'Disk gone', kind: 'failed' });
    expect([errorKind(typed), errorKind(new Error('x')), errorKind('text'), errorKind({ kind: 'busy' })]).toEqual(['not_found', 'failed', 'failed', 'busy']);
  });
});
