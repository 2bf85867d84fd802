// Files carried by chat messages: uploads as the call's raw body, opened bytes, copies for opening and saving.
import { invokeCommand } from '../shell/commands';
import type { ResultOf } from '../shell/typedInvoke';

/** What the upload answers; the message that carries the file names it with these values. */
export type UploadedAttachment = ResultOf<'chat_attach_upload'>;

/**
 * Uploads a file's bytes for a message of `roomId`: they travel as the call's raw body, never as a
 * JSON array of numbers. The program seals them for private rooms before they are stored.
 */
export function uploadChatAttachment(roomId: string, mime: string, bytes: Uint8Array): Promise<UploadedAttachment> {
  return invokeCommand('chat_attach_upload', {}, { body: bytes, headers: { 'x-room-id': roomId, 'x-mime': mime || 'application/octet-stream' } });
}

/** The opened bytes of an attachment, for showing a picture or playing a voice note. */
export function chatAttachmentBytes(attachmentId: string): Promise<Uint8Array> {
  return invokeCommand('chat_attachment_data', { attachmentId });
}

/** Writes a private copy the desktop can open; answers its path. */
export function saveChatAttachmentForOpen(attachmentId: string, fileName: string): Promise<string> {
  return invokeCommand('chat_attachment_save_for_open', { attachmentId, fileName });
}

/** Writes the attachment where the save dialog pointed (`destPath` as the dialog returned it). */
export async function saveChatAttachmentAs(attachmentId: string, destPath: string): Promise<void> {
  await invokeCommand('chat_attachment_save_as', { attachmentId, destPath });
}
