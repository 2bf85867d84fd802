// Files the member picked in a dialog.
import { invokeCommand } from '../shell/commands';
import type { AcquisitionImage } from '../shell/generated/commands';

export function readPickedFile(path: string): Promise<unknown> {
  return invokeCommand('read_picked_file', { path });
}

export function writeTextFileToPath(path: string, contents: string): Promise<unknown> {
  return invokeCommand('write_text_file_to_path', { path, contents });
}

/** The image files of the practice's acquisition folder. */
export function listAcquisitionImages(folder: string): Promise<AcquisitionImage[]> {
  return invokeCommand('list_acquisition_images', { folder, sinceMs: null });
}
