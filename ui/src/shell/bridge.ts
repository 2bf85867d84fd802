/**
 * The one module that knows the page runs inside the desktop webview.
 *
 * Protocol with the desktop shell (src/shell/shell.cpp, src/shell/page_bridge.cpp):
 *
 * Commands
 *   The shell registers a script message handler *with reply* named "kalvoro". The page calls
 *     window.webkit.messageHandlers.kalvoro.postMessage(envelope)
 *   with a plain object (the shell reads it with jsc_value_to_json):
 *     {cmd: "<command name>", args: {<camelCase arguments>}}
 *   plus, only for raw binary bodies (chat uploads):
 *     bodyBase64: "<standard base64 of the bytes>", headers: {"<name>": "<value>", ...}
 *   so large bytes never travel as JSON arrays of numbers; the command still receives bytes.
 *   The shell answers with webkit_script_message_reply_return_value holding the command's result
 *   as JSON *text* (a string the page parses; empty for none), or with
 *   webkit_script_message_reply_return_error_message holding the failure as JSON text,
 *     {"error": "<the system's text>", "kind": "<kind name>"}
 *   which `invoke` turns into a HostError carrying both (the kinds: ERROR_KINDS below).
 *   A command that answers bytes (an opened attachment) gives {"bytesBase64": "<standard base64>"},
 *   which `invoke` hands on as a Uint8Array.
 *
 * Events
 *   The shell injects window.__KALVORO__ = {invoke, listen, dispatch} before the page's own
 *   scripts and pushes an event by evaluating
 *     window.__KALVORO__.dispatch("<event name>", <payload as a JSON literal>)
 *   `listen` below subscribes through window.__KALVORO__.listen once per event name.
 *   Where no injected bridge exists (tests, previews) the global function
 *     window.__kalvoroEmit("<event name>", payload)
 *   delivers an event to the same listeners.
 *
 * Without the shell (a plain browser, tests) `invoke` fails with "The desktop shell is not
 * available." unless a transport is installed with `installTransport` (tests use a fake one).
 */

/**
 * The kinds a failure crosses with, by the stable names of src/core/result.hpp (kind_name), where
 * each is said; code decides by these, people read the text.
 */
export const ERROR_KINDS = [
  'failed',
  'not_found',
  'busy',
  'unique',
  'constraint',
  'corrupt',
  'io',
  'too_large',
  'invalid',
  'too_new',
  'timeout',
  'denied',
  'wrong_device',
  'not_ready',
  'rate_limited',
  'unreachable',
  'skipped',
  'clash',
  'not_for_this_device',
  'keyring_unavailable',
] as const;
export type ErrorKindName = (typeof ERROR_KINDS)[number];

function isKindName(value: unknown): value is ErrorKindName {
  return typeof value === 'string' && (ERROR_KINDS as readonly string[]).includes(value);
}

/** A failure the host answered: the text for people, the kind for code. */
export class HostError extends Error {
  readonly kind: ErrorKindName;
  constructor(message: string, kind: ErrorKindName = 'failed') {
    super(message);
    this.name = 'HostError';
    this.kind = kind;
  }
}

/** The kind a failure carries; "failed" for anything that carries none. */
export function errorKind(e: unknown): ErrorKindName {
  const kind = e && typeof e === 'object' && 'kind' in e ? (e as { kind: unknown }).kind : undefined;
  return isKindName(kind) ? kind : 'failed';
}

/** The host's failure text, {"error": text, "kind": name}, as text and kind; other text is of kind "failed". */
export function readFailure(message: string): { text: string; kind: ErrorKindName } {
  if (message.startsWith('{')) {
    try {
      const f = JSON.parse(message) as { error?: unknown; kind?: unknown };
      if (f && typeof f.error === 'string') return { text: f.error, kind: isKindName(f.kind) ? f.kind : 'failed' };
    } catch {
      // Not the failure's JSON: the text as it came.
    }
  }
  return { text: message, kind: 'failed' };
}

export const HANDLER_NAME = 'kalvoro';
export const EMIT_FUNCTION = '__kalvoroEmit';
export const NO_SHELL_TEXT = 'The desktop shell is not available.';

export interface InvokeOptions {
  /** Raw binary body; travels as base64 and reaches the command as bytes. */
  body?: Uint8Array;
  headers?: Record<string, string>;
}

/** What carries one call to the host and brings back its answer. */
export interface Transport {
  post(envelope: Record<string, unknown>): Promise<unknown>;
}

interface WebkitHandler {
  postMessage(envelope: Record<string, unknown>): Promise<unknown>;
}

interface InjectedBridge {
  listen(event: string, fn: (e: { event: string; payload: unknown }) => void): () => void;
}

type Handler = (payload: unknown) => void;

let override: Transport | null = null;
const listeners = new Map<string, Set<Handler>>();

function webkitHandler(): WebkitHandler | null {
  const w = globalThis as unknown as {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
  };
  const h = w.webkit?.messageHandlers?.[HANDLER_NAME];
  return h && typeof h.postMessage === 'function' ? h : null;
}

/** True when commands can reach a host (the desktop shell or an installed transport). */
export function hasHost(): boolean {
  return override !== null || webkitHandler() !== null;
}

