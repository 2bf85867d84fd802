// The documents area's reads and writes. Uploads travel as the base64 text the file command gave;
// downloads go from the program straight to the file the save dialog chose.
import { invokeCommand, invokePlugin } from '../shell/commands';
import type { Document, DocumentPage } from '../shell/generated/commands';

export type { Document, DocumentPage };

/** The largest file a document may hold: 100 MiB. */
export const DOCUMENT_LIMIT = 104_857_600;

export interface DocumentQuery {
  category: string | null;
  search: string;
  offset: number;
  limit: number;
}

/** One page of the live documents, newest first, with the number that match. */
export async function listDocuments(q: DocumentQuery): Promise<DocumentPage> {
  const answer = await invokeCommand('get_documents', {
    category: q.category,
    search: q.search.trim() === '' ? null : q.search.trim(),
    page: { offset: q.offset, limit: q.limit },
  });
  return answer;
}

/** How many live documents there are in all. */
export async function countDocuments(): Promise<number> {
  const answer = await invokeCommand('get_documents', { page: { offset: 0, limit: 1 } });
  return answer.total;
}

export interface UploadRequest {
  patientId: string | null;
  originalFilename: string;
  base64: string;
  category: string;
  description: string | null;
}

export function uploadDocument(r: UploadRequest): Promise<Document> {
  return invokeCommand('upload_document', {
    input: {
      patient_id: r.patientId,
      record_id: null,
      appointment_id: null,
      original_filename: r.originalFilename,
      file_data: r.base64,
      mime_type: null,
      category: r.category,
      description: r.description,
    },
  });
}

export function updateDocument(id: string, changes: { category?: string; description?: string }): Promise<Document> {
  return invokeCommand('update_document', { id, ...changes });
}

export function deleteDocument(id: string): Promise<unknown> {
  return invokeCommand('delete_document', { id });
}

/** Writes the document's bytes to a path that the save dialog returned. */
export function saveDocumentToPath(id: string, path: string): Promise<unknown> {
  return invokeCommand('save_document_to_path', { id, path });
}

/** The desktop's save dialog, proposing `fileName`; the chosen path, or null when cancelled. */
export async function pickSavePath(fileName: string): Promise<string | null> {
  const answer = await invokePlugin<unknown>('plugin:dialog|save', { options: { defaultPath: fileName } });
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

/** Stores the practice's list of document categories (JSON text of the list). */
export function saveDocumentCategories(categoriesJson: string): Promise<unknown> {
  return invokeCommand('save_document_categories', { categoriesJson });
}

/** Every live document of a patient, newest first. */
export function patientDocuments(patientId: string): Promise<Document[]> {
  return invokeCommand('get_documents_by_patient', { patientId });
}
