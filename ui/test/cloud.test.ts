import { afterEach, describe, expect, it, vi } from 'vitest';
import { lookup } from '../src/i18n/lookup';
import { translateError } from '../src/i18n/translateError';
import { cloudErrorText, PlatformError, unwrapCloudData } from '../src/lib/cloud';
import { redactAddresses, describeShape } from '../src/lib/redact';
import { AUTH_TIMEOUT, cloudRequest } from '../src/shell/cloud';
import { traceFrontend } from '../src/shell/trace';
import { failWith, fakeHost, type FakeHost } from './fakeHost';

describe('unwrapCloudData', () => {
  it('returns data of a successful answer', () => {
    expect(unwrapCloudData({ status: 200, body: '{"success":true,"data":{"id":1}}' }, 'listOrgs')).toEqual({ id: 1 });
  });
  it('refuses success=false on a 2xx', () => {
    expect(() => unwrapCloudData({ status: 200, body: '{"success":false}' }, 'listOrgs')).toThrow('listOrgs: malformed response (success=false on 2xx)');
  });
  it.each([
    [403, '{"success":false,"error":{"code":"FORBIDDEN","message":"No"}}', 'invite failed (HTTP 403 - FORBIDDEN: No)', 'FORBIDDEN', 'No'],
    [500, 'gateway exploded', 'invite failed (HTTP 500)', null, null],
    [404, '{"error":{"message":"Gone"}}', 'invite failed (HTTP 404)', null, 'Gone'],
  ])('status %i becomes a PlatformError', (status, body, message, code, serverMessage) => {
    let err: unknown;
    try {
      unwrapCloudData({ status, body }, 'invite');
    } catch (e) {
      err = e;
    }
    expect(err).toBeInstanceOf(PlatformError);
    expect(err).toMatchObject({ message, status, code, serverMessage, op: 'invite' });
  });
});

describe('cloudErrorText', () => {
  const run = (error: unknown, language: 'en' | 'es') =>
    cloudErrorText(error, (k, f) => lookup(language, k, f), language, (text) => translateError(text, language));
  const pe = (status: number, code: string | null, msg: string | null) => new PlatformError('op', status, code, msg);

  it.each([
    [pe(403, 'X', 'Admins cannot promote members to admin. Only owners can.'), 'en', 'Only the owner can make someone an admin.'],
    [pe(400, 'X', 'Account is not active'), 'en', 'This account is not active.'],
    [pe(401, 'INVALID_CREDENTIALS', 'whatever'), 'en', 'The email or password is incorrect.'],
    [pe(400, 'RATE_LIMIT_EXCEEDED', null), 'en', 'Too many requests. Wait a moment and try again.'],
    [pe(429, null, null), 'es', 'Demasiadas solicitudes. Espere un momento e inténtelo de nuevo.'],
    [pe(401, null, null), 'en', 'Authentication session expired. Please try logging in again.'],
    [pe(403, null, 'Nope'), 'es', 'No tiene permiso para realizar esta acción.'],
    [pe(400, 'BAD', 'Email already registered'), 'en', 'Email already registered'],
    [pe(400, 'BAD', 'Email already registered'), 'es', 'No se pudo completar la acción. Inténtelo de nuevo.'],
    [Object.assign(new Error('x'), { name: 'TimeoutError' }), 'en', 'The action could not be completed. Try again.'],
    [new TypeError('Failed to fetch'), 'en', 'The action could not be completed. Try again.'],
    [new Error('Network error: down'), 'es', 'Error de red: down'],
    ['Invalid session', 'es', 'Sesión no válida'],
  ] as const)('%#', (error, language, expected) => {
    expect(run(error, language)).toBe(expected);
  });
});

