// The message composer: draft kept by the system, mentions chosen by keyboard, staged files from the
// picker, a drop or a paste, Enter to send and Shift+Enter for a new line.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { useToast } from '../providers/ToastProvider';
import { attachmentKind, checkAttachment, durationText, fileSizeText, insertMention, mentionAt, mentionCandidates, type Contact } from './chatText';
import type { ChatData, StagedFile } from './ChatProvider';
import { isEscapeKey } from '../../shared/focus';

let staged = 0;

export function stageFile(file: File, now = Date.now()): StagedFile {
  const mime = file.type || 'application/octet-stream';
  const kind = attachmentKind(mime);
  staged += 1;
  return { id: `staged-${now}-${staged}`, blob: file, name: file.name || (kind === 'image' ? 'image' : 'file'), mime, size: file.size, kind };
}

const VOICE_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus'];

/** The first voice format the recorder takes, else its own default (empty). */
export function voiceMime(supports: (type: string) => boolean): string {
  return VOICE_TYPES.find((type) => supports(type)) ?? '';
}

interface Recording {
  recorder: MediaRecorder;
  stream: MediaStream;
  chunks: Blob[];
  startedAt: number;
}

export interface ComposerProps {
  roomId: string;
  memberIds: readonly string[];
  selfId: string;
  contacts: readonly Contact[];
  chat: Pick<ChatData, 'sendText' | 'sendAttachment' | 'notifyTyping' | 'draft'>;
}

