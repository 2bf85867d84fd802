import { afterEach, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64, EMIT_FUNCTION, hasHost, inDesktopShell, invoke, listen, NO_SHELL_TEXT } from '../src/shell/bridge';
import { decodePayload, subscribe } from '../src/shell/events';
import { fakeHost } from './fakeHost';

type W = { webkit?: unknown; [EMIT_FUNCTION]?: (name: string, payload: unknown) => void };

describe('bridge', () => {
  afterEach(() => {
    delete (window as W).webkit;
  });

  it('fails plainly without a host', async () => {
    expect(hasHost()).toBe(false);
    await expect(invoke('get_branding')).rejects.toThrow(NO_SHELL_TEXT);
  });

  it('posts the call object to the "kalvoro" handler and parses the JSON text it answers', async () => {
    // The shell answers with the result's JSON text (src/shell/shell.cpp).
    const postMessage = vi.fn(async (env: Record<string, unknown>) => {
      if (env.cmd === 'boom') throw new Error('Invoice not found');
      if (env.cmd === 'text') return JSON.stringify('a "quoted" text');
      if (env.cmd === 'nothing') return '';
      if (env.cmd === 'null') return 'null';
      if (env.cmd === 'flag') return 'false';
      return JSON.stringify({ echo: env });
    });
    (window as W).webkit = { messageHandlers: { kalvoro: { postMessage } } };
    expect(inDesktopShell()).toBe(true);
    await expect(invoke('get_invoice', { invoiceId: 'i1' })).resolves.toEqual({ echo: { cmd: 'get_invoice', args: { invoiceId: 'i1' } } });
    await expect(invoke('boom')).rejects.toThrow('Invoice not found');
    await expect(invoke('text')).resolves.toBe('a "quoted" text');
    await expect(invoke('nothing')).resolves.toBeNull();
    await expect(invoke('null')).resolves.toBeNull();
    await expect(invoke('flag')).resolves.toBe(false);
  });

  it('subscribes through the shell\'s injected bridge once per event and unwraps the payload', async () => {
    const registered = new Map<string, (e: { event: string; payload: unknown }) => void>();
    const injected = { listen: vi.fn((event: string, fn: (e: { event: string; payload: unknown }) => void) => (registered.set(event, fn), () => undefined)) };
    (window as unknown as { __KALVORO__?: unknown }).__KALVORO__ = injected;
    try {
      const seen: unknown[] = [];
      const a = await listen('deep-link://new-url', (p) => seen.push(['a', p]));
      const b = await listen('deep-link://new-url', (p) => seen.push(['b', p]));
      expect(injected.listen).toHaveBeenCalledTimes(1);
      registered.get('deep-link://new-url')!({ event: 'deep-link://new-url', payload: 'kalvoro://auth?x=1' });
      a();
      registered.get('deep-link://new-url')!({ event: 'deep-link://new-url', payload: ['kalvoro://a'] });
      b();
      expect(seen).toEqual([['a', 'kalvoro://auth?x=1'], ['b', 'kalvoro://auth?x=1'], ['b', ['kalvoro://a']]]);
    } finally {
      delete (window as unknown as { __KALVORO__?: unknown }).__KALVORO__;
    }
  });

  it('accepts a bare error text from the host', async () => {
    (window as W).webkit = { messageHandlers: { kalvoro: { postMessage: async () => Promise.reject('Session expired') } } };
    await expect(invoke('x')).rejects.toThrow('Session expired');
  });

  it('sends raw bodies as base64 next to their headers', async () => {
    const host = fakeHost({ chat_upload_attachment: () => 'ok' });
    const bytes = new Uint8Array([0, 255, 1, 2, 3]);
    await invoke('chat_upload_attachment', { roomId: 'r' }, { body: bytes, headers: { 'x-file-name': 'a.bin' } });
    expect(host.calls[0]!.envelope).toEqual({
      cmd: 'chat_upload_attachment',
      args: { roomId: 'r' },
      bodyBase64: 'AP8BAgM=',
      headers: { 'x-file-name': 'a.bin' },
    });
    host.remove();
  });

  it('hands a byte answer on as bytes and leaves other objects alone', async () => {
    const postMessage = vi.fn(async (env: Record<string, unknown>) => {
      if (env.cmd === 'chat_attachment_data') return JSON.stringify({ bytesBase64: 'aGk=' });
      if (env.cmd === 'empty') return JSON.stringify({ bytesBase64: '' });
      return JSON.stringify({ bytesBase64: 'aGk=', other: 1 });
    });
    (window as W).webkit = { messageHandlers: { kalvoro: { postMessage } } };
    await expect(invoke('chat_attachment_data', { attachmentId: 'a' })).resolves.toEqual(new Uint8Array([104, 105]));
    await expect(invoke('empty')).resolves.toEqual(new Uint8Array([]));
    await expect(invoke('other')).resolves.toEqual({ bytesBase64: 'aGk=', other: 1 });
  });

  it('delivers host events to listeners until they unsubscribe', async () => {
    const seen: unknown[] = [];
    const off = await listen('sync://data-updated', (p) => seen.push(p));
    const emit = (window as W)[EMIT_FUNCTION]!;
    emit('sync://data-updated', { entity_type: 'patient' });
    emit('other', 1);
    off();
    emit('sync://data-updated', 2);
    expect(seen).toEqual([{ entity_type: 'patient' }]);
  });

  it('keeps other listeners running when one throws', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    const a = await listen('e', () => {
      throw new Error('bad');
    });
    const b = await listen('e', (p) => seen.push(p));
    (window as W)[EMIT_FUNCTION]!('e', 'x');
    expect(seen).toEqual(['x']);
    a();
    b();
    err.mockRestore();
  });
});

