import { chooseLanguage } from '../i18n/language';
import { translateError } from '../i18n/translateError';
import { invoke, type InvokeOptions } from './bridge';

/** A failed command as the page sees it: a translated message and the system's own text. */
export class CommandError extends Error {
  readonly raw: string;
  readonly command: string;
  constructor(message: string, raw: string, command: string) {
    super(message);
    this.name = 'CommandError';
    this.raw = raw;
    this.command = command;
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

export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  try {
    return await invoke<T>(name, args, options);
  } catch (e) {
    const text = failureText(e);
    if (!QUIET_COMMANDS.has(name)) console.warn(`Command ${name} failed: ${text}`);
    throw new CommandError(translateError(text, chooseLanguage()), text, name);
  }
}
