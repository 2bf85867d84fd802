import { z } from 'zod';
import { translateNow } from '../i18n/language';
import { rawErrorText } from '../lib/retry';
import { base64ToBytes } from './bridge';
import { readPickedFile as readFile, writeTextFileToPath } from '../api/files';
import { CommandError, errorKind } from './commands';

export { base64ToBytes };

const PickedFile = z.object({ byte_len: z.number(), mime: z.string().nullish(), base64: z.string() }).passthrough();
export type PickedFile = z.infer<typeof PickedFile>;

/** Reads a file the member picked in a dialog; an over-size file gets the page's own message. */
export async function readPickedFile(path: string): Promise<PickedFile> {
  let reply: unknown;
  try {
    reply = await readFile(path);
  } catch (e) {
    if (errorKind(e) === 'too_large') {
      throw new CommandError(translateNow('documents.fileTooLarge'), rawErrorText(e), 'read_picked_file', 'too_large');
    }
    throw e;
  }
  return PickedFile.parse(reply);
}

export async function writeTextFile(path: string, contents: string): Promise<void> {
  await writeTextFileToPath(path, contents);
}