/** True only inside the desktop shell itself. */
export function inDesktopShell(): boolean {
  return webkitHandler() !== null;
}

/** Replaces the host (tests and previews). Returns a function that removes it again. */
export function installTransport(transport: Transport): () => void {
  override = transport;
  return () => {
    if (override === transport) override = null;
  };
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

/** Calls a command; resolves with its JSON result or rejects with a HostError carrying the system's text and kind. */
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  const envelope: Record<string, unknown> = { cmd: name, args };
  if (options?.body) {
    envelope.bodyBase64 = bytesToBase64(options.body);
    envelope.headers = options.headers ?? {};
  }
  const handler = webkitHandler();
  const post = override ? (m: Record<string, unknown>) => override!.post(m) : handler ? (m: Record<string, unknown>) => handler.postMessage(m) : null;
  if (!post) throw new Error(NO_SHELL_TEXT);
  let reply: unknown;
  try {
    reply = await post(envelope);
  } catch (e) {
    const failure = readFailure(errorText(e));
    throw new HostError(failure.text, failure.kind);
  }
  const value = override ? (reply ?? null) : parseShellReply(reply);
  return bytesAnswer(value) as T;
}

/** A byte answer ({"bytesBase64": ...} and nothing else) as its bytes; any other answer as it is. */
export function bytesAnswer(value: unknown): unknown {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  const keys = Object.keys(value);
  const b64 = (value as { bytesBase64?: unknown }).bytesBase64;
  if (keys.length !== 1 || typeof b64 !== 'string') return value;
  return base64ToBytes(b64);
}

/** The shell's answer is the result's JSON text; an empty or missing answer is null. */
export function parseShellReply(reply: unknown): unknown {
  if (reply === undefined || reply === null || reply === '') return null;
  if (typeof reply !== 'string') return reply;
  try {
    return JSON.parse(reply);
  } catch {
    throw new Error(`The desktop shell sent an answer that is not JSON: ${reply.slice(0, 80)}`);
  }
}

function injectedBridge(): InjectedBridge | null {
  const b = (globalThis as unknown as { __KALVORO__?: Partial<InjectedBridge> }).__KALVORO__;
  return b && typeof b.listen === 'function' ? (b as InjectedBridge) : null;
}

// Event names already subscribed through the shell's injected bridge.
const forwarded = new Set<string>();

/** Subscribes to an event pushed by the host; resolves with the function that unsubscribes. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as Handler;
  set.add(h);
  const injected = injectedBridge();
  if (injected && !forwarded.has(event)) {
    forwarded.add(event);
    injected.listen(event, (e) => emit(event, e?.payload));
  }
  return () => {
    listeners.get(event)?.delete(h);
  };
}

/** Delivers an event to its listeners; a failing listener does not stop the others. */
export function emit(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`Listener for ${event} failed:`, e);
    }
  }
}

(globalThis as unknown as Record<string, unknown>)[EMIT_FUNCTION] = emit;

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

/** Standard base64 with padding; works in chunks so large documents do not blow the stack. */
export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  const chunk = 3 * 8192;
  for (let off = 0; off < bytes.length; off += chunk) {
    const end = Math.min(off + chunk, bytes.length);
    let s = '';
    let i = off;
    for (; i + 2 < end; i += 3) {
      const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
      s += B64[(n >> 18) & 63]! + B64[(n >> 12) & 63]! + B64[(n >> 6) & 63]! + B64[n & 63]!;
    }
    if (end - i === 1) {
      const n = bytes[i]! << 16;
      s += B64[(n >> 18) & 63]! + B64[(n >> 12) & 63]! + '==';
    } else if (end - i === 2) {
      const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
      s += B64[(n >> 18) & 63]! + B64[(n >> 12) & 63]! + B64[(n >> 6) & 63]! + '=';
    }
    parts.push(s);
  }
  return parts.join('');
}

const DECODE = (() => {
  const t = new Int16Array(128).fill(-1);
  for (let i = 0; i < B64.length; i++) t[B64.charCodeAt(i)] = i;
  return t;
})();

/** Strict standard base64 (padding required, no blanks); throws on anything else. */
export function base64ToBytes(text: string): Uint8Array {
  if (text.length % 4 !== 0) throw new Error('Invalid base64 text');
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  const digit = (i: number): number => {
    const c = text.charCodeAt(i);
    const d = c < 128 ? DECODE[c]! : -1;
    if (d < 0) throw new Error('Invalid base64 text');
    return d;
  };
  let o = 0;
  const full = pad > 0 ? text.length - 4 : text.length;
  for (let i = 0; i < full; i += 4) {
    const n = (digit(i) << 18) | (digit(i + 1) << 12) | (digit(i + 2) << 6) | digit(i + 3);
    out[o++] = (n >> 16) & 255;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  if (pad > 0) {
    const i = full;
    let n = (digit(i) << 18) | (digit(i + 1) << 12);
    if (pad === 1) n |= digit(i + 2) << 6;
    out[o++] = (n >> 16) & 255;
    if (pad === 1) out[o++] = (n >> 8) & 255;
  }
  return out;
}
