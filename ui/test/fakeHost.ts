import { installTransport, type ErrorKindName } from '../src/shell/bridge';

export type CommandHandler = (args: Record<string, unknown>, envelope: Record<string, unknown>) => unknown;

export interface FakeHost {
  calls: Array<{ cmd: string; args: Record<string, unknown>; envelope: Record<string, unknown> }>;
  on: (cmd: string, handler: CommandHandler) => void;
  remove: () => void;
}

/**
 * Stands in for the desktop shell: receives the same call envelope and answers with the
 * command's JSON value, or rejects with the system's error text, as the real message handler does.
 */
export function fakeHost(handlers: Record<string, CommandHandler> = {}): FakeHost {
  const table = new Map(Object.entries(handlers));
  const calls: FakeHost['calls'] = [];
  const remove = installTransport({
    async post(sent: Record<string, unknown>) {
      // The shell reads the call as JSON and answers with a value built from JSON, so both cross as JSON.
      const envelope = JSON.parse(JSON.stringify(sent)) as { cmd: string; args: Record<string, unknown> };
      calls.push({ cmd: envelope.cmd, args: envelope.args, envelope });
      const h = table.get(envelope.cmd);
      if (!h) throw `Unknown command: ${envelope.cmd}`;
      const result = await h(envelope.args, envelope);
      return JSON.parse(JSON.stringify(result ?? null));
    },
  });
  return { calls, on: (cmd, h) => table.set(cmd, h), remove };
}

/** A handler that fails with the system's text, as the shell's error reply does. */
export const failWith = (text: string): CommandHandler => () => {
  throw text;
};

/** A handler that fails with the text and its kind, {"error": text, "kind": kind}, as the shell sends them. */
export const failWithKind = (text: string, kind: ErrorKindName): CommandHandler => () => {
  throw JSON.stringify({ error: text, kind });
};

interface RegisterPatient {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
  is_active?: number | null;
}

/**
 * The system's side of the patient register for pickers: searched, paged lists of every live patient
 * and of the active ones (every typed word in the name, case and accents aside, in name order) and
 * reading patients by id, one or many at once.
 */
export function patientRegister(patients: readonly RegisterPatient[]): Record<string, CommandHandler> {
  const fold = (s: string) => s.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase();
  const name = (p: RegisterPatient) => `${p.first_name ?? ''} ${p.last_name ?? ''}`.trim();
  const active = () => patients.filter((p) => p.is_active !== 0);
  const pageOf = (list: readonly RegisterPatient[], args: Record<string, unknown>) => {
    const words = fold(String(args.query ?? '')).split(/\s+/).filter(Boolean);
    const page = args.page as { offset: number; limit: number } | undefined;
    const hits = list.filter((p) => words.every((w) => fold(name(p)).includes(w))).sort((a, b) => name(a).localeCompare(name(b)));
    const offset = page?.offset ?? 0;
    return { patients: hits.slice(offset, offset + (page?.limit ?? hits.length)), total: hits.length };
  };
  return {
    get_all_patients: (args) => pageOf(patients, args),
    // The active list, searched or not.
    get_patients: (args) => pageOf(active(), args),
    search_patients: (args) => pageOf(active(), args),
    get_patient: (args) => patients.find((p) => p.id === args.id) ?? null,
    get_patients_by_ids: (args) => patients.filter((p) => (args.ids as string[]).includes(p.id)),
  };
}