describe('cloudRequest', () => {
  let host: FakeHost;
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  it('sends only text headers, text bodies, upper-case method and the time-out', async () => {
    host = fakeHost({ qv_api_request: () => ({ status: 201, body: '{"success":true}' }) });
    const r = await cloudRequest('https://api.example.test/users/me', { method: 'put', headers: { A: 'x', B: 3 }, body: { preferredLanguage: 'es' } }, 5000);
    expect(r).toEqual({ status: 201, body: '{"success":true}' });
    expect(host.calls[0]!.args).toEqual({
      req: { url: 'https://api.example.test/users/me', method: 'PUT', headers: { A: 'x' }, body: '{"preferredLanguage":"es"}', timeoutMs: 5000 },
    });
    await cloudRequest('https://api.example.test/x');
    expect(host.calls[1]!.args).toMatchObject({ req: { method: 'GET', body: null, timeoutMs: 15000 } });
  });

  it('turns a time-out into AUTH_TIMEOUT and passes other failures on', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host = fakeHost({ qv_api_request: failWith('Request Timeout: 15000ms') });
    await expect(cloudRequest('https://api.example.test/x')).rejects.toThrow(AUTH_TIMEOUT);
    host.on('qv_api_request', failWith('Network error: refused'));
    await expect(cloudRequest('https://api.example.test/x')).rejects.toMatchObject({ raw: 'Network error: refused' });
  });
});

describe('trace redaction', () => {
  it.each([
    [
      'opened kalvoro://auth?code=abc&state=xyz&app=kalvoro#frag',
      'opened kalvoro://auth?code=<redacted:3>&state=<redacted:3>&app=kalvoro#<redacted:4>',
    ],
    ['https://h/p?error=access_denied&Error_Description=no&token=secret', 'https://h/p?error=access_denied&Error_Description=no&token=<redacted:6>'],
    ['x https://h/p?flag&v=2&status=ok&provider=g&version=1.0 y', 'x https://h/p?flag&v=2&status=ok&provider=g&version=1.0 y'],
    ['"https://h/a?t=12345" and \'s3+x://b?k=1\'', '"https://h/a?t=<redacted:5>" and \'s3+x://b?k=<redacted:1>\''],
    ['https://h/a?t=1\\n next', 'https://h/a?t=<redacted:1>\\n next'],
    ['https://h/a#', 'https://h/a#<redacted:0>'],
    ['https://h/a?t=#x?y=1', 'https://h/a?t=<redacted:0>#<redacted:5>'],
    ['no address here ?a=b', 'no address here ?a=b'],
    ['1://x?a=b', '1://x?a=b'],
  ])('%j', (input, expected) => {
    expect(redactAddresses(input)).toBe(expected);
  });

  it('traces through trace_frontend with the detail redacted, JSON for non-text details', async () => {
    const host = fakeHost({ trace_frontend: () => null });
    await traceFrontend('deep_link', 'kalvoro://auth?access_token=abcdef&app=kalvoro');
    await traceFrontend('obj', { url: 'https://h/cb?code=1234#tok' });
    expect(host.calls.map((c) => c.args)).toEqual([
      { event: 'deep_link', detail: 'kalvoro://auth?access_token=<redacted:6>&app=kalvoro' },
      { event: 'obj', detail: '{"url":"https://h/cb?code=<redacted:4>#<redacted:3>"}' },
    ]);
    host.remove();
  });

  it('never fails, even when the call or the detail fails', async () => {
    const host = fakeHost({ trace_frontend: failWith('store down') });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(traceFrontend('a', 'x')).resolves.toBeUndefined();
    await expect(traceFrontend('b', cyclic)).resolves.toBeUndefined();
    host.remove();
  });

  it('describes a sign-in result by shape only', () => {
    expect(describeShape({ access_token: 'abcdef', user: { id: 'u1', roles: ['a', 'b'] }, n: 3, x: null })).toEqual({
      access_token: 'string(6)',
      user: { id: 'string(2)', roles: 'array(2)' },
      n: 'number',
      x: 'null',
    });
  });
});