describe('base64', () => {
  it.each([
    [[], ''],
    [[102], 'Zg=='],
    [[102, 111], 'Zm8='],
    [[102, 111, 111], 'Zm9v'],
    [[0, 255, 254, 253], 'AP/+/Q=='],
  ])('%j ↔ %s', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
    expect([...base64ToBytes(text)]).toEqual(bytes);
  });

  it('round-trips large payloads', () => {
    const bytes = new Uint8Array(300_001).map((_, i) => (i * 31) & 255);
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(bytes))).toBe(true);
  });

  it.each(['Zg', 'Zg=a', 'Z===', '!!!!', 'Zm9v\n'])('refuses %j', (text) => {
    expect(() => base64ToBytes(text)).toThrow('Invalid base64 text');
  });
});

describe('events', () => {
  // A payload is decoded once, where it arrives: an object sent as JSON text is read, anything not of
  // the kind the event carries is dropped before a listener sees it.
  it.each([
    ['sync://data-updated', { entityType: 'patient', entityId: 'p1' }, { entityType: 'patient', entityId: 'p1' }],
    ['sync://data-updated', '{"entityTypes":["patient"]}', { entityTypes: ['patient'] }],
    ['sync://batch-complete', 'not json', undefined],
    ['sync://data-updated', null, undefined],
    ['sync://data-updated', 2, undefined],
    ['chat://typing', ['r1', 'u1'], undefined],
    ['deep-link://new-url', 'kalvoro://open?x=1', 'kalvoro://open?x=1'],
    ['deep-link://new-url', ['kalvoro://a', 'kalvoro://b'], ['kalvoro://a', 'kalvoro://b']],
    ['deep-link://new-url', { url: 'kalvoro://open' }, undefined],
    ['access://changed', null, null],
  ] as const)('%s with %j gives %j', (event, raw, expected) => {
    expect(decodePayload(event, raw)).toEqual(expected);
  });

  it('subscribe hands listeners typed payloads and never one of the wrong kind', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const seen: string[] = [];
    const off = await subscribe('chat://typing', (p) => seen.push(`${p.roomId}/${p.userId}`));
    const emit = (window as W)[EMIT_FUNCTION]!;
    emit('chat://typing', { roomId: 'r1', userId: 'u1' });
    emit('chat://typing', 'garbage');
    emit('chat://typing', JSON.stringify({ roomId: 'r2', userId: 'u2' }));
    off();
    emit('chat://typing', { roomId: 'r3', userId: 'u3' });
    expect(seen).toEqual(['r1/u1', 'r2/u2']);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});
