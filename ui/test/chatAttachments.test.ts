import { afterEach, describe, expect, it } from 'vitest';
import { chatAttachmentBytes, saveChatAttachmentAs, saveChatAttachmentForOpen, uploadChatAttachment } from '../src/api/chatAttachments';
import { failWith, fakeHost, type FakeHost } from './fakeHost';

describe('chat attachments', () => {
  let host: FakeHost | null = null;
  afterEach(() => host?.remove());

  it('uploads as a raw body with the room and type headers', async () => {
    host = fakeHost({ chat_attach_upload: () => ({ attachmentId: 'a1', sha256: 'ab', byteSize: 44 }) });
    await expect(uploadChatAttachment('dm-1', '', new Uint8Array([1, 2, 3]))).resolves.toEqual({ attachmentId: 'a1', sha256: 'ab', byteSize: 44 });
    expect(host.calls[0]!.envelope).toEqual({
      cmd: 'chat_attach_upload',
      args: {},
      bodyBase64: 'AQID',
      headers: { 'x-room-id': 'dm-1', 'x-mime': 'application/octet-stream' },
    });
  });

  it('reads bytes, writes copies and passes the system text on failure', async () => {
    host = fakeHost({
      chat_attachment_data: () => ({ bytesBase64: 'aGk=' }),
      chat_attachment_save_for_open: (args) => `/tmp/kalvoro-attachments-1/${String(args.attachmentId)}-${String(args.fileName)}`,
      chat_attachment_save_as: failWith('This file was not chosen in a file dialog.'),
    });
    await expect(chatAttachmentBytes('a1')).resolves.toEqual(new Uint8Array([104, 105]));
    await expect(saveChatAttachmentForOpen('a1', 'x.pdf')).resolves.toBe('/tmp/kalvoro-attachments-1/a1-x.pdf');
    await expect(saveChatAttachmentAs('a1', '/home/u/x.pdf')).rejects.toMatchObject({ raw: 'This file was not chosen in a file dialog.' });
  });
});
