import { chooseLanguage } from '../i18n/language';
import { translateError } from '../i18n/translateError';
import { errorKind, invoke, type ErrorKindName, type InvokeOptions } from './bridge';

export { errorKind, type ErrorKindName } from './bridge';
import type { CommandName, PlannedCommandName } from './generated/commands';
import type { ArgsOf, ResultOf } from './typedInvoke';

/** A failed command as the page sees it: a translated message, the system's own text and its kind. */
export class CommandError extends Error {
  readonly raw: string;
  readonly command: string;
  /** What failed, for code to decide by (the message and raw text are for people). */
  readonly kind: ErrorKindName;
  constructor(message: string, raw: string, command: string, kind: ErrorKindName = 'failed') {
    super(message);
    this.name = 'CommandError';
    this.raw = raw;
    this.command = command;
    this.kind = kind;
  }
  override toString(): string {
    return this.message;
  }
}

// A failing log store must not feed itself through the console capture.
const QUIET_COMMANDS = new Set(['save_app_logs', 'load_app_logs', 'clear_app_logs', 'trace_frontend']);

function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

async function call<T>(name: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  try {
    return await invoke<T>(name, args, options);
  } catch (e) {
    const text = failureText(e);
    if (!QUIET_COMMANDS.has(name)) console.warn(`Command ${name} failed: ${text}`);
    throw new CommandError(translateError(text, chooseLanguage()), text, name, errorKind(e));
  }
}

/** A command without arguments may be called without an arguments object. */
type ArgsParam<K extends CommandName> = Record<string, never> extends ArgsOf<K>
  ? [args?: ArgsOf<K>, options?: InvokeOptions]
  : [args: ArgsOf<K>, options?: InvokeOptions];

/**
 * Calls a command of the program: the name, the arguments and the answer's type come from the
 * generated command types, so a misspelt name or a wrong argument does not compile.
 */
export function invokeCommand<K extends CommandName>(name: K, ...[args, options]: ArgsParam<K>): Promise<ResultOf<K>> {
  return call<ResultOf<K>>(name, (args ?? {}) as Record<string, unknown>, options);
}

/** One of the window's own commands ("plugin:<plugin>|<command>"), answered by the shell. */
export function invokePlugin<T = unknown>(
  name: `plugin:${string}`,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  return call<T>(name, args, options);
}

/**
 * A command of the table the program does not answer yet: the call fails with "Command <name> not
 * found" until it does. Only for screens that already cope with that answer.
 */
export function invokePlanned<T = unknown>(name: PlannedCommandName, args: Record<string, unknown> = {}): Promise<T> {
  return call<T>(name, args);
}