export function Composer({ roomId, memberIds, selfId, contacts, chat }: ComposerProps) {
  const { t } = useLanguage();
  const toast = useToast();
  const [text, setText] = useState('');
  const [files, setFiles] = useState<StagedFile[]>([]);
  const [mention, setMention] = useState<{ query: string; start: number } | null>(null);
  const [choice, setChoice] = useState(0);
  const [sending, setSending] = useState(false);
  const [recording, setRecording] = useState<Recording | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const area = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const listId = useId();
  const textRef = useRef(text);
  textRef.current = text;
  // Where the cursor goes once an inserted mention is on screen.
  const pendingCursor = useRef<number | null>(null);
  useLayoutEffect(() => {
    const at = pendingCursor.current;
    if (at === null || !area.current) return;
    pendingCursor.current = null;
    area.current.focus();
    area.current.setSelectionRange(at, at);
  }, [text]);

  // The stored draft fills an empty composer when the room opens.
  useEffect(() => {
    let gone = false;
    setText('');
    setFiles([]);
    setMention(null);
    void chat.draft.read(roomId).then((d) => {
      if (!gone && textRef.current === '' && typeof d === 'string') setText(d);
    });
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [roomId]);

  const candidates = mention ? mentionCandidates(contacts, memberIds, selfId, mention.query) : [];

  const change = (value: string, cursor: number) => {
    setText(value);
    void chat.draft.store(roomId, value);
    chat.notifyTyping(roomId, value);
    const m = mentionAt(value, cursor);
    setMention(m);
    setChoice(0);
  };

  const choose = (c: Contact) => {
    if (!mention || !area.current) return;
    const cursor = area.current.selectionStart ?? text.length;
    const next = insertMention(text, cursor, mention.start, c.userId);
    setText(next.text);
    void chat.draft.store(roomId, next.text);
    setMention(null);
    pendingCursor.current = next.cursor;
  };

  const addFiles = (list: FileList | File[] | null) => {
    for (const f of Array.from(list ?? [])) {
      const check = checkAttachment(f.size);
      if (check === 'empty') toast.error(t('chat.attach.empty'));
      else if (check === 'tooLarge') toast.error(t('chat.attach.tooLarge'));
      else setFiles((s) => [...s, stageFile(f)]);
    }
  };

  const send = async () => {
    if (sending) return;
    const body = text;
    if (files.length === 0 && !body.trim()) return;
    setSending(true);
    try {
      if (files.length > 0) {
        const queue = [...files];
        let first = true;
        for (const f of queue) {
          await chat.sendAttachment(roomId, f, first ? body : '');
          setFiles((s) => s.filter((x) => x.id !== f.id));
          if (first) {
            setText('');
            void chat.draft.clear(roomId);
          }
          first = false;
        }
      } else {
        await chat.sendText(roomId, body);
        setText('');
        void chat.draft.clear(roomId);
      }
    } catch (e) {
      const raw = e instanceof Error ? (e as { raw?: string }).raw ?? e.message : String(e);
      if (!raw.toLowerCase().includes('key has not reached')) toast.error(t('chat.send.failed'));
    } finally {
      setSending(false);
    }
  };

  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => setElapsed(Date.now() - recording.startedAt), 250);
    return () => clearInterval(timer);
  }, [recording]);
  // A recording left running when the room closes is stopped and dropped.
  const recordingRef = useRef<Recording | null>(null);
  recordingRef.current = recording;
  useEffect(() => () => stopTracks(recordingRef.current), []);

  const startRecording = async () => {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      console.warn('[chat] microphone refused', e);
      toast.error(t('chat.voice.micDenied'));
      return;
    }
    try {
      const Recorder = MediaRecorder;
      const mimeType = voiceMime((type) => Recorder.isTypeSupported?.(type) ?? false);
      const recorder = mimeType ? new Recorder(stream, { mimeType }) : new Recorder(stream);
      const rec: Recording = { recorder, stream, chunks: [], startedAt: Date.now() };
      recorder.ondataavailable = (ev: BlobEvent) => {
        if (ev.data && ev.data.size > 0) rec.chunks.push(ev.data);
      };
      recorder.start();
      setElapsed(0);
      setRecording(rec);
    } catch (e) {
      console.warn('[chat] recorder failed', e);
      for (const track of stream.getTracks()) track.stop();
      toast.error(t('chat.voice.micDenied'));
    }
  };

  const discardRecording = () => {
    stopTracks(recording);
    setRecording(null);
  };

  const sendRecording = async () => {
    const rec = recording;
    if (!rec) return;
    setRecording(null);
    const durationMs = Date.now() - rec.startedAt;
    const stopped = new Promise<void>((resolve) => {
      rec.recorder.onstop = () => resolve();
    });
    stopTracks(rec);
    await stopped;
    const mime = rec.recorder.mimeType || rec.chunks[0]?.type || 'audio/webm';
    const blob = new Blob(rec.chunks, { type: mime });
    if (checkAttachment(blob.size) !== 'ok') {
      toast.error(t(blob.size === 0 ? 'chat.attach.empty' : 'chat.attach.tooLarge'));
      return;
    }
    staged += 1;
    const voice: StagedFile = { id: `staged-${Date.now()}-${staged}`, blob, name: 'voice-message.webm', mime, size: blob.size, kind: 'voice', durationMs };
    try {
      await chat.sendAttachment(roomId, voice, '');
    } catch (e) {
      const raw = e instanceof Error ? (e as { raw?: string }).raw ?? e.message : String(e);
      if (!raw.toLowerCase().includes('key has not reached')) toast.error(t('chat.send.failed'));
    }
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (mention) {
      if (isEscapeKey(e)) {
        e.preventDefault();
        e.stopPropagation();
        setMention(null);
        return;
      }
      if (candidates.length > 0) {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          const step = e.key === 'ArrowDown' ? 1 : -1;
          setChoice((c) => (c + step + candidates.length) % candidates.length);
          return;
        }
        if ((e.key === 'Enter' && !e.shiftKey) || e.key === 'Tab') {
          e.preventDefault();
          choose(candidates[Math.min(choice, candidates.length - 1)]!);
          return;
        }
      }
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  const onDrop = (e: DragEvent) => {
    if (e.dataTransfer?.files?.length) {
      e.preventDefault();
      addFiles(e.dataTransfer.files);
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    if (e.clipboardData?.files?.length) {
      e.preventDefault();
      addFiles(e.clipboardData.files);
    }
  };

  if (recording) {
    return (
      <div className="chat-composer chat-recording" role="group" aria-label={t('chat.voice.record')}>
        <span className="chat-rec-dot" aria-hidden="true" />
        <span className="chat-voice-time" role="timer" aria-live="off">{durationText(elapsed)}</span>
        <Button size="sm" onClick={discardRecording}>{t('chat.voice.discard')}</Button>
        <Button size="sm" variant="primary" onClick={() => void sendRecording()}>{t('chat.voice.send')}</Button>
      </div>
    );
  }

  const active = mention && candidates.length > 0 ? `${listId}-${Math.min(choice, candidates.length - 1)}` : undefined;
  return (
    <div className="chat-composer" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      {files.length > 0 ? (
        <ul className="chat-staged">
          {files.map((f) => (
            <li key={f.id}>
              <span className="chat-file-name">{f.name}</span> <span className="muted">{fileSizeText(f.size)}</span>
              <Button size="sm" variant="ghost" aria-label={`${t('chat.attach.remove')}: ${f.name}`} onClick={() => setFiles((s) => s.filter((x) => x.id !== f.id))}>
                ×
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      {mention ? (
        <ul className="chat-mentions" role="listbox" id={listId} aria-label={t('chat.mention.insert')}>
          {candidates.length === 0 ? (
            <li className="muted" role="option" aria-selected={false} aria-disabled="true">
              {t('chat.mention.none')}
            </li>
          ) : (
            candidates.map((c, i) => (
              <li
                key={c.userId}
                id={`${listId}-${i}`}
                role="option"
                aria-selected={i === Math.min(choice, candidates.length - 1)}
                onMouseDown={(e) => {
                  e.preventDefault();
                  choose(c);
                }}
              >
                {c.name}
              </li>
            ))
          )}
        </ul>
      ) : null}
      {/* The field spans the window; the tools sit on their own line under it, in reading order. */}
      <div className="chat-composer-row">
        <input ref={picker} type="file" multiple hidden onChange={(e) => {
          addFiles(e.target.files);
          e.target.value = '';
        }} />
        <textarea
          ref={area}
          rows={2}
          value={text}
          aria-label={t('chat.composer.placeholder')}
          placeholder={t('chat.composer.placeholder')}
          aria-controls={mention ? listId : undefined}
          aria-autocomplete="list"
          aria-activedescendant={active}
          onChange={(e) => change(e.target.value, e.target.selectionStart ?? e.target.value.length)}
          onKeyDown={onKey}
          onPaste={onPaste}
        />
        <div className="chat-composer-tools">
          <Button size="sm" variant="ghost" aria-label={t('chat.attach.file')} title={t('chat.attach.file')} onClick={() => picker.current?.click()}>
            +
          </Button>
          <Button size="sm" variant="ghost" onClick={() => void startRecording()}>
            {t('chat.voice.record')}
          </Button>
          <Button variant="primary" size="sm" onClick={() => void send()} disabled={sending || (files.length === 0 && !text.trim())}>
            {t('chat.composer.send')}
          </Button>
        </div>
      </div>
    </div>
  );
}

function stopTracks(rec: Recording | null): void {
  if (!rec) return;
  try {
    if (rec.recorder.state !== 'inactive') rec.recorder.stop();
  } catch (e) {
    console.warn('[chat] recorder stop failed', e);
  }
  for (const track of rec.stream.getTracks()) track.stop();
}
