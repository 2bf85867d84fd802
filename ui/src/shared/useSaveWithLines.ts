import { useState } from 'react';
import { fill } from '../i18n/lookup';
import { useToast } from '../shell/providers/ToastProvider';
import { errorMessage as message } from './errorMessage';

export interface SaveWithLinesTexts {
  /** Title of the notice for one line that could not be added. */
  lineFailed: string;
  /** The notice when some lines were left out: its title and its text when the only line failed,
   *  when one of several failed, and when several failed ({failed}, {total}, {names}). */
  partialTitle: string;
  partialOnly: string;
  partialSingle: string;
  partialMany: string;
}

export interface SaveWithLinesOptions<F, L> {
  create: (fields: F) => Promise<{ id: string }>;
  update: (id: string, fields: F) => Promise<unknown>;
  addLine: (id: string, line: L) => Promise<unknown>;
  lineName: (line: L) => string;
  texts: SaveWithLinesTexts;
}


/**
 * Saves a new record and then its lines one by one. The record is created once: a second save
 * after some lines failed updates it and adds only the lines it is given (those that failed), so
 * nothing is added twice. Each failed line is told, then a notice names them all; the answer is the
 * lines that failed (none when everything was saved). A failure of the record itself is thrown.
 */
export function useSaveWithLines<F, L>({ create, update, addLine, lineName, texts }: SaveWithLinesOptions<F, L>) {
  const toast = useToast();
  const [createdId, setCreatedId] = useState<string | null>(null);
  return async (fields: F, lines: readonly L[]): Promise<L[]> => {
    let id = createdId;
    if (id === null) {
      id = (await create(fields)).id;
      setCreatedId(id);
    } else {
      await update(id, fields);
    }
    const failed: L[] = [];
    for (const line of lines) {
      try {
        await addLine(id, line);
      } catch (e) {
        failed.push(line);
        toast.error(texts.lineFailed, `${lineName(line)}: ${message(e)}`);
      }
    }
    if (failed.length > 0) {
      const body = lines.length === 1 ? texts.partialOnly : failed.length === 1 ? texts.partialSingle : texts.partialMany;
      toast.warning(texts.partialTitle, fill(body, { failed: failed.length, total: lines.length, names: failed.map(lineName).join(', ') }), 10000);
    }
    return failed;
  };
}
